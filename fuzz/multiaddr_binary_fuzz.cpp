// Multiaddr binary parsing: any accepted bytes have a text form that parses back to the same
// bytes; splitting and decapsulating never leave the address.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pkg/libp2p/multiformats/multiaddr.h"

using qov::libp2p::Multiaddr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = Multiaddr::FromBytes(qov::BytesView(data, size));
  if (!m) return 0;
  std::string text = m.value().ToString();
  auto again = Multiaddr::FromString(text);
  if (!again || again.value() != m.value()) std::abort();
  size_t total = 0;
  for (const auto& c : m.value().Components()) {
    (void)c.ValueText();
    Multiaddr before = m.value().DecapsulateCode(c.code);
    if (before.bytes().size() >= m.value().bytes().size()) std::abort();
    total++;
  }
  if (total == 0) std::abort();
  auto info = qov::libp2p::AddrInfoFromMultiaddr(m.value());
  if (info && info.value().id != *m.value().TrailingPeerId()) std::abort();
  return 0;
}
