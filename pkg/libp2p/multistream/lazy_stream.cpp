// The lazy forms of multistream-select. The dialer's header and proposal go out with its first
// write and the answer is checked by its first read, saving the round trip of waiting for the
// echo. The listener's answer goes out with its first write, saving a message of its own.
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/libp2p/multistream/multistream.h"
#include "pkg/util/gofmt.h"

namespace qov::libp2p::multistream {

namespace {

// prefix: what goes out before the first data (the dialer's header and proposal, or the
// listener's answer). protocol: the dialer's proposal, whose echo the first read checks; empty
// for a listener.
template <class Base>
class LazyStream : public Base {
 public:
  LazyStream(std::shared_ptr<Base> inner, Bytes prefix, std::string protocol)
      : inner_(std::move(inner)), prefix_(std::move(prefix)), protocol_(std::move(protocol)) {}

  // Listener: the answer leaves on its own once the code now running on ex yields without
  // having used the stream, so that a handler busy with other things keeps no dialer waiting.
  static void SendWhenIdle(std::shared_ptr<LazyStream> self, asio::any_io_executor ex) {
    asio::post(ex, [self, ex] {
      if (self->handshake_ == Handshake::kPending && !self->closed_) {
        asio::co_spawn(ex, SendAlone(self), asio::detached);
      }
    });
  }

  Task<size_t> ReadSome(std::span<uint8_t> buf) override {
    if (protocol_.empty()) {
      // Listener: a dialer may wait for the echo before sending more, so a read that would
      // wait sends it first. A read never waits for a write already under way: that one may
      // itself wait for the peer to read what it sends us.
      if (handshake_ == Handshake::kPending && inner_->Buffered() == 0) {
        QOV_CO_TRY(co_await sendHandshake({}));
      }
      co_return co_await inner_->ReadSome(buf);
    }
    if (!answer_checked_) {
      answer_checked_ = true;
      // Stays the answer when this read is abandoned halfway through the echo.
      answer_ = Error("lazy negotiation interrupted", ErrorKind::kProtocol);
      if (handshake_ == Handshake::kPending) {
        // Nothing was written yet: the peer will not answer before it sees the proposal.
        auto sent = co_await sendHandshake({});
        if (!sent) {
          answer_ = sent.error();
          co_return sent.error();
        }
      }
      answer_ = co_await readAnswer();
    }
    if (!answer_) co_return answer_.error();
    co_return co_await inner_->ReadSome(buf);
  }

  Task<void> Write(BytesView data) override {
    if (handshake_ == Handshake::kPending) co_return co_await sendHandshake(data);
    if (handshake_ == Handshake::kSending) {
      if (auto r = co_await waitHandshakeSent(); !r) co_return r.error();
    }
    co_return co_await inner_->Write(data);
  }

  Task<void> CloseWrite() override {
    if (handshake_ == Handshake::kPending) {
      if (auto r = co_await sendHandshake({}); !r) co_return r.error();
    } else if (handshake_ == Handshake::kSending) {
      if (auto r = co_await waitHandshakeSent(); !r) co_return r.error();
    }
    co_return co_await inner_->CloseWrite();
  }

  Task<void> WriteAndClose(BytesView data) override {
    if (handshake_ == Handshake::kPending) {
      co_return co_await sendHandshake(data, /*then_close=*/true);
    }
    if (handshake_ == Handshake::kSending) {
      if (auto r = co_await waitHandshakeSent(); !r) co_return r.error();
    }
    co_return co_await inner_->WriteAndClose(data);
  }

  // A dialer cannot tell before its answer is read (the echo is still in the inner stream); a
  // listener's inner stream holds only the dialer's data.
  size_t Buffered() const override {
    return protocol_.empty() || answer_checked_ ? inner_->Buffered() : 0;
  }

  void Close() override {
    closed_ = true;
    inner_->Close();
    if (sent_signal_) sent_signal_->cancel();
  }

 protected:
  std::shared_ptr<Base> inner_;

 private:
  enum class Handshake { kPending, kSending, kSent };

  static asio::awaitable<void> SendAlone(std::shared_ptr<LazyStream> self) {
    if (self->handshake_ == Handshake::kPending && !self->closed_) {
      (void)co_await self->sendHandshake({});
    }
  }

  // The prefix and the first data in one write.
  Task<void> sendHandshake(BytesView data, bool then_close = false) {
    handshake_ = Handshake::kSending;
    Bytes out;
    out.reserve(prefix_.size() + data.size());
    out.insert(out.end(), prefix_.begin(), prefix_.end());
    out.insert(out.end(), data.begin(), data.end());
    Result<void> r = Ok();
    if (then_close) {
      r = co_await inner_->WriteAndClose(out);
    } else {
      r = co_await inner_->Write(out);
    }
    handshake_ = Handshake::kSent;
    send_result_ = r;
    if (sent_signal_) sent_signal_->cancel();
    co_return r;
  }

  // A read that flushed the handshake may still be writing it when the first Write comes.
  Task<void> waitHandshakeSent() {
    if (!sent_signal_) sent_signal_.emplace(co_await asio::this_coro::executor);
    while (handshake_ == Handshake::kSending) {
      if (closed_) co_return ClosedError();
      sent_signal_->expires_at(asio::steady_timer::time_point::max());
      co_await sent_signal_->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return send_result_;
  }

  Task<void> readAnswer() {
    auto header_read = co_await ReadMessage(*inner_);
    if (!header_read) co_return header_read.error();
    const std::string& header = header_read.value();
    if (header != kProtocolID) {
      co_return Error("received mismatch in protocol id: expected " + Quote(kProtocolID) +
                          ", got " + Quote(CutBytes(header, 64)),
                      ErrorKind::kProtocol);
    }
    auto answer_read = co_await ReadMessage(*inner_);
    if (!answer_read) co_return answer_read.error();
    const std::string& answer = answer_read.value();
    if (answer == kNotAvailable) co_return NotSupportedError({protocol_});
    if (answer != protocol_) {
      co_return Error("protocol mismatch in lazy handshake: expected " + Quote(protocol_) +
                          ", got " + Quote(CutBytes(answer, 64)),
                      ErrorKind::kProtocol);
    }
    co_return Ok();
  }

  Bytes prefix_;
  std::string protocol_;
  Handshake handshake_ = Handshake::kPending;
  Result<void> send_result_ = Ok();
  std::optional<asio::steady_timer> sent_signal_;
  bool closed_ = false;
  bool answer_checked_ = false;
  Result<void> answer_ = Ok();
};

class LazyMuxedStream final : public LazyStream<MuxedStream> {
 public:
  using LazyStream::LazyStream;
  void Reset() override { inner_->Reset(); }
  uint32_t Id() const override { return inner_->Id(); }
};

class LazyRawConn final : public LazyStream<RawConn> {
 public:
  using LazyStream::LazyStream;
  Multiaddr LocalAddr() const override { return inner_->LocalAddr(); }
  Multiaddr RemoteAddr() const override { return inner_->RemoteAddr(); }
};

Bytes Proposal(const std::string& protocol) {
  Bytes out;
  out.reserve(kProtocolID.size() + protocol.size() + 6);
  AppendMessage(out, kProtocolID);
  AppendMessage(out, protocol);
  return out;
}

}  // namespace

Result<std::shared_ptr<RawConn>> SelectLazy(std::shared_ptr<RawConn> conn, std::string protocol) {
  QOV_TRY(ValidateProtocol(protocol));
  Bytes prefix = Proposal(protocol);
  return std::shared_ptr<RawConn>(
      std::make_shared<LazyRawConn>(std::move(conn), std::move(prefix), std::move(protocol)));
}

Result<std::shared_ptr<ByteStream>> SelectLazy(std::shared_ptr<ByteStream> stream,
                                               std::string protocol) {
  QOV_TRY(ValidateProtocol(protocol));
  Bytes prefix = Proposal(protocol);
  return std::shared_ptr<ByteStream>(std::make_shared<LazyStream<ByteStream>>(
      std::move(stream), std::move(prefix), std::move(protocol)));
}

Result<std::shared_ptr<MuxedStream>> SelectLazy(std::shared_ptr<MuxedStream> stream,
                                                std::string protocol) {
  QOV_TRY(ValidateProtocol(protocol));
  Bytes prefix = Proposal(protocol);
  return std::shared_ptr<MuxedStream>(
      std::make_shared<LazyMuxedStream>(std::move(stream), std::move(prefix), std::move(protocol)));
}

std::shared_ptr<ByteStream> AnswerLazily(std::shared_ptr<ByteStream> stream, Bytes answer,
                                         asio::any_io_executor ex) {
  if (answer.empty()) return stream;
  auto lazy =
      std::make_shared<LazyStream<ByteStream>>(std::move(stream), std::move(answer), std::string());
  LazyStream<ByteStream>::SendWhenIdle(lazy, std::move(ex));
  return lazy;
}

std::shared_ptr<RawConn> AnswerLazily(std::shared_ptr<RawConn> conn, Bytes answer,
                                      asio::any_io_executor ex) {
  if (answer.empty()) return conn;
  auto lazy = std::make_shared<LazyRawConn>(std::move(conn), std::move(answer), std::string());
  LazyRawConn::SendWhenIdle(lazy, std::move(ex));
  return lazy;
}

std::shared_ptr<MuxedStream> AnswerLazily(std::shared_ptr<MuxedStream> stream, Bytes answer,
                                          asio::any_io_executor ex) {
  if (answer.empty()) return stream;
  auto lazy =
      std::make_shared<LazyMuxedStream>(std::move(stream), std::move(answer), std::string());
  LazyMuxedStream::SendWhenIdle(lazy, std::move(ex));
  return lazy;
}

}  // namespace qov::libp2p::multistream
