// Connections at each layer: a raw transport connection, and a secured connection that knows
// which peer its handshake authenticated.
#pragma once

#include <memory>
#include <optional>

#include "pkg/libp2p/core/byte_stream.h"
#include "pkg/libp2p/crypto/keys.h"
#include "pkg/libp2p/multiformats/multiaddr.h"
#include "pkg/libp2p/multiformats/peer_id.h"

namespace qov::libp2p {

// A transport connection (TCP socket): bytes plus its two addresses.
class RawConn : public ByteStream {
 public:
  virtual Multiaddr LocalAddr() const = 0;
  virtual Multiaddr RemoteAddr() const = 0;
  // True for a connection under someone else's limits (a relayed circuit); the connection
  // built on it is marked limited.
  virtual bool Limited() const { return false; }
  // The peer the transport was told is at the other end (a relay names a circuit's
  // initiator); the swarm refuses a connection whose handshake proves another peer.
  virtual std::optional<PeerId> NamedPeer() const { return std::nullopt; }
};

// A connection after the security handshake.
class SecureConn : public RawConn {
 public:
  virtual const PeerId& LocalPeer() const = 0;
  virtual const PeerId& RemotePeer() const = 0;
  virtual const crypto::PublicKey& RemotePublicKey() const = 0;
  // The muxer the handshake already agreed on (Noise extensions, TLS ALPN), or "" when the
  // upgrader must negotiate one with multistream-select.
  virtual std::string EarlyMuxer() const { return ""; }
};

}  // namespace qov::libp2p
