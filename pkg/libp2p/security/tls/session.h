// An OpenSSL TLS connection driven over a RawConn without sockets: OpenSSL reads and writes
// through a BIO over this object's own two buffers, and coroutines move bytes between those
// buffers and the raw connection.
//
// Runs on the raw connection's executor (the network thread). One ReadSome and one Write (or
// CloseWrite) may be outstanding at the same time. Memory: a 64 KiB read buffer, OpenSSL's
// record buffers, and two write buffers each holding the records of at most one 256 KiB write
// batch.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include "pkg/libp2p/core/connection.h"
#include "pkg/libp2p/io/buffer_pool.h"
#include "pkg/libp2p/security/tls/openssl.h"

namespace qov::libp2p::tls {

inline constexpr size_t kReadBufferLen = 64 * 1024;
inline constexpr size_t kWriteBatch = 256 * 1024;
// What reading may make OpenSSL send back (KeyUpdate answers) waits for the next write, up to
// this many bytes; a peer asking for more fails the read.
inline constexpr size_t kMaxUnsentAnswers = 16 * 1024;
// Bytes read from the raw connection before the handshake must be done.
inline constexpr size_t kMaxHandshakeInput = 256 * 1024;

class Session {
 public:
  // Takes ssl, configured for its role (connect or accept state), and attaches the buffers.
  Session(std::shared_ptr<RawConn> raw, SSLPtr ssl);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  SSL* ssl() const { return ssl_.get(); }
  RawConn& raw() const { return *raw_; }

  // Runs the handshake to its end, sending everything OpenSSL writes, including the alert that
  // tells the peer why a failed handshake failed. Errors: OpenSSL's reason (kProtocol); the
  // raw connection's error, e.g. kEof when it ends first; kLimit past kMaxHandshakeInput.
  Task<void> Handshake();

  // Decrypted bytes: as many records as are buffered, waiting for one only when none is.
  // kEof after the peer's close_notify, or when the connection ends between
  // records; kProtocol (and the connection closed) when it ends inside a record or a record
  // fails; kClosed after Close.
  Task<size_t> ReadSome(std::span<uint8_t> buf);
  // Encrypts up to kWriteBatch bytes at a time and sends each batch's records in one write.
  Task<void> Write(BytesView data);
  // Sends close_notify, then half-closes the raw connection: the peer reads end of stream and
  // may go on writing; this side may go on reading.
  Task<void> CloseWrite();
  // Closes the raw connection; idempotent. Sends no close_notify (that would need a write).
  void Close();

 private:
  friend struct BufferBIO;

  Task<void> flush();   // sends out_, and whatever lands in it meanwhile
  Task<size_t> fill();  // one raw read into the (drained) read buffer
  // Decrypts into buf as many records as are buffered; on the end of the stream or a failure
  // sets read_err_ (after the bytes it returns).
  size_t decrypt(std::span<uint8_t> buf);
  Error failRead(Error err);  // a fatal read error: kept for later reads; closes the conn

  std::shared_ptr<RawConn> raw_;
  SSLPtr ssl_;

  // Raw bytes read: [in_begin_, in_end_) of in_ not yet taken by OpenSSL. in_ is small_ while
  // the stream is between records (an idle connection waits there), big_ inside a record.
  std::span<uint8_t> in_;
  size_t in_begin_ = 0;
  size_t in_end_ = 0;
  std::array<uint8_t, 2048> small_;
  io::PooledBuffer big_;
  // Where the raw stream is among TLS records: bytes of the current record still to come, and
  // how much of the next record's 5-byte header has been seen.
  size_t record_left_ = 0;
  size_t header_seen_ = 0;
  std::array<uint8_t, 5> header_;
  void trackRecords(std::span<const uint8_t> bytes);
  Bytes out_;      // records OpenSSL wrote that are not sent yet
  Bytes sending_;  // records being written on the raw connection

  bool closed_ = false;
  bool close_notify_sent_ = false;
  std::optional<Error> read_err_;
  std::optional<Error> write_err_;
};

}  // namespace qov::libp2p::tls
