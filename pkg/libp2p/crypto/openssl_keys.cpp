// secp256k1, ECDSA and RSA public keys through OpenSSL 3: parsing, canonical re-encoding and
// signature verification over SHA-256.
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include <fmt/format.h>

#include "pkg/libp2p/crypto/key_internal.h"

namespace qov::libp2p::crypto::internal {
namespace {

constexpr int kMinRSABits = 2048;
constexpr int kMaxRSABits = 8192;
// DER SubjectPublicKeyInfo of the largest key accepted (RSA-8192) is about 1.1 KiB.
constexpr size_t kMaxPKIXLen = 2048;
// An RSA signature is as long as its modulus, so 8192 / 8 = 1024 bytes is the most that can be
// valid; DER signatures on the accepted curves are far shorter.
constexpr size_t kMaxSignatureLen = kMaxRSABits / 8;

// Gives each OpenSSL type its own release call, so one Ptr template serves them all and early
// returns free what they hold.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;

Error invalid(std::string message) {
  return Error(std::move(message), ErrorKind::kInvalidArgument);
}

// Parses DER SubjectPublicKeyInfo; every byte must belong to it.
Ptr<EVP_PKEY> parsePKIX(BytesView der) {
  if (der.empty() || der.size() > kMaxPKIXLen) return nullptr;
  const uint8_t* p = der.data();
  Ptr<EVP_PKEY> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  // d2i_PUBKEY moves p past the structure it read, so a p short of the end means trailing bytes.
  if (!key || p != der.data() + der.size()) return nullptr;
  return key;
}

// Encodes in two passes: with a null output i2d_PUBKEY only reports the length, then it writes
// into a buffer of that size. The writing call advances the pointer it is given, hence the
// separate p.
Result<Bytes> encodePKIX(EVP_PKEY* key) {
  int len = i2d_PUBKEY(key, nullptr);
  if (len <= 0) return Error("encode public key failed");
  Bytes out(static_cast<size_t>(len));
  uint8_t* p = out.data();
  if (i2d_PUBKEY(key, &p) != len) return Error("encode public key failed");
  return out;
}

// The secp256k1 point as an OpenSSL key; null when it is not on the curve.
Ptr<EVP_PKEY> secp256k1Key(BytesView point) {
  Ptr<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "secp256k1", 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                        point.size())) {
    return nullptr;
  }
  // The builder keeps references to the pushed strings until this call copies them, so point must
  // stay alive up to here.
  Ptr<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
  Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return nullptr;
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) return nullptr;
  // EVP_PKEY_fromdata hands over a new key through raw; Ptr takes ownership of it here.
  return Ptr<EVP_PKEY>(raw);
}

// The key decides the signature scheme: an EC key expects a DER-encoded ECDSA signature, and an
// RSA key uses OpenSSL's default padding, PKCS#1 v1.5. Empty or overlong signatures are refused
// before msg is hashed.
bool verifySha256(EVP_PKEY* key, BytesView msg, BytesView sig) {
  if (sig.empty() || sig.size() > kMaxSignatureLen) return false;
  Ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) {
    return false;
  }
  // Only 1 means a match. A mismatch gives 0 and other failures may give a negative number, which
  // would count as true without the comparison.
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

}  // namespace

Result<Bytes> NormalizeSecp256k1(BytesView point) {
  if (point.size() != 33 && point.size() != 65) {
    return invalid(
        fmt::format("secp256k1 public key must be 33 or 65 bytes, got {}", point.size()));
  }
  Ptr<EC_GROUP> group(EC_GROUP_new_by_curve_name(NID_secp256k1));
  // A missing group leaves p null as well, so the single check below covers both allocations.
  Ptr<EC_POINT> p(group ? EC_POINT_new(group.get()) : nullptr);
  if (!p) return Error("secp256k1 unavailable");
  // Decoding fails for coordinates that do not satisfy the curve equation, so this is also the
  // on-curve check.
  if (EC_POINT_oct2point(group.get(), p.get(), point.data(), point.size(), nullptr) != 1 ||
      EC_POINT_is_at_infinity(group.get(), p.get())) {
    return invalid("secp256k1 public key is not a point on the curve");
  }
  // The compressed form is one prefix byte plus the 32-byte x coordinate. A point given in 65
  // bytes and the same point given in 33 therefore end up as equal stored keys.
  Bytes out(33);
  if (EC_POINT_point2oct(group.get(), p.get(), POINT_CONVERSION_COMPRESSED, out.data(), out.size(),
                         nullptr) != out.size()) {
    return Error("encode secp256k1 point failed");
  }
  return out;
}

Result<Bytes> NormalizeECDSA(BytesView pkix) {
  Ptr<EVP_PKEY> key = parsePKIX(pkix);
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) {
    return invalid("ecdsa public key is not a DER-encoded PKIX EC key");
  }
  char curve[64] = {};
  size_t curve_len = 0;
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof curve,
                                     &curve_len) != 1) {
    return invalid("ecdsa public key has no named curve");
  }
  // curve_len does not count the terminating null, so name holds just the text.
  std::string name(curve, curve_len);
  // OpenSSL calls P-256 prime256v1. A secp256k1 key in PKIX form is an EC key too and passes the
  // type check above, so this list is what keeps it out.
  if (name != "prime256v1" && name != "secp384r1" && name != "secp521r1") {
    return invalid(fmt::format("ecdsa curve {} not supported (P-256, P-384, P-521)", name));
  }
  return encodePKIX(key.get());
}

Result<Bytes> NormalizeRSA(BytesView pkix) {
  Ptr<EVP_PKEY> key = parsePKIX(pkix);
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    return invalid("rsa public key is not a DER-encoded PKIX RSA key");
  }
  int bits = EVP_PKEY_get_bits(key.get());
  // Both limits are inclusive: 2048 and 8192 bits pass, while 2047 and 8193 are refused.
  if (bits < kMinRSABits) {
    return invalid(
        fmt::format("rsa key of {} bits is too small: at least {} required", bits, kMinRSABits));
  }
  if (bits > kMaxRSABits) {
    return invalid(
        fmt::format("rsa key of {} bits is too large: at most {} accepted", bits, kMaxRSABits));
  }
  return encodePKIX(key.get());
}

// Rebuilds the OpenSSL key from the point on each call; a point that cannot be loaded gives false,
// the same result as a bad signature.
bool VerifySecp256k1(BytesView point33, BytesView msg, BytesView sig) {
  Ptr<EVP_PKEY> key = secp256k1Key(point33);
  return key && verifySha256(key.get(), msg, sig);
}

// Serves ECDSA and RSA alike, since the DER itself names the algorithm. Curve and bit size are not
// checked again, so pkix should be the output of NormalizeECDSA or NormalizeRSA.
bool VerifyPKIX(BytesView pkix, BytesView msg, BytesView sig) {
  Ptr<EVP_PKEY> key = parsePKIX(pkix);
  return key && verifySha256(key.get(), msg, sig);
}

}  // namespace qov::libp2p::crypto::internal
