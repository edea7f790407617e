// Which addresses AutoNAT deals with: public IPs over TCP. Both roles use it: a client asks
// only about its public addresses, a server dials only public ones.
//
// Not public: unspecified, loopback, RFC 1918, shared (100.64/10), link-local, the IETF and
// documentation blocks (192.0.0/24, 192.0.2/24, 198.51.100/24, 203.0.113/24), multicast and
// 240/4 (broadcast included); for IPv6 the same for ::, ::1, fc00::/7, fe80::/10, ff00::/8,
// 2001:db8::/32, and the IPv4 rules for IPv4-mapped addresses. The benchmarking range
// 198.18.0.0/15 counts as public (the NAT laboratory's "internet" lives there), as it does for
// the DHT's address filter.
//
// Tests mark more ranges public with AddrPolicy's `also_public`, e.g. 127.0.0.0/8 for a
// client and a server on loopback; that list is checked first.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "pkg/libp2p/multiformats/multiaddr.h"
#include "pkg/util/bytes.h"
#include "pkg/util/error.h"

namespace qov::libp2p::autonat {

// An IPv4 or IPv6 prefix such as 198.18.0.0/15 or fc00::/7.
struct IpRange {
  Bytes prefix;  // 4 or 16 bytes
  int bits = 0;

  // Errors: kInvalidArgument "invalid ip range: <text>".
  static Result<IpRange> Parse(std::string_view text);
  // ip: 4 or 16 bytes; false when the families differ.
  bool Contains(BytesView ip) const;
};

// The IP of an address: the value of its first ip4/ip6 component (4 or 16 bytes), if any.
std::optional<Bytes> IpOf(const Multiaddr& a);

class AddrPolicy {
 public:
  explicit AddrPolicy(std::vector<IpRange> also_public = {})
      : also_public_(std::move(also_public)) {}

  bool IsPublicIp(BytesView ip) const;
  // /ip4/<public>/tcp/<port other than 0> or the same over ip6, optionally ending in
  // /p2p/<id>; nothing else (no DNS names, no relayed or other transports).
  bool IsPublicTcp(const Multiaddr& a) const;

 private:
  std::vector<IpRange> also_public_;
};

}  // namespace qov::libp2p::autonat
