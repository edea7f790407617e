// The value of the libp2p public key extension in a TLS certificate (libp2p/specs tls/tls.md):
//   SignedKey ::= SEQUENCE { publicKey OCTET STRING, signature OCTET STRING }
// in DER, where publicKey is the host's libp2p protobuf PublicKey and signature is the host
// key's signature over "libp2p-tls-handshake:" followed by the certificate's DER
// SubjectPublicKeyInfo.
#pragma once

#include <cstddef>
#include <string_view>

#include "pkg/util/bytes.h"
#include "pkg/util/error.h"

namespace qov::libp2p::tls {

inline constexpr std::string_view kExtensionOID = "1.3.6.1.4.1.53594.1.1";
inline constexpr std::string_view kSignaturePrefix = "libp2p-tls-handshake:";
// A protobuf public key is at most 4096 bytes and an RSA-8192 signature 1024.
inline constexpr size_t kMaxSignedKeyLen = 8192;

struct SignedKey {
  Bytes public_key;
  Bytes signature;

  bool operator==(const SignedKey&) const = default;
};

Bytes EncodeSignedKey(const SignedKey& key);

// Strict DER: definite minimal lengths, exactly the two OCTET STRINGs, nothing after the
// SEQUENCE, at most kMaxSignedKeyLen bytes. Errors are kProtocol, e.g. "malformed SignedKey:
// trailing bytes".
Result<SignedKey> DecodeSignedKey(BytesView der);

// What the host key signs: kSignaturePrefix followed by the DER SubjectPublicKeyInfo.
Bytes SignatureMessage(BytesView spki_der);

}  // namespace qov::libp2p::tls
