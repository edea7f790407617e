// A protocol stream as the host hands it to handlers and callers: a muxed stream that knows
// its protocol and the connection it runs on.
#pragma once

#include <memory>
#include <string>

#include "pkg/libp2p/core/muxer.h"
#include "pkg/libp2p/multiformats/multiaddr.h"
#include "pkg/libp2p/multiformats/peer_id.h"

namespace qov::libp2p {

// What a stream knows of its connection; valid for the stream's life.
struct ConnInfo {
  uint64_t id = 0;  // unique per host
  PeerId local_peer;
  PeerId remote_peer;
  Multiaddr local_addr;
  Multiaddr remote_addr;
  bool outbound = false;  // we dialed
  std::string security;   // "/noise", "/tls/1.0.0"
  std::string muxer;      // "/yamux/1.0.0"
  // A relayed circuit under the relay's duration and data limits: streams run on it only for
  // protocols that accept such a connection (identify, ping, hole punching, opt-ins).
  bool limited = false;
};

class Stream : public ByteStream {
 public:
  // Aborts both directions and tells the peer.
  virtual void Reset() = 0;
  virtual const std::string& Protocol() const = 0;
  virtual const ConnInfo& Conn() const = 0;
};

}  // namespace qov::libp2p
