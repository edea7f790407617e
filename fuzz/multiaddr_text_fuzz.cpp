// Multiaddr text parsing: any accepted text has a canonical form that parses back to the same
// bytes, and those bytes parse as a binary multiaddr with the same text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pkg/libp2p/multiformats/multiaddr.h"

using qov::libp2p::Multiaddr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = Multiaddr::FromString(text);
  if (!m) return 0;
  std::string canonical = m.value().ToString();
  auto again = Multiaddr::FromString(canonical);
  if (!again || again.value() != m.value()) std::abort();
  auto from_bytes = Multiaddr::FromBytes(m.value().bytes());
  if (!from_bytes || from_bytes.value().ToString() != canonical) std::abort();
  for (const auto& c : m.value().Components()) (void)c.ValueText();
  (void)qov::libp2p::AddrInfoFromMultiaddr(m.value());
  return 0;
}
