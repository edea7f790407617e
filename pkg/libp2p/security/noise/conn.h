// The secured connection after a Noise handshake. Every message on the wire is a frame: a
// 2-byte big-endian length and a ChaCha20-Poly1305 ciphertext of at most 65535 bytes (up to
// 65519 bytes of plaintext and the 16-byte tag).
//
// Runs on the network thread. One ReadSome and one Write may be outstanding at the same time
// (a reader task and a writer task); the Conn must be owned by a shared_ptr. Memory per
// connection: a 2 KiB read buffer of its own; a frame that does not fit is read into a 128 KiB
// buffer lent by the thread's pool until the bytes read are used up, and each Write borrows
// one for the frames it encrypts. An idle connection holds no big buffer.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/libp2p/core/connection.h"
#include "pkg/libp2p/io/buffer_pool.h"
#include "pkg/libp2p/security/noise/handshake.h"

namespace qov::libp2p::noise {

inline constexpr size_t kMaxPlaintext = kMaxMessageLen - kTagLen;  // 65519
inline constexpr size_t kFrameHeaderLen = 2;

class Conn final : public SecureConn, public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<RawConn> raw, PeerId local, HandshakeResult handshake);

  // Serves decrypted bytes, reading and decrypting one frame when none are buffered. A frame
  // that fails to authenticate, or is shorter than its tag, fails this and every later read
  // with kProtocol and closes the connection. End of stream between frames is kEof.
  Task<size_t> ReadSome(std::span<uint8_t> buf) override;
  // Splits data into frames, several per write on the raw connection. Fails with kLimit once
  // the send counter is exhausted (and closes the connection rather than reuse a nonce).
  Task<void> Write(BytesView data) override;
  // The same for the concatenation of parts, encrypted straight from them (no joining copy),
  // all before the first write on the raw connection.
  Task<void> WriteV(std::span<const BytesView> parts) override;
  Task<void> CloseWrite() override { return raw_->CloseWrite(); }
  void Close() override { raw_->Close(); }

  Multiaddr LocalAddr() const override { return raw_->LocalAddr(); }
  Multiaddr RemoteAddr() const override { return raw_->RemoteAddr(); }
  const PeerId& LocalPeer() const override { return local_; }
  const PeerId& RemotePeer() const override { return remote_peer_; }
  const crypto::PublicKey& RemotePublicKey() const override { return remote_key_; }
  std::string EarlyMuxer() const override { return early_muxer_; }

 private:
  // Reads and decrypts one frame: into buf when its plaintext fits (returns its size), else
  // into plain_ (returns 0).
  Task<size_t> readFrame(std::span<uint8_t> buf);
  Task<void> fill(size_t need);  // until `need` bytes follow in_begin_
  // Bytes on the wire for this much plaintext.
  static size_t SealedSize(size_t plaintext);
  // Encrypts the concatenation of parts into frames in out (at least SealedSize long);
  // returns the bytes used. A failure is recorded as the write error and closes.
  Result<size_t> seal(std::span<const BytesView> parts, std::span<uint8_t> out);
  static io::PooledBuffer takeOut(size_t sealed);
  Error fail(Error err);  // records a fatal read error and closes

  std::shared_ptr<RawConn> raw_;
  PeerId local_;
  PeerId remote_peer_;
  crypto::PublicKey remote_key_;
  std::string early_muxer_;
  CipherState send_;
  CipherState recv_;

  // Raw bytes read: [in_begin_, in_end_) of in_ not parsed yet. in_ is small_, or big_ while a
  // frame larger than small_ is being read or bytes read into big_ are left.
  std::array<uint8_t, 2048> small_;
  io::PooledBuffer big_;
  std::span<uint8_t> in_;
  size_t in_begin_ = 0;
  size_t in_end_ = 0;
  std::span<uint8_t> plain_;  // decrypted bytes of the current frame not yet served
  std::optional<Error> read_err_;

  std::vector<BytesView> frame_parts_;  // the pieces of the frame being sealed
  std::optional<Error> write_err_;
};

}  // namespace qov::libp2p::noise
