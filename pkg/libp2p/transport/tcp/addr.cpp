/*
 * Converts between TCP multiaddrs and Asio endpoints, and swaps or strips an address's first
 * component. Classify decides the shape by walking the components, and ToEndpoint relies on it
 * before reading bytes. AfterFirst cuts the encoded form, and ReplaceHost builds on it. Results
 * that cannot be parsed come back as an empty Multiaddr, except from ToEndpoint, which returns an
 * error.
 */
#include "pkg/libp2p/transport/tcp/addr.h"

#include "pkg/libp2p/multiformats/varint.h"

namespace qov::libp2p::tcp {

namespace code = multiaddr_code;

namespace {

// True when nothing, or exactly one /p2p component, follows the first `from` components. A list
// shorter than `from` gives false, and c[from] is read only once the size proves it exists.
bool endsWithOptionalPeer(const std::vector<MultiaddrComponent>& c, size_t from) {
  return c.size() == from || (c.size() == from + 1 && c[from].code == code::kP2p);
}

Error notTCP(const Multiaddr& addr) {
  return Error("not a tcp address: " + addr.ToString(), ErrorKind::kInvalidArgument);
}

}  // namespace

AddrKind Classify(const Multiaddr& addr) {
  auto c = addr.Components();
  if (c.empty()) return AddrKind::kOther;
  switch (c[0].code) {
    case code::kIp4:
    case code::kIp6:
    case code::kDns:
    case code::kDns4:
    case code::kDns6:
      if (c.size() < 2 || c[1].code != code::kTcp || !endsWithOptionalPeer(c, 2)) {
        return AddrKind::kOther;
      }
      return c[0].code == code::kIp4 || c[0].code == code::kIp6 ? AddrKind::kIP : AddrKind::kDNS;
    case code::kDnsaddr:
      return endsWithOptionalPeer(c, 1) ? AddrKind::kDNSAddr : AddrKind::kOther;
    default:
      return AddrKind::kOther;
  }
}

Result<asio::ip::tcp::endpoint> ToEndpoint(const Multiaddr& addr) {
  if (Classify(addr) != AddrKind::kIP) return notTCP(addr);
  auto c = addr.Components();
  asio::ip::address ip;
  if (c[0].code == code::kIp4) {
    if (c[0].value.size() != 4) return notTCP(addr);
    asio::ip::address_v4::bytes_type b;
    std::copy_n(c[0].value.begin(), 4, b.begin());
    ip = asio::ip::address_v4(b);
  } else {
    if (c[0].value.size() != 16) return notTCP(addr);
    asio::ip::address_v6::bytes_type b;
    std::copy_n(c[0].value.begin(), 16, b.begin());
    ip = asio::ip::address_v6(b);
  }
  if (c[1].value.size() != 2) return notTCP(addr);
  // The port is stored big-endian: bytes 0x0F 0xA1 give 15 * 256 + 161 = 4001.
  uint16_t port = static_cast<uint16_t>(c[1].value[0] << 8 | c[1].value[1]);
  return asio::ip::tcp::endpoint(ip, port);
}

Multiaddr FromEndpoint(const asio::ip::tcp::endpoint& ep) {
  asio::ip::address ip = ep.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  }
  std::string host;
  if (ip.is_v4()) {
    host = "/ip4/" + ip.to_v4().to_string();
  } else {
    // Zone IDs ("%eth0") are not part of an ip6 component.
    asio::ip::address_v6 v6 = ip.to_v6();
    v6.scope_id(0);
    host = "/ip6/" + v6.to_string();
  }
  auto m = Multiaddr::FromString(host + "/tcp/" + std::to_string(ep.port()));
  return m ? std::move(m).value() : Multiaddr();
}

Multiaddr AfterFirst(const Multiaddr& addr) {
  auto c = addr.Components();
  if (c.size() <= 1) return Multiaddr();
  // Counts the encoded bytes to skip. For /ip4 that is 1 for the code plus 4 for the address, so
  // 5; for /dns/example.com it is 1 + 11, plus 1 for the length prefix added below, so 13.
  size_t first = multiformats::UvarintSize(c[0].code) + c[0].value.size();
  // Protocols with variable-length values (names) carry a length prefix.
  switch (c[0].code) {
    case code::kDns:
    case code::kDns4:
    case code::kDns6:
    case code::kDnsaddr:
      first += multiformats::UvarintSize(c[0].value.size());
      break;
    default:
      break;
  }
  auto rest = Multiaddr::FromBytes(BytesView(addr.bytes()).subspan(first));
  return rest ? std::move(rest).value() : Multiaddr();
}

Multiaddr ReplaceHost(const Multiaddr& addr, const asio::ip::address& ip) {
  std::string host =
      ip.is_v4() ? "/ip4/" + ip.to_v4().to_string() : "/ip6/" + ip.to_v6().to_string();
  auto m = Multiaddr::FromString(host);
  if (!m) return Multiaddr();
  return m.value().Encapsulate(AfterFirst(addr));
}

}  // namespace qov::libp2p::tcp
