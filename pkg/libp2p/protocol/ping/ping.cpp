#include "pkg/libp2p/protocol/ping/ping.h"

#include <algorithm>
#include <numeric>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sodium.h>

namespace qov::libp2p::ping {

namespace {

using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

// Closes a stream whose round takes longer than the idle time, or whose context ends. One timer
// per stream, re-armed only when it fires: a busy stream pays one clock read per round instead
// of a timed race per read.
class Watchdog {
 public:
  Watchdog(asio::any_io_executor ex, ByteStream& s, Context ctx, Duration idle)
      : state_(std::make_shared<State>(ex, s, idle)) {
    Touch();
    asio::co_spawn(ex, run(state_, std::move(ctx)), asio::detached);
  }
  ~Watchdog() {
    state_->stream = nullptr;
    state_->timer.cancel();
  }
  void Touch() { state_->due = Clock::now() + state_->idle; }
  // Why the stream was closed, when the watchdog closed it.
  std::optional<Error> Fired() const { return state_->fired; }

 private:
  struct State {
    State(asio::any_io_executor ex, ByteStream& s, Duration idle) : timer(ex), stream(&s), idle(idle) {}
    asio::steady_timer timer;
    ByteStream* stream;
    Duration idle;
    Clock::time_point due;
    std::optional<Error> fired;
  };

  static asio::awaitable<void> run(std::shared_ptr<State> st, Context ctx) {
    for (;;) {
      st->timer.expires_at(st->due);
      co_await (st->timer.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx.Wait());
      if (!st->stream) co_return;
      if (ctx.Done()) {
        st->fired = ctx.Err();
      } else if (Clock::now() >= st->due) {
        st->fired = DeadlineExceededError();
      } else {
        continue;  // the stream was busy: wait for the new due time
      }
      st->stream->Close();
      co_return;
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace

Payload RandomPayload() {
  Payload p;
  randombytes_buf(p.data(), p.size());
  return p;
}

Task<void> Echo(ByteStream& s, Context ctx, Duration idle) {
  if (ctx.Done()) co_return ctx.Err();
  Payload buf;
  // Each round needs 32 bytes from the peer within `idle`; ctx ends the loop otherwise.
  Watchdog watchdog(co_await asio::this_coro::executor, s, ctx, idle);
  auto failed = [&](const char* what, const Error& e) { return wrap(what, watchdog.Fired().value_or(e)); };
  for (;;) {
    watchdog.Touch();
    size_t got = 0;
    while (got < buf.size()) {
      auto n = co_await s.ReadSome(std::span(buf).subspan(got));
      if (!n) {
        if (got == 0 && is(n.error(), ErrorKind::kEof)) co_return co_await s.CloseWrite();
        co_return failed("ping: read", n.error());
      }
      got += n.value();
    }
    // A service closing (its context ending) answers no payload that arrives after that.
    if (ctx.Done()) co_return wrap("ping: read", ctx.Err());
    auto w = co_await s.Write(buf);
    if (!w) co_return failed("ping: write", w.error());
  }
}

Task<Duration> PingOnce(ByteStream& s) {
  Payload out = RandomPayload();
  Payload in;
  auto start = std::chrono::steady_clock::now();
  auto w = co_await s.Write(out);
  if (!w) co_return wrap("ping: write", w.error());
  auto r = co_await ReadExact(s, in);
  if (!r) co_return wrap("ping: read", r.error());
  Duration rtt = std::chrono::steady_clock::now() - start;
  if (in != out) co_return Error("ping: echo does not match", ErrorKind::kProtocol);
  co_return rtt;
}

PingStream::~PingStream() {
  if (s_ && !closed_) s_->Close();
}

Task<std::unique_ptr<PingStream>> PingStream::Open(Host& host, Context ctx, PeerId p) {
  std::vector<std::string> protocols{std::string(kProtocolID)};
  auto s = co_await host.NewStream(ctx, p, std::move(protocols));
  if (!s) co_return wrap("ping: open stream", s.error());
  co_return std::make_unique<PingStream>(std::move(s).value());
}

Task<Duration> PingStream::Ping(Context ctx) {
  if (closed_) co_return ClosedError();
  co_return co_await RunWithContext(ctx, PingOnce(*s_));
}

Task<Duration> PingStream::Ping() {
  if (closed_) co_return ClosedError();
  co_return co_await PingOnce(*s_);
}

Task<void> PingStream::Close() {
  if (closed_) co_return Ok();
  closed_ = true;
  auto r = co_await s_->CloseWrite();
  s_->Close();
  co_return r;
}

Task<Duration> Ping(Host& host, Context ctx, PeerId p) {
  QOV_CO_TRY(auto ps, co_await PingStream::Open(host, ctx, std::move(p)));
  auto rtt = co_await ps->Ping(ctx);
  (void)co_await ps->Close();
  co_return rtt;
}

RttStats Summarize(std::vector<Duration> rtts) {
  RttStats st;
  if (rtts.empty()) return st;
  std::sort(rtts.begin(), rtts.end());
  st.count = rtts.size();
  st.min = rtts.front();
  st.max = rtts.back();
  // Nearest rank: the smallest sample with at least q of the samples at or below it.
  auto rank = [&](size_t percent) {
    size_t k = (percent * rtts.size() + 99) / 100;
    return rtts[std::max<size_t>(k, 1) - 1];
  };
  st.median = rank(50);
  st.p99 = rank(99);
  st.mean = std::accumulate(rtts.begin(), rtts.end(), Duration{}) / static_cast<long>(rtts.size());
  return st;
}

}  // namespace qov::libp2p::ping
