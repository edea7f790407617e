// Public keys of every type: protobuf codec and signature checks against keys made and
// signatures produced by OpenSSL directly.
#include "pkg/libp2p/crypto/keys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "pkg/libp2p/multiformats/peer_id.h"
#include "pkg/libp2p/multiformats/varint.h"

namespace qov::libp2p::crypto {
namespace {

// Holds an OpenSSL private key on one side and a PublicKey on the other, and checks that the two
// agree. The helpers make or rebuild an EVP_PKEY, encode its public half in the form FromRaw
// takes, and sign with it. Accepted keys then pass through expectVerifies, which tries the genuine
// signature first and altered ones after it. One test does this for fresh keys and one for fixed
// vectors; the other two concentrate on input that has to be refused and on the byte layout of the
// protobuf.
Bytes hex(std::string_view h) {
  Bytes out;
  EXPECT_TRUE(HexDecode(h, &out)) << h;
  return out;
}

// A missing file records a test failure but still returns an empty string, so the test that asked
// for the vector goes on and fails again when it decodes the key. Newlines and spaces at the end
// are cut off because the result goes straight to the hex decoder.
std::string vectorFile(const char* name) {
  // The RSA vectors are long; they live beside the test as hex text.
  std::string path = std::string(QOV_SOURCE_DIR) + "/tests/libp2p/crypto/testdata/" + name;
  FILE* f = fopen(path.c_str(), "r");
  EXPECT_NE(f, nullptr) << path;
  std::string out;
  // EXPECT_NE does not leave the function, so a null handle has to be turned away here before
  // fread and fclose use it.
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A nonzero rsa_bits selects RSA and makes the other two arguments irrelevant. The result is empty
// if OpenSSL cannot make the key.
Pkey generate(const char* type, const char* curve_or_null, size_t rsa_bits = 0) {
  // EVP_PKEY_Q_keygen is variadic and reads the RSA size as a size_t, so rsa_bits must keep that
  // type; an int here would be undefined behaviour.
  if (rsa_bits != 0) return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", rsa_bits));
  return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, type, curve_or_null));
}

// Gives the DER SubjectPublicKeyInfo, the raw form used here for ECDSA and RSA keys. The first i2d
// call has no output buffer and only reports the length.
Bytes pkix(EVP_PKEY* key) {
  int len = i2d_PUBKEY(key, nullptr);
  Bytes out(static_cast<size_t>(len));
  // i2d_PUBKEY moves the pointer it is given past the bytes it wrote, so it gets a copy and not
  // the vector's own pointer.
  uint8_t* p = out.data();
  i2d_PUBKEY(key, &p);
  return out;
}

Bytes uncompressedPoint(EVP_PKEY* key) {
  // 133 bytes hold the largest point among the curves used here: P-521 needs 1 + 2 * 66. A
  // secp256k1 or P-256 point fills 1 + 2 * 32 = 65, and the resize below cuts the rest.
  Bytes out(133);
  size_t len = 0;
  EXPECT_EQ(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(),
                                            out.size(), &len),
            1);
  out.resize(len);
  return out;
}

// Works only for curves with 32-byte coordinates: bytes 1 to 32 are x, and y is represented by its
// parity alone. The last byte of y carries that parity, so a point ending in 0x07 gets the prefix
// 0x02 | 1 = 0x03, and one ending in 0x08 gets 0x02.
Bytes compress(const Bytes& uncompressed) {
  Bytes out{static_cast<uint8_t>(0x02 | (uncompressed.back() & 1))};
  out.insert(out.end(), uncompressed.begin() + 1, uncompressed.begin() + 33);
  return out;
}

// Hashes with SHA-256 whatever the key or curve, so Verify must use the same digest. An Ed25519
// key cannot go through here, since OpenSSL requires a null digest for it.
Bytes sign(EVP_PKEY* key, BytesView msg) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key), 1);
  size_t len = 0;
  EXPECT_EQ(EVP_DigestSign(ctx, nullptr, &len, msg.data(), msg.size()), 1);
  Bytes sig(len);
  EXPECT_EQ(EVP_DigestSign(ctx, sig.data(), &len, msg.data(), msg.size()), 1);
  // The first EVP_DigestSign call gives an upper bound only. A DER-encoded ECDSA signature is
  // often shorter, and leftover bytes would make a good signature look like one with trailing
  // data.
  sig.resize(len);
  EVP_MD_CTX_free(ctx);
  return sig;
}

// A secp256k1 key from its 32-byte private scalar.
Pkey secp256k1FromScalar(BytesView scalar) {
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_secp256k1);
  BIGNUM* d = BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr);
  EC_POINT* q = EC_POINT_new(group);
  // With the scalar in the third argument and no other point, this computes d times the generator,
  // which is the public key belonging to d.
  EC_POINT_mul(group, q, d, nullptr, nullptr, nullptr);
  Bytes pub(65);
  EC_POINT_point2oct(group, q, POINT_CONVERSION_UNCOMPRESSED, pub.data(), pub.size(), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "secp256k1", 0);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
  // The builder keeps references to d and pub until this call assembles the parameter array, so
  // neither may be freed or changed earlier.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  EC_POINT_free(q);
  BN_free(d);
  EC_GROUP_free(group);
  return Pkey(key);
}

Pkey privateFromDer(int type, BytesView der) {
  const uint8_t* p = der.data();
  return Pkey(d2i_PrivateKey(type, nullptr, &p, static_cast<long>(der.size())));
}

// Checks that key accepts sig over msg and refuses every altered variant.
void expectVerifies(const PublicKey& key, BytesView msg, const Bytes& sig) {
  // Acceptance comes first because the refusals below would prove nothing about a key that refuses
  // everything. ASSERT leaves only this helper; the calling test continues.
  ASSERT_TRUE(key.Verify(msg, sig));
  // 29 shares no factor with 8, so the flips wander through the bit positions as well as the
  // bytes: bit 0 of byte 0, bit 5 of byte 3, bit 2 of byte 7. A 256-byte RSA signature gets 71
  // variants instead of 2048.
  for (size_t bit = 0; bit < sig.size() * 8; bit += 29) {
    Bytes bad = sig;
    bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(key.Verify(msg, bad)) << "flipped bit " << bit;
  }
  Bytes other(msg.begin(), msg.end());
  other.push_back(0);
  EXPECT_FALSE(key.Verify(other, sig));
  EXPECT_FALSE(key.Verify(msg, Bytes{}));
  EXPECT_FALSE(key.Verify(msg, BytesView(sig).first(sig.size() - 1)));
  // The signature is intact at the front, so this fails only if Verify insists that the whole
  // input is used up.
  Bytes trailing = sig;
  trailing.push_back(0);
  EXPECT_FALSE(key.Verify(msg, trailing));
}

// make runs twice for each case, once for the key under test and once for an unrelated key of the
// same kind, so it must return a new key every time.
struct GeneratedCase {
  const char* name;
  KeyType type;
  std::function<Pkey()> make;
  std::function<Bytes(EVP_PKEY*)> encode;
};

TEST(PublicKey, VerifiesSignaturesOfOpenSSLKeys) {
  const GeneratedCase cases[] = {
      {"secp256k1 compressed", KeyType::kSecp256k1, [] { return generate("EC", "secp256k1"); },
       [](EVP_PKEY* k) { return compress(uncompressedPoint(k)); }},
      {"secp256k1 uncompressed", KeyType::kSecp256k1, [] { return generate("EC", "secp256k1"); },
       uncompressedPoint},
      {"ecdsa p-256", KeyType::kECDSA, [] { return generate("EC", "P-256"); }, pkix},
      {"ecdsa p-384", KeyType::kECDSA, [] { return generate("EC", "P-384"); }, pkix},
      {"ecdsa p-521", KeyType::kECDSA, [] { return generate("EC", "P-521"); }, pkix},
      {"rsa 2048", KeyType::kRSA, [] { return generate("RSA", nullptr, 2048); }, pkix},
  };
  const Bytes msg = ToBytes("libp2p-peer-record payload");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pkey priv = c.make();
    ASSERT_TRUE(priv);
    auto key = PublicKey::FromRaw(c.type, c.encode(priv.get()));
    ASSERT_TRUE(key) << key.error().message();
    // Both secp256k1 cases must end in the same 33-byte form: a key given as 65 uncompressed bytes
    // is stored compressed, so equal keys have equal raw bytes.
    if (c.type == KeyType::kSecp256k1) {
      EXPECT_EQ(key.value().raw(), compress(uncompressedPoint(priv.get())));
    }
    // The protobuf form decodes back to the same key.
    auto back = PublicKey::Unmarshal(key.value().Marshal());
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back.value(), key.value());

    expectVerifies(key.value(), msg, sign(priv.get(), msg));
    // A signature by another key of the same kind is refused.
    Pkey stranger = c.make();
    EXPECT_FALSE(key.value().Verify(msg, sign(stranger.get(), msg)));
  }
}

// Both protobuf fields are hex text, in upper or lower case. They are std::string because the RSA
// pair is read from files at run time.
struct VectorCase {
  const char* name;
  int openssl_type;  // for the private key DER; EVP_PKEY_NONE for a secp256k1 scalar
  std::string private_protobuf;
  std::string public_protobuf;
  const char* peer_id;
};

// The libp2p key vectors: a private key signs, the matching public key verifies.
TEST(PublicKey, VerifiesSignaturesOfTheLibp2pKeyVectors) {
  const VectorCase cases[] = {
      {"secp256k1", EVP_PKEY_NONE,
       "0802122053DADF1D5A164D6B4ACDB15E24AA4C5B1D3461BDBD42ABEDB0A4404D56CED8FB",
       "08021221037777e994e452c21604f91de093ce415f5432f701dd8cd1a7a6fea0e630bfca99",
       "16Uiu2HAmLhLvBoYaoZfaMUKuibM6ac163GwKY74c5kiSLg5KvLpY"},
      {"ecdsa", EVP_PKEY_EC,
       "08031279307702010104203E5B1FE9712E6C314942A750BD67485DE3C1EFE85B1BFB520AE8F9AE3DFA4A4CA00A"
       "06082A8648CE3D030107A14403420004DE3D300FA36AE0E8F5D530899D83ABAB44ABF3161F162A4BC901D8E6EC"
       "DA020E8B6D5F8DA30525E71D6851510C098E5C47C646A597FB4DCEC034E9F77C409E62",
       "0803125b3059301306072a8648ce3d020106082a8648ce3d03010703420004de3d300fa36ae0e8f5d530899d83"
       "abab44abf3161f162a4bc901d8e6ecda020e8b6d5f8da30525e71d6851510c098e5c47c646a597fb4dcec034e9"
       "f77c409e62",
       "QmVMT29id3TUASyfZZ6k9hmNyc2nYabCo4uMSpDw4zrgDk"},
      {"rsa", EVP_PKEY_RSA, vectorFile("rsa_private.hex"), vectorFile("rsa_public.hex"),
       "QmaeANgBs1DTSxWSrPPtobgQuxW8XTfsS4ydbK4rCHzqxG"},
  };
  const Bytes msg = ToBytes("signed by the vector key");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes public_pb = hex(c.public_protobuf);
    auto key = PublicKey::Unmarshal(public_pb);
    ASSERT_TRUE(key) << key.error().message();
    // The encoding must come back byte for byte, because a peer ID is derived from the encoded key
    // and another encoding would give another ID.
    EXPECT_EQ(key.value().Marshal(), public_pb);
    EXPECT_EQ(PeerId::FromPublicKey(key.value()).ToBase58(), c.peer_id);

    // PrivateKey { Type = 08 xx, Data = 12 <varint length> <key> }.
    Bytes private_pb = hex(c.private_protobuf);
    // Offset 3 skips the two Type bytes and the 0x12 tag. For secp256k1 the length is the single
    // byte 0x20, so the scalar starts at offset 4; the RSA key is longer than 127 bytes and needs
    // a longer varint, hence the decoded length in the next offset.
    auto data_len = multiformats::DecodeUvarint(BytesView(private_pb).subspan(3));
    ASSERT_TRUE(data_len);
    BytesView data = BytesView(private_pb).subspan(3 + data_len.value().length);
    // Data has to be the last field, with exactly the announced number of bytes.
    ASSERT_EQ(data.size(), data_len.value().value);
    Pkey priv = c.openssl_type == EVP_PKEY_NONE ? secp256k1FromScalar(data)
                                                : privateFromDer(c.openssl_type, data);
    ASSERT_TRUE(priv);
    expectVerifies(key.value(), msg, sign(priv.get(), msg));
  }
}

TEST(PublicKey, RefusesKeysItCannotUse) {
  Pkey rsa1024 = generate("RSA", nullptr, 1024);
  auto small = PublicKey::FromRaw(KeyType::kRSA, pkix(rsa1024.get()));
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().message(), "rsa key of 1024 bits is too small: at least 2048 required");

  Pkey p224 = generate("EC", "P-224");
  Pkey ed = generate("ED25519", nullptr);
  Pkey p256 = generate("EC", "P-256");
  Bytes p256_der = pkix(p256.get());
  Bytes p256_trailing = p256_der;
  p256_trailing.push_back(0);
  Bytes off_curve = compress(uncompressedPoint(generate("EC", "secp256k1").get()));
  // Byte 0 is the parity prefix, so byte 5 lies inside x and the prefix stays valid.
  off_curve[5] ^= 1;  // x without a matching y on the curve, or a different point
  // The rows pair well-formed keys of the wrong curve or algorithm with input of the wrong length.
  // The P-256 point has the 65-byte shape of a secp256k1 key, so only a check of the curve
  // equation can tell it apart.
  const std::pair<KeyType, Bytes> cases[] = {
      {KeyType::kECDSA, pkix(p224.get())},
      {KeyType::kECDSA, pkix(ed.get())},
      {KeyType::kECDSA, pkix(rsa1024.get())},
      {KeyType::kECDSA, Bytes(p256_der.begin(), p256_der.end() - 1)},
      {KeyType::kECDSA, p256_trailing},
      {KeyType::kECDSA, Bytes{}},
      {KeyType::kRSA, p256_der},
      {KeyType::kSecp256k1, Bytes(33, 0xff)},
      {KeyType::kSecp256k1, Bytes(32, 0x02)},
      {KeyType::kSecp256k1, uncompressedPoint(p256.get())},  // a P-256 point
      {KeyType::kEd25519, Bytes(31, 1)},
      {KeyType::kEd25519, Bytes(33, 1)},
  };
  for (const auto& [type, data] : cases) {
    EXPECT_FALSE(PublicKey::FromRaw(type, data))
        << static_cast<int>(type) << " " << HexEncode(data);
  }
  // Whether a flipped x is on the curve depends on the point; when it is, it is another key.
  auto flipped = PublicKey::FromRaw(KeyType::kSecp256k1, off_curve);
  if (flipped) {
    EXPECT_EQ(flipped.value().raw(), off_curve);
  }
}

TEST(PublicKey, UnmarshalChecksTheProtobuf) {
  const Bytes ed_key(32, 7);
  // Type 1 is Ed25519, and 0x12 0x20 announces 32 bytes of Data.
  Bytes canonical = {0x08, 0x01, 0x12, 0x20};
  canonical.insert(canonical.end(), ed_key.begin(), ed_key.end());
  auto key = PublicKey::FromRaw(KeyType::kEd25519, ed_key);
  ASSERT_TRUE(key);
  EXPECT_EQ(key.value().Marshal(), canonical);

  // Fields in the other order are read; writing puts them back in order.
  Bytes reordered = {0x12, 0x20};
  reordered.insert(reordered.end(), ed_key.begin(), ed_key.end());
  reordered.insert(reordered.end(), {0x08, 0x01});
  auto read = PublicKey::Unmarshal(reordered);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read.value().Marshal(), canonical);

  Bytes wrong_type = canonical;
  wrong_type[1] = 0x04;  // not a key type
  Bytes rsa_type = canonical;
  // Type 0 is RSA, a known type, so the refusal has to come from the 32 bytes not being an RSA
  // key.
  rsa_type[1] = 0x00;
  // The length byte still promises 32 bytes while 31 follow.
  Bytes truncated(canonical.begin(), canonical.end() - 1);
  Bytes oversized(5000, 0);
  const Bytes cases[] = {
      {},
      {0x08, 0x01},                                   // no Data
      Bytes(canonical.begin() + 2, canonical.end()),  // no Type
      wrong_type,
      rsa_type,
      truncated,
      {0x08, 0x01, 0x12, 0x1f, 0x00},
      oversized,
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(PublicKey::Unmarshal(c)) << HexEncode(c);
  }
}

}  // namespace
}  // namespace qov::libp2p::crypto
