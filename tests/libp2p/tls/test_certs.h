// Test helpers for the TLS channel: host keys of every libp2p type made and used with OpenSSL
// directly, and certificates built by hand with OpenSSL's X.509 API, including the broken ones
// a misbehaving peer could present.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/libp2p/security/tls/certificate.h"
#include "pkg/libp2p/security/tls/transport.h"

namespace qov::libp2p::tls::test {

// A host key of any libp2p key type, held by OpenSSL.
struct HostKey {
  crypto::KeyType type;
  EVPKeyPtr priv;
  crypto::PublicKey pub;

  PeerId Peer() const { return PeerId::FromPublicKey(pub); }

  // libp2p signatures: Ed25519 pure; ECDSA and secp256k1 DER over SHA-256; RSA PKCS#1 v1.5
  // over SHA-256.
  Bytes Sign(BytesView msg) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const EVP_MD* md = type == crypto::KeyType::kEd25519 ? nullptr : EVP_sha256();
    size_t len = 0;
    Bytes sig;
    if (EVP_DigestSignInit(ctx, nullptr, md, nullptr, priv.get()) == 1 &&
        EVP_DigestSign(ctx, nullptr, &len, msg.data(), msg.size()) == 1) {
      sig.resize(len);
      EXPECT_EQ(EVP_DigestSign(ctx, sig.data(), &len, msg.data(), msg.size()), 1);
      sig.resize(len);
    }
    EVP_MD_CTX_free(ctx);
    EXPECT_FALSE(sig.empty());
    return sig;
  }
  Signer signer() const {
    return [this](BytesView msg) -> Result<Bytes> { return Sign(msg); };
  }
};

inline Bytes PKIX(EVP_PKEY* key) {
  int len = i2d_PUBKEY(key, nullptr);
  Bytes out(static_cast<size_t>(len));
  uint8_t* p = out.data();
  i2d_PUBKEY(key, &p);
  return out;
}

inline HostKey NewHostKey(crypto::KeyType type) {
  HostKey k{type, nullptr, {}};
  Bytes raw;
  switch (type) {
    case crypto::KeyType::kEd25519: {
      k.priv.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
      raw.resize(32);
      size_t len = raw.size();
      EXPECT_EQ(EVP_PKEY_get_raw_public_key(k.priv.get(), raw.data(), &len), 1);
      break;
    }
    case crypto::KeyType::kSecp256k1: {
      k.priv.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "secp256k1"));
      raw.resize(65);
      size_t len = 0;
      EXPECT_EQ(EVP_PKEY_get_octet_string_param(k.priv.get(), "encoded-pub-key", raw.data(),
                                                raw.size(), &len),
                1);
      raw.resize(len);  // FromRaw compresses it
      break;
    }
    case crypto::KeyType::kECDSA:
      k.priv.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
      raw = PKIX(k.priv.get());
      break;
    case crypto::KeyType::kRSA:
      k.priv.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
      raw = PKIX(k.priv.get());
      break;
  }
  auto pub = crypto::PublicKey::FromRaw(type, raw);
  EXPECT_TRUE(pub) << (pub ? "" : pub.error().message());
  if (pub) k.pub = pub.value();
  return k;
}

inline const char* KeyTypeName(crypto::KeyType t) {
  switch (t) {
    case crypto::KeyType::kEd25519:
      return "Ed25519";
    case crypto::KeyType::kSecp256k1:
      return "secp256k1";
    case crypto::KeyType::kECDSA:
      return "ECDSA";
    case crypto::KeyType::kRSA:
      return "RSA";
  }
  return "?";
}

// How to build a certificate; the defaults give a valid libp2p certificate.
struct CertParams {
  std::time_t not_before = -3600;  // seconds from now
  std::time_t not_after = 3600;
  bool extension = true;
  bool critical = true;
  bool twice = false;                          // the libp2p extension twice
  bool corrupt_signature = false;              // flip a bit of the host key's signature
  const HostKey* sign_as = nullptr;            // another host key signs (the extension names ours)
  std::optional<Bytes> extension_value;        // raw extension value instead of SignedKey
  std::optional<std::string> other_extension;  // an extra extension of this OID...
  bool other_critical = false;                 // ...marked critical
  EVP_PKEY* cert_signer = nullptr;             // signs the certificate instead of its own key
  bool other_issuer = false;                   // issuer name differs from subject
  int extra_chain = 0;                         // certificates sent after this one
  size_t padding = 0;                          // bytes of an extra non-critical extension
};

inline void AddExtension(X509* cert, const std::string& oid, bool critical, BytesView value) {
  ASN1_OBJECT* obj = OBJ_txt2obj(oid.c_str(), 1);
  ASN1_OCTET_STRING* data = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(data, value.data(), static_cast<int>(value.size()));
  X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, obj, critical ? 1 : 0, data);
  EXPECT_EQ(X509_add_ext(cert, ext, -1), 1);
  X509_EXTENSION_free(ext);
  ASN1_OCTET_STRING_free(data);
  ASN1_OBJECT_free(obj);
}

inline X509Ptr BuildCert(const HostKey& host, EVP_PKEY* key, const CertParams& params,
                         std::time_t now = std::time(nullptr)) {
  X509Ptr cert(X509_new());
  X509* c = cert.get();
  X509_set_version(c, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(c), 12345);
  X509_time_adj_ex(X509_getm_notBefore(c), 0, static_cast<long>(params.not_before), &now);
  X509_time_adj_ex(X509_getm_notAfter(c), 0, static_cast<long>(params.not_after), &now);
  X509_NAME* subject = X509_NAME_new();
  X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  X509_set_subject_name(c, subject);
  if (params.other_issuer) {
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("ca"), -1, -1, 0);
  }
  X509_set_issuer_name(c, subject);
  X509_NAME_free(subject);
  X509_set_pubkey(c, key);

  Bytes spki = PKIX(key);
  Bytes sig = (params.sign_as ? *params.sign_as : host).Sign(SignatureMessage(spki));
  if (params.corrupt_signature) sig[sig.size() / 2] ^= 0x01;
  Bytes value = params.extension_value.value_or(EncodeSignedKey({host.pub.Marshal(), sig}));
  if (params.extension) {
    AddExtension(c, std::string(kExtensionOID), params.critical, value);
    if (params.twice) AddExtension(c, std::string(kExtensionOID), params.critical, value);
  }
  if (params.other_extension) {
    AddExtension(c, *params.other_extension, params.other_critical, Bytes{0x05, 0x00});  // NULL
  }
  if (params.padding > 0) AddExtension(c, "1.2.3.4.6", false, Bytes(params.padding, 0));
  EXPECT_GT(X509_sign(c, params.cert_signer ? params.cert_signer : key, EVP_sha256()), 0);
  return cert;
}

inline EVPKeyPtr NewCertKey() {
  return EVPKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}

inline Credentials MakeCredentials(const HostKey& host, const CertParams& params) {
  Credentials c;
  c.key = NewCertKey();
  c.cert = BuildCert(host, c.key.get(), params);
  for (int i = 0; i < params.extra_chain; i++) {
    EVPKeyPtr other = NewCertKey();
    c.chain.push_back(BuildCert(host, other.get(), CertParams{}));
  }
  return c;
}

inline Bytes DER(X509* cert) {
  int len = i2d_X509(cert, nullptr);
  Bytes out(static_cast<size_t>(len));
  uint8_t* p = out.data();
  i2d_X509(cert, &p);
  return out;
}

// A Transport whose every connection presents certificates built from params for host.
inline std::unique_ptr<Transport> SpecTransport(const HostKey& host, CertParams params,
                                                std::vector<std::string> muxers = {}) {
  return std::make_unique<Transport>(
      host.Peer(), [&host, params]() -> Result<Credentials> { return MakeCredentials(host, params); },
      std::move(muxers));
}

// A Transport proving host, with certificates made by NewCredentials.
inline std::unique_ptr<Transport> HostTransport(const HostKey& host,
                                                std::vector<std::string> muxers = {}) {
  return std::make_unique<Transport>(
      host.Peer(),
      [&host]() { return NewCredentials(host.pub, host.signer(), std::time(nullptr)); },
      std::move(muxers));
}

}  // namespace qov::libp2p::tls::test
