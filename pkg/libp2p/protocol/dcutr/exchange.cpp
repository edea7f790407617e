/*
 * Carries out the steps a Punch orders over a byte stream: each Step is written, then ends the
 * loop, leads to a dial or lets the next frame be read, and the result of that goes back into the
 * Punch for the next Step.
 */
#include "pkg/libp2p/protocol/dcutr/exchange.h"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "pkg/libp2p/io/varint_frames.h"
#include "pkg/libp2p/multiformats/varint.h"
#include "pkg/util/context.h"

namespace qov::libp2p::dcutr {

namespace {

// Puts length and body into one buffer for a single write; a body of 300 bytes is preceded by the
// bytes ac 02.
Task<void> writeFrames(ByteStream& s, const std::vector<Bytes>& bodies) {
  for (const auto& body : bodies) {
    Bytes frame = multiformats::EncodeUvarint(body.size());
    frame.insert(frame.end(), body.begin(), body.end());
    QOV_CO_TRY(co_await s.Write(frame));
  }
  co_return Ok();
}

}  // namespace

Task<void> RunExchange(ByteStream& s, Punch& p, DialFn dial, ExchangeOptions opts) {
  io::VarintFrameReader reader(kMaxMessageSize, "message", "");
  std::array<uint8_t, 1024> buf{};
  asio::steady_timer timer(co_await asio::this_coro::executor);
  Step step = p.Start(Clock::now());
  for (;;) {
    // Each step is acted on once: its frames go out, then its end or its dial.
    Step now = std::move(step);
    // Cleared so that a pass which only fed bytes to the reader comes back with nothing to send or
    // dial and simply goes on reading.
    step = Step{};
    if (auto w = co_await writeFrames(s, now.send); !w) co_return wrap("write", w.error());
    if (now.failed) co_return std::move(*now.failed);
    if (now.done) co_return Ok();
    if (now.dial) {
      // A dial_at that has already passed, such as the responder's, makes the wait end at once.
      // Nothing is read from the stream until the dial returns.
      timer.expires_at(now.dial_at);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      auto r = co_await dial(std::move(*now.dial));
      step = p.DialResult(r.has_value(), Clock::now(), r ? "" : r.error().message());
      continue;
    }
    // Frames already buffered are used up before the next read, since one read may bring several
    // or only part of one.
    auto frame = reader.Next();
    if (!frame) co_return frame.error();
    if (frame.value()) {
      step = p.OnMessage(*frame.value(), Clock::now());
      continue;
    }
    // The deadline is made anew for every read, so time spent dialing does not count against it.
    Context ctx = Context::WithTimeout(Context::Background(), opts.read_timeout);
    auto n = co_await RunWithContext<size_t>(ctx, s.ReadSome(buf));
    if (!n) {
      if (n.error().Is(ErrorKind::kDeadlineExceeded)) {
        co_return Error(fmt::format("no message within {} ms", opts.read_timeout.count()),
                        ErrorKind::kDeadlineExceeded);
      }
      if (n.error().Is(ErrorKind::kEof)) {
        co_return Error("the peer ended the stream", ErrorKind::kEof);
      }
      co_return wrap("read", n.error());
    }
    reader.Feed(BytesView(buf.data(), n.value()));
  }
}

}  // namespace qov::libp2p::dcutr
