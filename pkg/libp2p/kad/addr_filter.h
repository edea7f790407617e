// Which addresses, and so which peers, each half of the dual DHT deals with: the local-network
// DHT keeps private and loopback addresses, the wide-area DHT public ones (and loopback ones when
// a test asks for it).
#pragma once

#include <vector>

#include "pkg/libp2p/multiformats/multiaddr.h"

namespace qov::libp2p::kad {

enum class AddrScope { kLoopback, kPrivate, kPublic, kUnspecified };

// From the first ip4/ip6/dns component: loopback (127/8, ::1, "localhost"), private (RFC 1918,
// 100.64/10, link-local, fc00::/7, fe80::/10), unspecified (0.0.0.0, ::, or no such component)
// or public (every other address, DNS names included).
AddrScope ScopeOf(const Multiaddr& a);

struct AddrFilter {
  enum Network { kLocal, kWide } network = kWide;
  bool accept_loopback = false;  // for kWide: loopback addresses count as public (tests)

  bool Accepts(const Multiaddr& a) const;
  std::vector<Multiaddr> Filter(const std::vector<Multiaddr>& addrs) const;
  bool AcceptsAny(const std::vector<Multiaddr>& addrs) const;
};

}  // namespace qov::libp2p::kad
