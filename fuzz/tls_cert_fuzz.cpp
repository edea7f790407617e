// Certificates from the network: arbitrary DER through the libp2p TLS certificate check, and
// the same bytes as the value of the libp2p extension. Whatever is accepted must name a host
// key that re-marshals to itself; a decoded SignedKey must encode back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "pkg/libp2p/multiformats/peer_id.h"
#include "pkg/libp2p/security/tls/certificate.h"

using qov::BytesView;
using qov::libp2p::PeerId;
using qov::libp2p::crypto::PublicKey;
namespace tls = qov::libp2p::tls;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BytesView in(data, size);
  // A fixed clock, so that a crash reproduces.
  const std::time_t now = 1'700'000'000;
  if (auto key = tls::VerifyCertificateDER(in, now)) {
    auto again = PublicKey::Unmarshal(key.value().Marshal());
    if (!again || again.value() != key.value()) std::abort();
    (void)PeerId::FromPublicKey(key.value());
  }
  if (auto signed_key = tls::DecodeSignedKey(in)) {
    qov::Bytes encoded = tls::EncodeSignedKey(signed_key.value());
    if (encoded.size() != size || !std::equal(encoded.begin(), encoded.end(), data)) std::abort();
  }
  return 0;
}
