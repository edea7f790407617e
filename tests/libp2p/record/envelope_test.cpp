/*
 * Tests signed envelopes by sealing, opening and corrupting them. Seal signs the bytes that
 * SigningBuffer builds from domain, payload type and payload; Marshal writes key, type, payload
 * and signature, and Open has to check that signature and the type the reader expects. The domain
 * is not sent, so writer and reader must agree on it beforehand. Failures are compared by error
 * kind and by the start of the message, which pins down which check refused the input.
 */
#include "pkg/libp2p/record/envelope.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "pkg/libp2p/record/pb/envelope.pb.h"

namespace qov::libp2p::record {
namespace {

// Fills all 32 seed bytes with one value, so a seed gives the same key on each run, and Key(1) and
// Key(2) are different signers.
crypto::Ed25519PrivateKey Key(uint8_t seed) {
  return crypto::Ed25519PrivateKey::FromSeed(Bytes(32, seed)).value();
}

const Bytes kType = {0x03, 0x02};
constexpr std::string_view kDomain = "test-domain";

TEST(Envelope, SigningBufferIsLengthPrefixedDomainTypePayload) {
  // Each part follows its own length: 2 for the domain, 2 for the type, 3 for the payload. Without
  // the lengths, bytes could move from one part to its neighbour and leave the signed buffer
  // unchanged.
  Bytes want = {2, 'a', 'b', 2, 0x03, 0x01, 3, 9, 8, 7};
  EXPECT_EQ(SigningBuffer("ab", Bytes{0x03, 0x01}, Bytes{9, 8, 7}), want);
  // Lengths of 128 and more take two varint bytes.
  Bytes big(200, 0x55);
  Bytes got = SigningBuffer("", {}, big);
  // The empty domain and the empty type still contribute one zero length byte each; then come two
  // length bytes and the 200 payload bytes.
  ASSERT_EQ(got.size(), 2u + 2u + 200u);
  EXPECT_EQ(got[0], 0);
  EXPECT_EQ(got[1], 0);
  // The low seven bits of 200 are 0x48, and the continuation bit 0x80 makes that 0xC8. The rest,
  // 200 >> 7 = 1, is the second byte.
  EXPECT_EQ(got[2], 0xC8);
  EXPECT_EQ(got[3], 0x01);
}

TEST(Envelope, SealThenOpen) {
  auto key = Key(1);
  Bytes payload = {1, 2, 3, 4};
  Bytes wire = Seal(kDomain, kType, payload, key).Marshal();
  auto opened = Open(wire, kDomain, kType);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened.value().signer, PeerId::FromPublicKey(key.GetPublic()));
  EXPECT_EQ(opened.value().envelope.public_key, key.GetPublic());
  EXPECT_EQ(opened.value().envelope.payload, payload);
  EXPECT_EQ(opened.value().envelope.payload_type, kType);
  // The field numbers libp2p peers use: key 1, type 2, payload 3, signature 5.
  pb::Envelope msg;
  ASSERT_TRUE(msg.ParseFromArray(wire.data(), static_cast<int>(wire.size())));
  EXPECT_EQ(AsBytes(msg.public_key()).size(), key.GetPublic().Marshal().size());
  // A protobuf tag is the field number shifted left by three plus the wire type, and type 2 is
  // length-delimited. The key in field 1 therefore starts the wire form with 0x0A.
  EXPECT_EQ(wire[0], (1 << 3) | 2);
  EXPECT_EQ(msg.signature().size(), 64u);
  EXPECT_NE(std::string(reinterpret_cast<const char*>(wire.data()), wire.size())
                .find(std::string("\x2a\x40", 2)),
            std::string::npos);  // field 5, 64 bytes
}

// An envelope from a peer whose identity key is ECDSA P-256 (verified through OpenSSL).
TEST(Envelope, OpensEnvelopeOfAnEcdsaSigner) {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  ASSERT_NE(pkey, nullptr);
  unsigned char* der = nullptr;
  // Given a null output pointer, i2d_PUBKEY allocates the DER buffer itself. The caller must
  // release it with OPENSSL_free, here once FromRaw has read it.
  int der_len = i2d_PUBKEY(pkey, &der);
  ASSERT_GT(der_len, 0);
  auto pub = crypto::PublicKey::FromRaw(crypto::KeyType::kECDSA, BytesView(der, der_len));
  OPENSSL_free(der);
  ASSERT_TRUE(pub);
  Bytes payload = {5, 6, 7};
  Bytes tbs = SigningBuffer(kDomain, kType, payload);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t sig_len = 0;
  ASSERT_EQ(EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, pkey), 1);
  // With a null signature buffer this call only reports the largest size the signature can have;
  // the next call does the signing.
  ASSERT_EQ(EVP_DigestSign(md, nullptr, &sig_len, tbs.data(), tbs.size()), 1);
  Bytes sig(sig_len);
  ASSERT_EQ(EVP_DigestSign(md, sig.data(), &sig_len, tbs.data(), tbs.size()), 1);
  // An ECDSA signature is DER-encoded and varies in length. The second call stored the real length
  // in sig_len, so the unused tail is cut off here.
  sig.resize(sig_len);
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);

  Envelope env{pub.value(), kType, payload, sig};
  auto opened = Open(env.Marshal(), kDomain, kType);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened.value().signer, PeerId::FromPublicKey(pub.value()));
  EXPECT_FALSE(Open(env.Marshal(), "other-domain", kType));
}

TEST(Envelope, RefusesBadEnvelopes) {
  auto key = Key(1);
  const Bytes payload = {1, 2, 3, 4};
  auto sealed = [&] { return Seal(kDomain, kType, payload, key); };
  // Decodes the wire form into the protobuf message, applies the edit and encodes it again. This
  // reaches states that changing an Envelope does not give directly, such as a field left out or
  // arbitrary key bytes.
  auto raw = [](std::function<void(pb::Envelope&)> edit, const Envelope& env) {
    pb::Envelope msg;
    Bytes wire = env.Marshal();
    msg.ParseFromArray(wire.data(), static_cast<int>(wire.size()));
    edit(msg);
    return ToBytes(msg.SerializeAsString());
  };
  struct Case {
    std::string name;
    Bytes wire;
    std::string domain = std::string(kDomain);
    Bytes expected_type = kType;
    ErrorKind kind;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"wrong domain", sealed().Marshal(), "libp2p-peer-record", kType,
                   ErrorKind::kProtocol, "invalid envelope signature"});
  // The signature is valid here, so only the comparison with the expected type can refuse it.
  cases.push_back({"other payload type expected", sealed().Marshal(), std::string(kDomain),
                   Bytes{0x03, 0x01}, ErrorKind::kProtocol, "unexpected envelope payload type"});
  {
    auto env = sealed();
    env.payload[2] ^= 1;
    cases.push_back({"tampered payload", env.Marshal(), std::string(kDomain), kType,
                     ErrorKind::kProtocol, "invalid envelope signature"});
  }
  {
    // Signed as one type, relabelled as the type the reader wants.
    auto env = Seal(kDomain, Bytes{0x03, 0x01}, payload, key);
    // The type comparison now passes, but the signature covers 0x03 0x01, so the signing buffer
    // rebuilt with kType no longer matches it.
    env.payload_type = kType;
    cases.push_back({"relabelled payload type", env.Marshal(), std::string(kDomain), kType,
                     ErrorKind::kProtocol, "invalid envelope signature"});
  }
  {
    auto env = sealed();
    env.public_key = Key(2).GetPublic();
    cases.push_back({"another signer's key", env.Marshal(), std::string(kDomain), kType,
                     ErrorKind::kProtocol, "invalid envelope signature"});
  }
  {
    auto env = sealed();
    env.signature.resize(63);
    cases.push_back({"short signature", env.Marshal(), std::string(kDomain), kType,
                     ErrorKind::kProtocol, "invalid envelope signature"});
  }
  cases.push_back({"no signature", raw([](pb::Envelope& m) { m.clear_signature(); }, sealed()),
                   std::string(kDomain), kType, ErrorKind::kProtocol, "malformed envelope"});
  cases.push_back({"no public key", raw([](pb::Envelope& m) { m.clear_public_key(); }, sealed()),
                   std::string(kDomain), kType, ErrorKind::kProtocol, "malformed envelope"});
  // The envelope itself parses and the failure comes from decoding the key inside it, hence a
  // message different from the malformed cases.
  cases.push_back({"garbage public key",
                   raw([](pb::Envelope& m) { m.set_public_key("\x08\x01\x12\x03xyz"); }, sealed()),
                   std::string(kDomain), kType, ErrorKind::kProtocol,
                   "invalid envelope public key"});
  cases.push_back({"not a protobuf", Bytes{0xff, 0xff, 0xff}, std::string(kDomain), kType,
                   ErrorKind::kProtocol, "malformed envelope"});
  // Zero bytes are a valid protobuf message with no fields set, so parsing alone would not refuse
  // this input.
  cases.push_back(
      {"empty", Bytes{}, std::string(kDomain), kType, ErrorKind::kProtocol, "malformed envelope"});
  {
    Bytes big(kMaxEnvelopeSize - 200, 0x41);
    auto env = Seal(kDomain, kType, big, key);
    // The payload alone now exceeds the bound. Its signature no longer matches either, so
    // expecting kLimit also requires the size check to come before the signature check.
    env.payload.resize(kMaxEnvelopeSize + 1, 0x41);
    cases.push_back({"oversize", env.Marshal(), std::string(kDomain), kType, ErrorKind::kLimit,
                     "envelope too large"});
  }
  for (const auto& c : cases) {
    auto r = Open(c.wire, c.domain, c.expected_type);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(is(r.error(), c.kind)) << c.name << ": " << r.error().message();
    EXPECT_TRUE(r.error().message().starts_with(c.message))
        << c.name << ": " << r.error().message();
  }
}

TEST(Envelope, SizeBoundIsTheCallers) {
  auto key = Key(3);
  Bytes wire = Seal(kDomain, kType, Bytes(100, 1), key).Marshal();
  // The bound is inclusive: an envelope of exactly the given size opens, and one byte less of
  // allowance refuses it.
  EXPECT_TRUE(Open(wire, kDomain, kType, wire.size()));
  auto r = Open(wire, kDomain, kType, wire.size() - 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrorKind::kLimit));
}

}  // namespace
}  // namespace qov::libp2p::record
