/*
 * Decides whether an address is publicly reachable by its form, working on raw bytes in network
 * order. Multiaddr checks settle the shape first, then hand the IP to the range checks, where the
 * configured extra ranges override the built-in exclusions. Nothing here changes state after
 * construction.
 */
#include "pkg/libp2p/protocol/autonat/addr_policy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string>

namespace qov::libp2p::autonat {

namespace {

bool ip4Public(const uint8_t* v) {
  uint8_t a = v[0], b = v[1], c = v[2];
  if (a == 0 || a == 10 || a == 127 || a >= 224) return false;  // 224/4 and 240/4 too
  if (a == 100 && (b & 0xc0) == 64) return false;
  if (a == 169 && b == 254) return false;
  if (a == 172 && (b & 0xf0) == 16) return false;
  if (a == 192 && b == 168) return false;
  if (a == 192 && b == 0 && (c == 0 || c == 2)) return false;
  if (a == 198 && b == 51 && c == 100) return false;
  if (a == 203 && b == 0 && c == 113) return false;
  return true;
}

bool ip6Public(const uint8_t* v) {
  bool zero10 = std::all_of(v, v + 10, [](uint8_t x) { return x == 0; });
  if (zero10 && v[10] == 0xff && v[11] == 0xff) return ip4Public(v + 12);  // ::ffff:a.b.c.d
  bool zero15 = zero10 && std::all_of(v + 10, v + 15, [](uint8_t x) { return x == 0; });
  if (zero15 && v[15] <= 1) return false;                                          // :: and ::1
  if ((v[0] & 0xfe) == 0xfc) return false;                                         // fc00::/7
  if (v[0] == 0xfe && (v[1] & 0xc0) == 0x80) return false;                         // fe80::/10
  if (v[0] == 0xff) return false;                                                  // ff00::/8
  if (v[0] == 0x20 && v[1] == 0x01 && v[2] == 0x0d && v[3] == 0xb8) return false;  // 2001:db8::/32
  return true;
}

}  // namespace

Result<IpRange> IpRange::Parse(std::string_view text) {
  auto bad = [&] {
    return Error("invalid ip range: " + std::string(text), ErrorKind::kInvalidArgument);
  };
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return bad();
  // Copied because inet_pton needs a NUL-terminated string, which a string_view does not
  // guarantee.
  std::string ip(text.substr(0, slash));
  std::string_view len = text.substr(slash + 1);
  IpRange r;
  std::array<uint8_t, 16> buf{};
  int max_bits;
  if (inet_pton(AF_INET, ip.c_str(), buf.data()) == 1) {
    r.prefix.assign(buf.begin(), buf.begin() + 4);
    max_bits = 32;
  } else if (inet_pton(AF_INET6, ip.c_str(), buf.data()) == 1) {
    r.prefix.assign(buf.begin(), buf.end());
    max_bits = 128;
  } else {
    return bad();
  }
  auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), r.bits);
  // Comparing end with the end of the text rejects trailing characters such as "8x". The limit
  // depends on the family, so /64 is valid for IPv6 only. Contains relies on this bound when it
  // indexes prefix.
  if (ec != std::errc() || end != len.data() + len.size() || len.empty() || r.bits < 0 ||
      r.bits > max_bits) {
    return bad();
  }
  return r;
}

bool IpRange::Contains(BytesView ip) const {
  if (ip.size() != prefix.size()) return false;
  int full = bits / 8, rest = bits % 8;
  if (!std::equal(prefix.begin(), prefix.begin() + full, ip.begin())) return false;
  // Needed before the masked compare: a /32 has full = 4, and prefix[4] would be past the end. A
  // /0 also returns here, matching its whole family.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (prefix[full] & mask) == (ip[full] & mask);
}

std::optional<Bytes> IpOf(const Multiaddr& a) {
  for (const auto& c : a.Components()) {
    if (c.code == multiaddr_code::kIp4 || c.code == multiaddr_code::kIp6) return c.value;
  }
  return std::nullopt;
}

bool AddrPolicy::IsPublicIp(BytesView ip) const {
  for (const auto& r : also_public_) {
    if (r.Contains(ip)) return true;
  }
  if (ip.size() == 4) return ip4Public(ip.data());
  if (ip.size() == 16) return ip6Public(ip.data());
  return false;
}

bool AddrPolicy::IsPublicTcp(const Multiaddr& a) const {
  auto parts = a.Components();
  // Checked first, as the indexing below needs at least two components.
  if (parts.size() < 2 || parts.size() > 3) return false;
  if (parts[0].code != multiaddr_code::kIp4 && parts[0].code != multiaddr_code::kIp6) return false;
  if (parts[1].code != multiaddr_code::kTcp || parts[1].value.size() != 2) return false;
  if (parts[1].value[0] == 0 && parts[1].value[1] == 0) return false;  // port 0
  if (parts.size() == 3 && parts[2].code != multiaddr_code::kP2p) return false;
  return IsPublicIp(parts[0].value);
}

}  // namespace qov::libp2p::autonat
