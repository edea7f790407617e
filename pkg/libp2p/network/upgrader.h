// The upgrader: turns a raw transport connection into a secured, multiplexed one. It
// negotiates the security channel with multistream-select (ours in preference order when
// dialing), runs its handshake, then agrees on the stream muxer: taken from the handshake
// when it carried one (Noise extensions, TLS ALPN), negotiated otherwise.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "pkg/libp2p/core/muxer.h"
#include "pkg/libp2p/core/security.h"

namespace qov::libp2p::network {

struct Upgraded {
  std::shared_ptr<SecureConn> secure;
  std::shared_ptr<MuxedConn> muxed;  // started
  std::string security_id;
  std::string muxer_id;
};

class Upgrader {
 public:
  Upgrader(std::vector<std::shared_ptr<SecurityTransport>> security,
           std::vector<std::shared_ptr<Muxer>> muxers,
           std::chrono::milliseconds timeout = std::chrono::seconds(15));

  // Runs on the caller's executor. `initiator` is our role in every step (multistream-select,
  // the security handshake, the muxer): the side that dialed for an ordinary connection, and
  // for a TCP simultaneous open (both sides dialed) the role the hole punching exchange gave
  // us. When `expected` is set the remote must prove to be that peer, in either role. On
  // failure the raw connection is closed; errors read "security negotiation: ...", "security
  // handshake: ...", "muxer negotiation: ...", or "upgrade timed out". A connection to the
  // wrong peer fails with kPeerIDMismatch.
  Task<Upgraded> Upgrade(std::shared_ptr<RawConn> raw, bool initiator,
                         std::optional<PeerId> expected);

  std::vector<std::string> SecurityIDs() const;
  std::vector<std::string> MuxerIDs() const;

 private:
  Task<Upgraded> upgrade(std::shared_ptr<RawConn> raw, bool initiator,
                         std::optional<PeerId> expected);

  std::vector<std::shared_ptr<SecurityTransport>> security_;
  std::vector<std::shared_ptr<Muxer>> muxers_;
  std::chrono::milliseconds timeout_;
};

}  // namespace qov::libp2p::network
