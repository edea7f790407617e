// Multiaddr, binary and text, for ip4, ip6, tcp, udp, dns, dns4, dns6, dnsaddr, p2p,
// p2p-circuit, quic-v1, ws, wss, tls, noise, webtransport, certhash, webrtc-direct
// (and the few others libp2p peers commonly send: quic, http, https, sni, ipcidr, ip6zone,
// webrtc, unix, sctp, dccp, utp, udt). Text input also takes /ipfs/ for /p2p/ and peer IDs as
// CIDs; text output writes /p2p/ with base58 and certhash as base64url multibase.
// Bounds: 1024 bytes, 16384 characters of text, 255-byte names, 512-byte unix paths.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/libp2p/multiformats/peer_id.h"
#include "pkg/util/bytes.h"
#include "pkg/util/error.h"

namespace qov::libp2p {

namespace multiaddr_code {
inline constexpr uint64_t kIp4 = 4, kTcp = 6, kDns = 53, kDns4 = 54, kDns6 = 55, kDnsaddr = 56,
                          kUdp = 273, kIp6 = 41, kP2p = 421, kP2pCircuit = 290, kQuicV1 = 461,
                          kWs = 477, kWss = 478, kTls = 448, kNoise = 454, kWebtransport = 465,
                          kCerthash = 466, kWebrtcDirect = 280, kIp6zone = 42, kIpcidr = 43,
                          kSctp = 132, kDccp = 33, kWebrtc = 281, kUnix = 400, kHttps = 443,
                          kSni = 449, kQuic = 460, kHttp = 480;
}

struct MultiaddrComponent {
  uint64_t code = 0;
  std::string name;               // "ip4", "tcp", ...
  Bytes value;                    // binary value (empty for protocols without one)
  std::string ValueText() const;  // "127.0.0.1", "4001", peer ID base58, "/tmp/sock", ...
};

class Multiaddr {
 public:
  Multiaddr() = default;
  // Errors name the problem, e.g. "unknown protocol: foo", "invalid ip4 address: 1.2.3".
  // Trailing slashes are ignored; "" and "/" are refused. Binary input must not be empty and a
  // unix path must be its last component (the text form could not say otherwise).
  static Result<Multiaddr> FromString(std::string_view text);
  static Result<Multiaddr> FromBytes(BytesView bytes);

  std::string ToString() const;
  const Bytes& bytes() const { return bytes_; }
  bool empty() const { return bytes_.empty(); }
  std::vector<MultiaddrComponent> Components() const;

  Multiaddr Encapsulate(const Multiaddr& inner) const;
  // Everything before the last component with that code (this whole address when absent).
  Multiaddr DecapsulateCode(uint64_t code) const;
  // The value of the first component with this code, if any.
  std::optional<MultiaddrComponent> First(uint64_t code) const;
  // The peer ID of a trailing /p2p/ component, if any.
  std::optional<PeerId> TrailingPeerId() const;

  auto operator<=>(const Multiaddr&) const = default;
  bool operator==(const Multiaddr&) const = default;

 private:
  Bytes bytes_;
};

// A peer with its addresses (bootstrap peers, cached peers, connection requests).
struct PeerAddrInfo {
  PeerId id;
  std::vector<Multiaddr> addrs;
};

// Splits "<addr>/p2p/<id>" into a peer address record. Errors: "no peer ID in multiaddr" when
// there is no trailing /p2p/ component.
Result<PeerAddrInfo> AddrInfoFromMultiaddr(const Multiaddr& addr);

}  // namespace qov::libp2p
