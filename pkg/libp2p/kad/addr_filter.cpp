/*
 * Sorts addresses by how far they reach and decides which of them a network setting admits.
 * ScopeOf finds the component that counts, the two byte-level helpers judge IP values, and Accepts
 * turns the scope into the yes or no that the list methods apply. No name is resolved, so a DNS
 * name is public unless it is a localhost one.
 */
#include "pkg/libp2p/kad/addr_filter.h"

#include <algorithm>

namespace qov::libp2p::kad {

namespace {

AddrScope scopeIp4(const Bytes& v) {
  if (v.size() != 4) return AddrScope::kUnspecified;
  uint8_t a = v[0], b = v[1];
  if (a == 127) return AddrScope::kLoopback;
  if (a == 0) return AddrScope::kUnspecified;
  // The masks keep the prefix bits of the second byte: for 172.16/12, 31 & 0xf0 is 16 and matches
  // while 32 does not; for 100.64/10, 64 to 127 match.
  if (a == 10 || (a == 172 && (b & 0xf0) == 16) || (a == 192 && b == 168) ||
      (a == 100 && (b & 0xc0) == 64) || (a == 169 && b == 254)) {
    return AddrScope::kPrivate;
  }
  return AddrScope::kPublic;
}

AddrScope scopeIp6(const Bytes& v) {
  if (v.size() != 16) return AddrScope::kUnspecified;
  bool zero15 = std::all_of(v.begin(), v.begin() + 15, [](uint8_t x) { return x == 0; });
  if (zero15 && v[15] == 1) return AddrScope::kLoopback;
  if (zero15 && v[15] == 0) return AddrScope::kUnspecified;
  if ((v[0] & 0xfe) == 0xfc) return AddrScope::kPrivate;                  // fc00::/7
  if (v[0] == 0xfe && (v[1] & 0xc0) == 0x80) return AddrScope::kPrivate;  // fe80::/10
  // IPv4-mapped ::ffff:a.b.c.d takes the scope of the IPv4 address.
  bool mapped = std::all_of(v.begin(), v.begin() + 10, [](uint8_t x) { return x == 0; }) &&
                v[10] == 0xff && v[11] == 0xff;
  if (mapped) return scopeIp4(Bytes(v.begin() + 12, v.end()));
  return AddrScope::kPublic;
}

}  // namespace

AddrScope ScopeOf(const Multiaddr& a) {
  for (const auto& c : a.Components()) {
    switch (c.code) {
      case multiaddr_code::kIp4:
        return scopeIp4(c.value);
      case multiaddr_code::kIp6:
        return scopeIp6(c.value);
      case multiaddr_code::kDns:
      case multiaddr_code::kDns4:
      case multiaddr_code::kDns6:
      case multiaddr_code::kDnsaddr: {
        std::string name = c.ValueText();
        if (name == "localhost" || name.ends_with(".localhost")) return AddrScope::kLoopback;
        return AddrScope::kPublic;
      }
      default:
        break;
    }
  }
  return AddrScope::kUnspecified;
}

bool AddrFilter::Accepts(const Multiaddr& a) const {
  switch (ScopeOf(a)) {
    case AddrScope::kLoopback:
      // accept_loopback matters only for the wide network; the local one takes loopback either
      // way.
      return network == kLocal || accept_loopback;
    case AddrScope::kPrivate:
      return network == kLocal;
    case AddrScope::kPublic:
      return network == kWide;
    case AddrScope::kUnspecified:
      return false;
  }
  return false;
}

std::vector<Multiaddr> AddrFilter::Filter(const std::vector<Multiaddr>& addrs) const {
  std::vector<Multiaddr> out;
  for (const auto& a : addrs) {
    if (Accepts(a)) out.push_back(a);
  }
  return out;
}

bool AddrFilter::AcceptsAny(const std::vector<Multiaddr>& addrs) const {
  // An empty list gives false, so a DHT in automatic mode whose host has no addresses runs as a
  // client.
  return std::any_of(addrs.begin(), addrs.end(), [this](const Multiaddr& a) { return Accepts(a); });
}

}  // namespace qov::libp2p::kad
