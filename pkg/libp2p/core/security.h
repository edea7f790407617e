// A secure channel (Noise, TLS): turns a raw connection into an authenticated SecureConn.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "pkg/libp2p/core/connection.h"

namespace qov::libp2p {

class SecurityTransport {
 public:
  virtual ~SecurityTransport() = default;
  // The multistream protocol ID ("/noise", "/tls/1.0.0").
  virtual std::string ID() const = 0;
  // Listener side. Fails with one error naming the problem; the caller closes the conn.
  virtual Task<std::shared_ptr<SecureConn>> SecureInbound(std::shared_ptr<RawConn> conn) = 0;
  // Dialer side; fails with kPeerIDMismatch when the remote is not `expected`.
  virtual Task<std::shared_ptr<SecureConn>> SecureOutbound(std::shared_ptr<RawConn> conn,
                                                           PeerId expected) = 0;
};

}  // namespace qov::libp2p
