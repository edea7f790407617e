/*
 * Runs TLS without a socket: OpenSSL sees a custom BIO, and coroutines carry the bytes between its
 * buffers and the raw connection. Incoming data goes from fill through in_ to SSL_read_ex in
 * decrypt; outgoing records land in out_ and leave through flush. Handshake has to finish before
 * ReadSome, Write or CloseWrite is used. Reading and writing share the SSL object and out_ but
 * keep separate lasting errors, so a failed read is repeated to later reads and a failed write to
 * later writes.
 */
#include "pkg/libp2p/security/tls/session.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "pkg/util/copy_bytes.h"

namespace qov::libp2p::tls {

// The BIO under the SSL object: reads take from Session::in_, writes append to Session::out_.
// An empty read buffer asks OpenSSL to retry (SSL_ERROR_WANT_READ); writes never block.
struct BufferBIO {
  static Session* session(BIO* b) { return static_cast<Session*>(BIO_get_data(b)); }

  static int read(BIO* b, char* out, int len) {
    BIO_clear_retry_flags(b);
    Session* s = session(b);
    size_t avail = s->in_end_ - s->in_begin_;
    if (avail == 0) {
      BIO_set_retry_read(b);
      return -1;
    }
    size_t n = std::min(avail, static_cast<size_t>(std::max(len, 0)));
    CopyBytes(out, s->in_.data() + s->in_begin_, n);
    s->in_begin_ += n;
    return static_cast<int>(n);
  }

  static int write(BIO* b, const char* data, int len) {
    BIO_clear_retry_flags(b);
    if (len <= 0) return 0;
    Bytes& out = session(b)->out_;
    out.insert(out.end(), data, data + len);
    return len;
  }

  static long ctrl(BIO* b, int cmd, long, void*) {
    Session* s = session(b);
    switch (cmd) {
      case BIO_CTRL_FLUSH:
        // OpenSSL flushes at the end of a handshake flight and does not go on unless this reports
        // success; nothing is sent here.
        return 1;
      case BIO_CTRL_PENDING:
        return static_cast<long>(s->in_end_ - s->in_begin_);
      case BIO_CTRL_WPENDING:
        return static_cast<long>(s->out_.size());
      default:
        return 0;
    }
  }

  static int create(BIO* b) {
    // BIO_read and BIO_write refuse a BIO that is not marked initialised.
    BIO_set_init(b, 1);
    return 1;
  }

  static const BIO_METHOD* method() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* meth = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qov tls buffer");
      BIO_meth_set_read(meth, read);
      BIO_meth_set_write(meth, write);
      BIO_meth_set_ctrl(meth, ctrl);
      BIO_meth_set_create(meth, create);
      return meth;
    }();
    return m;
  }
};

Session::Session(std::shared_ptr<RawConn> raw, SSLPtr ssl)
    : raw_(std::move(raw)), ssl_(std::move(ssl)) {
  BIO* bio = BIO_new(BufferBIO::method());
  if (bio == nullptr) throw std::bad_alloc();
  // The BIO keeps a bare pointer to this Session, so the object must stay at its address; the
  // deleted copy operations rule out moves as well.
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_.get(), bio, bio);  // one reference, owned by the SSL object from here on
}

Task<void> Session::flush() {
  while (!out_.empty()) {
    std::swap(out_, sending_);  // a concurrent SSL_read may append to out_ meanwhile
    auto w = co_await raw_->Write(sending_);
    sending_.clear();
    if (!w) {
      write_err_ = w.error();
      co_return w.error();
    }
  }
  co_return Ok();
}

// Follows record boundaries in the still encrypted stream so that fill can choose its buffer. The
// state survives between calls, as a header or body may be split over reads. For a header ending
// in 0x40 0x11 the length is 0x4011 = 16401; if 2043 body bytes arrive with it, record_left_
// becomes 14358, more than small_ holds, and the next fill reads into big_.
void Session::trackRecords(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    if (record_left_ > 0) {
      size_t k = std::min(record_left_, bytes.size());
      record_left_ -= k;
      bytes = bytes.subspan(k);
      continue;
    }
    header_[header_seen_++] = bytes[0];
    bytes = bytes.subspan(1);
    if (header_seen_ == header_.size()) {
      record_left_ = (size_t{header_[3]} << 8) | header_[4];
      header_seen_ = 0;
    }
  }
}

Task<size_t> Session::fill() {
  in_begin_ = in_end_ = 0;  // OpenSSL asks for more only once it has taken everything
  // Between records the connection may stay idle for long: it waits with the small buffer and
  // gives the big one back. Inside a record larger than that, the big one takes the rest (and
  // what follows) in few reads.
  if (record_left_ <= small_.size()) {
    big_.Release();
    in_ = small_;
  } else {
    if (big_.empty()) big_ = io::PooledBuffer::Take(kReadBufferLen);
    in_ = big_.span();
  }
  QOV_CO_TRY(size_t n, co_await raw_->ReadSome(in_));
  in_end_ = n;
  trackRecords(in_.first(n));
  co_return n;
}

Error Session::failRead(Error err) {
  read_err_ = err;
  raw_->Close();
  return err;
}

Task<void> Session::Handshake() {
  size_t input = 0;
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_.get());
    // Status and error text are taken before flush can suspend, since SSL_get_error consults the
    // thread's error queue, which other connections on the thread share.
    int status = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), r);
    std::optional<Error> failed;
    if (status != SSL_ERROR_NONE && status != SSL_ERROR_WANT_READ) {
      failed = Error(TakeOpenSSLError("handshake failed"), ErrorKind::kProtocol);
    }
    auto w = co_await flush();  // the alert too, when the handshake failed
    if (failed) co_return *failed;
    if (!w) co_return wrap("write", w.error());
    if (status == SSL_ERROR_NONE) co_return Ok();

    auto n = co_await fill();
    if (!n) co_return wrap("read", n.error());
    input += n.value();
    if (input > kMaxHandshakeInput) {
      co_return Error("peer sent more than 256 KiB during the handshake", ErrorKind::kLimit);
    }
  }
}

size_t Session::decrypt(std::span<uint8_t> buf) {
  size_t total = 0;
  while (total < buf.size() && !read_err_) {
    size_t n = 0;
    // A stale entry in the thread's queue could make SSL_get_error report a failure instead of
    // SSL_ERROR_WANT_READ.
    ERR_clear_error();
    int r = SSL_read_ex(ssl_.get(), buf.data() + total,
                        std::min<size_t>(buf.size() - total, INT_MAX), &n);
    // Reading can make OpenSSL answer (a KeyUpdate); the answer goes out with the next write.
    if (out_.size() > kMaxUnsentAnswers) {
      failRead(Error("peer asked for too many key updates", ErrorKind::kLimit));
      break;
    }
    if (r == 1) {
      total += n;
      continue;
    }
    int status = SSL_get_error(ssl_.get(), r);
    if (status == SSL_ERROR_WANT_READ) break;
    if (status == SSL_ERROR_ZERO_RETURN) {  // close_notify
      // The peer has ended only its own direction, so the raw connection stays open and Write can
      // go on.
      read_err_ = EofError();
    } else {
      failRead(Error(TakeOpenSSLError("read failed"), ErrorKind::kProtocol));
    }
  }
  return total;
}

Task<size_t> Session::ReadSome(std::span<uint8_t> buf) {
  if (buf.empty()) co_return 0;
  for (;;) {
    if (closed_) co_return ClosedError();
    size_t n = decrypt(buf);
    if (n > 0) co_return n;  // an error after it waits for the next read
    if (read_err_) co_return *read_err_;
    auto got = co_await fill();
    if (!got) {
      // Bytes that OpenSSL holds but could not turn into data are the start of an unfinished
      // record, so the stream was cut. Without them the end falls between records and is passed on
      // as kEof.
      if (is(got.error(), ErrorKind::kEof) && SSL_has_pending(ssl_.get())) {
        co_return failRead(Error("connection ended inside a record", ErrorKind::kProtocol));
      }
      if (!closed_) read_err_ = got.error();
      co_return got.error();
    }
  }
}

Task<void> Session::Write(BytesView data) {
  while (!data.empty()) {
    if (closed_) co_return ClosedError();
    if (write_err_) co_return *write_err_;
    size_t batch = std::min(data.size(), kWriteBatch);
    size_t written = 0;
    ERR_clear_error();
    if (SSL_write_ex(ssl_.get(), data.data(), batch, &written) != 1) {
      write_err_ = Error(TakeOpenSSLError("write failed"), ErrorKind::kProtocol);
      co_return *write_err_;
    }
    data = data.subspan(written);
    QOV_CO_TRY(co_await flush());
  }
  co_return Ok();
}

Task<void> Session::CloseWrite() {
  if (closed_) co_return ClosedError();
  if (write_err_) co_return *write_err_;
  // A second SSL_shutdown would try to read the peer's close_notify, so the flag keeps a repeated
  // CloseWrite from calling it again. The call returns 0 when ours is written and the peer's has
  // not arrived, hence only a negative result is an error.
  if (!close_notify_sent_) {
    ERR_clear_error();
    if (SSL_shutdown(ssl_.get()) < 0) {
      write_err_ = Error(TakeOpenSSLError("close_notify failed"), ErrorKind::kProtocol);
      co_return *write_err_;
    }
    close_notify_sent_ = true;
  }
  // close_notify must leave before the write side shuts, or the peer sees a cut stream.
  QOV_CO_TRY(co_await flush());
  co_return co_await raw_->CloseWrite();
}

void Session::Close() {
  if (closed_) return;
  closed_ = true;
  raw_->Close();
}

}  // namespace qov::libp2p::tls
