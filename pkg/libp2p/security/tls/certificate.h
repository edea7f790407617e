// The libp2p TLS certificate (libp2p/specs tls/tls.md): a self-signed X.509 certificate for a
// throwaway ECDSA P-256 key that carries, in the critical extension 1.3.6.1.4.1.53594.1.1, the
// host's public key and the host key's signature over the certificate's key. Making one for
// our side and checking the peer's.
#pragma once

#include <cstddef>
#include <ctime>
#include <functional>
#include <vector>

#include "pkg/libp2p/crypto/keys.h"
#include "pkg/libp2p/security/tls/openssl.h"
#include "pkg/libp2p/security/tls/signed_key.h"
#include "pkg/util/bytes.h"
#include "pkg/util/error.h"

namespace qov::libp2p::tls {

// A certificate is refused above this size before it is parsed.
inline constexpr size_t kMaxCertificateLen = 16 * 1024;
// Certificates are valid from an hour before they are made (clock skew) for 100 years.
inline constexpr std::time_t kValidityBackdate = 3600;
inline constexpr long kValidityDays = 100 * 365;

// Signs msg with the host's private key, by the libp2p rules of its key type.
using Signer = std::function<Result<Bytes>(BytesView msg)>;

// What one side presents in the handshake.
struct Credentials {
  X509Ptr cert;
  EVPKeyPtr key;               // the certificate's private key
  std::vector<X509Ptr> chain;  // sent after cert; always empty for our own certificates
};

// A fresh P-256 key and its certificate: random 64-bit serial, valid from now - 1h for 100
// years, the libp2p extension (critical) as its only extension, self-signed with SHA-256.
Result<Credentials> NewCredentials(const crypto::PublicKey& host_key, const Signer& sign,
                                   std::time_t now);

// Checks the peer's certificate at time `now` and returns the host key it proves: within its
// validity period, issuer equal to subject and self-signature valid, no unique identifiers,
// the libp2p extension present exactly once and no other critical extension, and the
// extension's signature valid under the host key it carries. Fails with one line naming the
// problem ("certificate has expired", "libp2p extension signature is invalid", ...).
Result<crypto::PublicKey> VerifyCertificate(X509* cert, std::time_t now);

// The same for a DER certificate (at most kMaxCertificateLen bytes, nothing after it).
Result<crypto::PublicKey> VerifyCertificateDER(BytesView der, std::time_t now);

// The DER SubjectPublicKeyInfo of the certificate's key.
Result<Bytes> CertificateKeyInfo(X509* cert);

}  // namespace qov::libp2p::tls
