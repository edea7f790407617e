// A transport (TCP): dials and listens on multiaddrs, yielding raw connections.
#pragma once

#include <memory>

#include "pkg/libp2p/core/connection.h"

namespace qov::libp2p {

class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for the next inbound connection; fails with kClosed after Close().
  virtual Task<std::shared_ptr<RawConn>> Accept() = 0;
  // The bound address (with the real port when listening on port 0).
  virtual Multiaddr Addr() const = 0;
  virtual void Close() = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual bool CanDial(const Multiaddr& addr) const = 0;
  virtual Task<std::shared_ptr<RawConn>> Dial(const Multiaddr& addr) = 0;
  // Dials addr from the local port this transport listens on, so that the connection can meet
  // one the peer opens towards us at the same moment (TCP simultaneous open, hole punching).
  // Transports without such a port fail with kNotSupported.
  virtual Task<std::shared_ptr<RawConn>> DialFromListenPort(const Multiaddr& addr) {
    co_return Error("can't dial " + addr.ToString() + " from a listening port",
                    ErrorKind::kNotSupported);
  }
  // Dials addr from a port of the system's choosing, whatever the transport's configuration,
  // leaving the listening port's pairs free for a hole punch towards the same peer.
  virtual Task<std::shared_ptr<RawConn>> DialFromFreshPort(const Multiaddr& addr) {
    return Dial(addr);
  }
  virtual Result<std::unique_ptr<Listener>> Listen(const Multiaddr& addr) = 0;
};

}  // namespace qov::libp2p
