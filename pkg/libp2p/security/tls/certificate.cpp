/*
 * Makes and checks the self-signed X.509 certificates that carry a libp2p identity in TLS. The
 * certificate has its own P-256 key, and an extension holds the host's public key with a host
 * signature over that certificate key. NewCredentials builds this from the inside out.
 * VerifyCertificate undoes it: dates, self-signature, extension, then host signature, and it
 * returns the host key. Both directions get the signed bytes from CertificateKeyInfo and
 * SignatureMessage, so a change to either affects both.
 */
#include "pkg/libp2p/security/tls/certificate.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <openssl/err.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

namespace qov::libp2p::tls {

namespace {

// One deleter with an overload per OpenSSL type, so Ptr<T> picks the matching free function at
// compile time. The char overload is for strings OpenSSL allocates, such as the one from
// BN_bn2dec.
struct Free {
  void operator()(ASN1_OBJECT* p) const { ASN1_OBJECT_free(p); }
  void operator()(ASN1_OCTET_STRING* p) const { ASN1_OCTET_STRING_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(char* p) const { OPENSSL_free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;

Error certError(std::string message) { return Error(std::move(message), ErrorKind::kProtocol); }

Error openSSLError(const char* what) {
  return Error(std::string(what) + ": " + TakeOpenSSLError("failed"));
}

std::string oidText(const ASN1_OBJECT* obj) {
  char buf[128];
  // The last argument asks for dotted numbers even when OpenSSL knows a name, so the text can be
  // compared with kExtensionOID. The return value is the full length even if the text was cut, so
  // it is clamped to the 127 characters that fit.
  int n = OBJ_obj2txt(buf, sizeof(buf), obj, 1);
  if (n <= 0) return "?";
  return std::string(buf, std::min<size_t>(static_cast<size_t>(n), sizeof(buf) - 1));
}

Result<void> setRandomSerial(X509* cert) {
  Ptr<BIGNUM> serial(BN_new());
  if (!serial || BN_rand(serial.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) {
    return openSSLError("make serial");
  }
  // Sixty-four random bits can come out as zero, and a serial number should be positive, so zero
  // becomes one.
  if (BN_is_zero(serial.get())) BN_one(serial.get());
  // The number is written straight into the certificate's own serial field, which the certificate
  // keeps owning.
  if (BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) == nullptr) {
    return openSSLError("make serial");
  }
  // The subject (and issuer) names the serial, so that two certificates never share a name.
  Ptr<char> dec(BN_bn2dec(serial.get()));
  X509_NAME* name = X509_get_subject_name(cert);
  if (!dec ||
      X509_NAME_add_entry_by_txt(name, "serialNumber", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(dec.get()), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert, name) != 1) {
    return openSSLError("set certificate name");
  }
  return Ok();
}

Result<void> addExtension(X509* cert, BytesView value) {
  Ptr<ASN1_OBJECT> oid(OBJ_txt2obj(std::string(kExtensionOID).c_str(), 1));
  Ptr<ASN1_OCTET_STRING> data(ASN1_OCTET_STRING_new());
  if (!oid || !data ||
      ASN1_OCTET_STRING_set(data.get(), value.data(), static_cast<int>(value.size())) != 1) {
    return openSSLError("make libp2p extension");
  }
  // The 1 marks the extension critical, so a verifier that doesn't know it should refuse the
  // certificate. OpenSSL copies the OID, the data and the extension, so the local pointers still
  // free their own objects.
  Ptr<X509_EXTENSION> ext(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 1, data.get()));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    return openSSLError("add libp2p extension");
  }
  return Ok();
}

// X509_cmp_time gives -1 for a time earlier than or equal to now, 1 for a later one and 0 for one
// it can't parse. With both limits at 1000, now = 999 is too early and now = 1000 has already
// expired, so the start is inclusive and the end is not.
Result<void> checkValidity(X509* cert, std::time_t now) {
  int before = X509_cmp_time(X509_get0_notBefore(cert), &now);
  int after = X509_cmp_time(X509_get0_notAfter(cert), &now);
  if (before == 0 || after == 0) return certError("certificate has a malformed validity period");
  if (before > 0) return certError("certificate is not yet valid");
  if (after < 0) return certError("certificate has expired");
  return Ok();
}

Result<void> checkSelfSigned(X509* cert) {
  const ASN1_BIT_STRING *issuer_uid = nullptr, *subject_uid = nullptr;
  X509_get0_uids(cert, &issuer_uid, &subject_uid);
  if (issuer_uid != nullptr || subject_uid != nullptr) {
    return certError("certificate carries unique identifiers");
  }
  // Matching names only claim self-issue; the signature check below proves that the certificate
  // was signed with its own key.
  if (X509_NAME_cmp(X509_get_issuer_name(cert), X509_get_subject_name(cert)) != 0) {
    return certError("certificate is not self-issued");
  }
  // The key is borrowed from the certificate and must not be freed here.
  EVP_PKEY* key = X509_get0_pubkey(cert);
  if (key == nullptr) return certError("certificate key is malformed or unsupported");
  // X509_verify can return 0 or a negative value on failure, so only 1 counts as success.
  if (X509_verify(cert, key) != 1) return certError("certificate self-signature is invalid");
  return Ok();
}

// The value of the one libp2p extension; any other critical extension is refused.
Result<BytesView> findExtension(X509* cert) {
  std::optional<BytesView> found;
  int count = X509_get_ext_count(cert);
  for (int i = 0; i < count; i++) {
    X509_EXTENSION* ext = X509_get_ext(cert, i);
    std::string oid = oidText(X509_EXTENSION_get_object(ext));
    if (oid == kExtensionOID) {
      // A second copy is refused even if it is identical, so there is never a choice of which one
      // to believe.
      if (found) return certError("certificate carries the libp2p extension twice");
      const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
      // The view points into the certificate's memory and is valid only while cert lives.
      found = BytesView(ASN1_STRING_get0_data(data), static_cast<size_t>(ASN1_STRING_length(data)));
    } else if (X509_EXTENSION_get_critical(ext)) {
      return certError("certificate has an unknown critical extension " + oid);
    }
  }
  if (!found) return certError("certificate lacks the libp2p public key extension");
  return *found;
}

Result<crypto::PublicKey> verify(X509* cert, std::time_t now) {
  QOV_TRY(checkValidity(cert, now));
  QOV_TRY(checkSelfSigned(cert));
  QOV_TRY(BytesView value, findExtension(cert));
  auto signed_key = DecodeSignedKey(value);
  if (!signed_key) return wrap("libp2p extension", signed_key.error());
  auto host_key = crypto::PublicKey::Unmarshal(signed_key.value().public_key);
  if (!host_key) {
    return certError("libp2p extension key: " + host_key.error().message());
  }
  QOV_TRY(Bytes spki, CertificateKeyInfo(cert));
  // The host signature must cover this certificate's own key, so an extension copied into a
  // certificate with another key fails here.
  if (!host_key.value().Verify(SignatureMessage(spki), signed_key.value().signature)) {
    return certError("libp2p extension signature is invalid");
  }
  return std::move(host_key).value();
}

}  // namespace

Result<Bytes> CertificateKeyInfo(X509* cert) {
  X509_PUBKEY* key = X509_get_X509_PUBKEY(cert);
  // The first call only measures the DER encoding. The second writes it and advances p to the end,
  // which is why p is separate from out.
  int len = key == nullptr ? -1 : i2d_X509_PUBKEY(key, nullptr);
  if (len <= 0) return certError("certificate key is malformed");
  Bytes out(static_cast<size_t>(len));
  uint8_t* p = out.data();
  if (i2d_X509_PUBKEY(key, &p) != len) return certError("certificate key is malformed");
  return out;
}

// sign must use the private half of host_key, otherwise verify() rejects the finished certificate.
// now is passed in, so the validity period doesn't depend on a clock read here.
Result<Credentials> NewCredentials(const crypto::PublicKey& host_key, const Signer& sign,
                                   std::time_t now) {
  Credentials c;
  c.key.reset(EVP_EC_gen("P-256"));
  c.cert.reset(X509_new());
  // Version 3 is needed for extensions. The period runs from kValidityBackdate seconds before now,
  // which tolerates a peer whose clock is a little behind, to kValidityDays days after it.
  if (!c.key || !c.cert || X509_set_version(c.cert.get(), X509_VERSION_3) != 1 ||
      X509_set_pubkey(c.cert.get(), c.key.get()) != 1 ||
      X509_time_adj_ex(X509_getm_notBefore(c.cert.get()), 0, -kValidityBackdate, &now) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(c.cert.get()), kValidityDays, 0, &now) == nullptr) {
    return openSSLError("make certificate");
  }
  QOV_TRY(setRandomSerial(c.cert.get()));
  // The public key has to be set by this point, because these are the bytes the host signs.
  QOV_TRY(Bytes spki, CertificateKeyInfo(c.cert.get()));
  auto sig = sign(SignatureMessage(spki));
  if (!sig) return wrap("sign certificate key", sig.error());
  QOV_TRY(
      addExtension(c.cert.get(), EncodeSignedKey({host_key.Marshal(), std::move(sig).value()})));
  // Signing comes last because the signature covers the serial, names, dates and extension;
  // changing one of them afterwards would invalidate it. X509_sign returns the signature's length,
  // so zero or less means failure.
  if (X509_sign(c.cert.get(), c.key.get(), EVP_sha256()) <= 0) {
    return openSSLError("sign certificate");
  }
  return c;
}

// The key returned is the host's identity key from the extension, not the certificate's own key.
// The caller keeps ownership of cert.
Result<crypto::PublicKey> VerifyCertificate(X509* cert, std::time_t now) {
  auto r = verify(cert, now);
  ERR_clear_error();  // what OpenSSL queued on the way is said by r already
  return r;
}

Result<crypto::PublicKey> VerifyCertificateDER(BytesView der, std::time_t now) {
  // Checked before parsing, so an oversized input costs no decoding work.
  if (der.size() > kMaxCertificateLen) return certError("certificate is too large");
  const uint8_t* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) {
    TakeOpenSSLError("");
    return certError("certificate is malformed");
  }
  // d2i_X509 moves p past what it consumed. If 502 bytes hold a 500-byte certificate, p stops 2
  // bytes short of the end and the input is refused.
  if (p != der.data() + der.size()) return certError("certificate is followed by trailing bytes");
  return VerifyCertificate(cert.get(), now);
}

}  // namespace qov::libp2p::tls
