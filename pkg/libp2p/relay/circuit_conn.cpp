/*
 * Wraps a relay stream as a raw connection and applies the relay's limits to it. Reads and writes
 * pass through to the stream and are counted; the duration timer, a write past the data limit, the
 * owner or the destructor all end in Close(), which shuts the stream and wakes WaitClosed().
 * Create it through New(), since the constructor does not start the timer.
 */
#include "pkg/libp2p/relay/circuit_conn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qov::libp2p::relay {

std::shared_ptr<CircuitConn> CircuitConn::New(asio::any_io_executor ex, std::shared_ptr<Stream> s,
                                              Multiaddr local, Multiaddr remote,
                                              std::optional<Limit> limit,
                                              std::optional<PeerId> named) {
  auto c = std::make_shared<CircuitConn>(ex, std::move(s), std::move(local), std::move(remote),
                                         limit, std::move(named));
  // Not possible in the constructor: weak_from_this() is empty until the shared_ptr exists.
  c->startTimer();
  return c;
}

CircuitConn::CircuitConn(asio::any_io_executor ex, std::shared_ptr<Stream> s, Multiaddr local,
                         Multiaddr remote, std::optional<Limit> limit, std::optional<PeerId> named)
    : s_(std::move(s)),
      local_(std::move(local)),
      remote_(std::move(remote)),
      limit_(limit),
      named_(std::move(named)),
      expiry_(ex),
      closed_signal_(ex, asio::steady_timer::time_point::max()) {}

CircuitConn::~CircuitConn() { Close(); }

void CircuitConn::startTimer() {
  if (!limit_ || limit_->duration.count() <= 0) return;
  expiry_.expires_after(limit_->duration);
  expiry_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    // Close() cancels the timer, which lands here with an error and needs no further work.
    if (ec) return;
    if (auto self = weak.lock()) self->Close();
  });
}

Task<size_t> CircuitConn::ReadSome(std::span<uint8_t> buf) {
  if (closed_) co_return ClosedError();
  auto n = co_await s_->ReadSome(buf);
  if (n) read_ += n.value();
  co_return n;
}

Task<void> CircuitConn::Write(BytesView data) {
  if (closed_) co_return ClosedError();
  // A write may reach the limit exactly: with a limit of 1000 and 900 written, 100 bytes go out,
  // while 101 close the connection with nothing sent.
  if (limit_ && limit_->data > 0 && written_ + data.size() > limit_->data) {
    Close();
    co_return Error("relayed connection: data limit reached", ErrorKind::kLimit);
  }
  // Counted before the write suspends, so another write started meanwhile sees the full total.
  written_ += data.size();
  co_return co_await s_->Write(data);
}

void CircuitConn::Close() {
  if (closed_) return;
  // Set before the timers are cancelled, so a woken WaitClosed() finds its loop condition false.
  closed_ = true;
  expiry_.cancel();
  closed_signal_.cancel();
  s_->Close();
}

asio::awaitable<void> CircuitConn::WaitClosed() {
  auto self = shared_from_this();
  while (!closed_) {
    co_await closed_signal_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace qov::libp2p::relay
