// A live connection to a peer: the secured connection, its stream muxer and what streams need
// to know of it. Owned by the swarm; streams keep it alive while they run.
#pragma once

#include <chrono>
#include <memory>

#include "pkg/libp2p/core/connection.h"
#include "pkg/libp2p/core/muxer.h"
#include "pkg/libp2p/core/stream.h"

namespace qov::libp2p::network {

class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  Connection(uint64_t id, std::shared_ptr<SecureConn> secure, std::shared_ptr<MuxedConn> muxed,
             bool outbound, std::string security = "", std::string muxer = "");

  const ConnInfo& Info() const { return info_; }
  const PeerId& RemotePeer() const { return info_.remote_peer; }
  const crypto::PublicKey& RemotePublicKey() const { return secure_->RemotePublicKey(); }
  Clock::time_point Opened() const { return opened_; }

  // The peer learns of the stream with the first negotiation message (see OpenStreamDeferred).
  Task<std::shared_ptr<MuxedStream>> OpenStream() { return muxed_->OpenStreamDeferred(); }
  Task<std::shared_ptr<MuxedStream>> AcceptStream() { return muxed_->AcceptStream(); }
  void Close() { muxed_->Close(); }
  bool IsClosed() const { return muxed_->IsClosed(); }
  bool IsLimited() const { return info_.limited; }
  void MarkLimited() { info_.limited = true; }

  // Protected connections are never trimmed by the connection manager.
  bool IsProtected() const { return protected_; }
  void SetProtected(bool p) { protected_ = p; }

 private:
  ConnInfo info_;
  std::shared_ptr<SecureConn> secure_;
  std::shared_ptr<MuxedConn> muxed_;
  Clock::time_point opened_;
  bool protected_ = false;
};

}  // namespace qov::libp2p::network
