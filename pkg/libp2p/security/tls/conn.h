// The secured connection after a libp2p TLS handshake: a Session (TLS 1.3 records over the raw
// connection) plus what the handshake proved about the peer.
//
// Runs on the network thread. One ReadSome and one Write may be outstanding at the same time;
// the Conn must be owned by a shared_ptr.
#pragma once

#include <memory>
#include <string>

#include "pkg/libp2p/core/connection.h"
#include "pkg/libp2p/security/tls/session.h"

namespace qov::libp2p::tls {

class Conn final : public SecureConn, public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::unique_ptr<Session> session, PeerId local, crypto::PublicKey remote_key,
       std::string early_muxer);

  // See Session for the errors.
  Task<size_t> ReadSome(std::span<uint8_t> buf) override;
  Task<void> Write(BytesView data) override;
  // TLS 1.3 half-close: close_notify, then the raw connection's write side is closed. Reading
  // goes on until the peer's close_notify.
  Task<void> CloseWrite() override;
  void Close() override { session_->Close(); }

  Multiaddr LocalAddr() const override { return session_->raw().LocalAddr(); }
  Multiaddr RemoteAddr() const override { return session_->raw().RemoteAddr(); }
  const PeerId& LocalPeer() const override { return local_; }
  const PeerId& RemotePeer() const override { return remote_peer_; }
  const crypto::PublicKey& RemotePublicKey() const override { return remote_key_; }
  // The muxer chosen through ALPN, or "" when the peer chose "libp2p" (no early muxer).
  std::string EarlyMuxer() const override { return early_muxer_; }

  // The negotiated TLS cipher suite, e.g. "TLS_AES_256_GCM_SHA384".
  std::string Cipher() const;

 private:
  std::unique_ptr<Session> session_;
  PeerId local_;
  PeerId remote_peer_;
  crypto::PublicKey remote_key_;
  std::string early_muxer_;
};

}  // namespace qov::libp2p::tls
