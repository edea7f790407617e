/*
 * Presents a Session as a SecureConn by passing reads, writes and half-closes on to it.
 */
#include "pkg/libp2p/security/tls/conn.h"

#include <openssl/ssl.h>

namespace qov::libp2p::tls {

// remote_peer_ is declared before remote_key_, so it is derived before the remote_key argument is
// moved away.
Conn::Conn(std::unique_ptr<Session> session, PeerId local, crypto::PublicKey remote_key,
           std::string early_muxer)
    : session_(std::move(session)),
      local_(std::move(local)),
      remote_peer_(PeerId::FromPublicKey(remote_key)),
      remote_key_(std::move(remote_key)),
      early_muxer_(std::move(early_muxer)) {}

Task<size_t> Conn::ReadSome(std::span<uint8_t> buf) {
  // Keeps the Conn, and so the session, alive in the coroutine frame until the read ends.
  auto self = shared_from_this();
  co_return co_await session_->ReadSome(buf);
}

Task<void> Conn::Write(BytesView data) {
  auto self = shared_from_this();
  co_return co_await session_->Write(data);
}

Task<void> Conn::CloseWrite() {
  auto self = shared_from_this();
  co_return co_await session_->CloseWrite();
}

std::string Conn::Cipher() const {
  const char* name = SSL_get_cipher_name(session_->ssl());
  return name == nullptr ? "" : name;
}

}  // namespace qov::libp2p::tls
