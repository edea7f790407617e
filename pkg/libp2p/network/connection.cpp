/*
 * Builds a connection's ConnInfo once, from the secured connection and the values the caller
 * passes.
 */
#include "pkg/libp2p/network/connection.h"

namespace qov::libp2p::network {

Connection::Connection(uint64_t id, std::shared_ptr<SecureConn> secure,
                       std::shared_ptr<MuxedConn> muxed, bool outbound, std::string security,
                       std::string muxer)
    : secure_(std::move(secure)), muxed_(std::move(muxed)), opened_(Clock::now()) {
  info_.id = id;
  // Read through secure_, since the initializer list has moved from the parameter secure and left
  // it null.
  info_.local_peer = secure_->LocalPeer();
  info_.remote_peer = secure_->RemotePeer();
  info_.local_addr = secure_->LocalAddr();
  info_.remote_addr = secure_->RemoteAddr();
  info_.outbound = outbound;
  info_.security = std::move(security);
  info_.muxer = std::move(muxer);
}

}  // namespace qov::libp2p::network
