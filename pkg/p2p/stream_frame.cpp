/*
 * Builds length-prefixed frames and reads one back from a stream under a single deadline. Both
 * encoders write the length through putLength, and ReadFrame lets a FrameReader say which bytes it
 * wants next, until the frame is done, is too large or the stream ends.
 */
#include "pkg/p2p/stream_frame.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "pkg/util/context.h"

namespace qov::p2p {

namespace {
// Least significant byte first, whatever the host's byte order: 300 (0x012C) becomes 2C 01 00 00.
void putLength(uint8_t* out, uint32_t n) {
  out[0] = n & 0xff;
  out[1] = (n >> 8) & 0xff;
  out[2] = (n >> 16) & 0xff;
  out[3] = (n >> 24) & 0xff;
}
}  // namespace

Bytes EncodeFrame(BytesView body) {
  Bytes out(4 + body.size());
  putLength(out.data(), static_cast<uint32_t>(body.size()));
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!body.empty()) std::memcpy(out.data() + 4, body.data(), body.size());
  return out;
}

Result<Bytes> EncodeEnvelopeFrame(const qov::v1::QOVEnvelope& env) {
  // Also caches the sizes that the serializer below relies on, so env must not change between the
  // two calls.
  size_t size = env.ByteSizeLong();
  if (size > UINT32_MAX) return Error("envelope too large", ErrorKind::kLimit);
  Bytes out(4 + size);
  putLength(out.data(), static_cast<uint32_t>(size));
  uint8_t* end = env.SerializeWithCachedSizesToArray(out.data() + 4);
  if (end != out.data() + out.size()) {
    return Error("serialization failed", ErrorKind::kInvalidArgument);
  }
  return out;
}

asio::awaitable<FrameResult> ReadFrame(std::shared_ptr<libp2p::ByteStream> s,
                                       std::chrono::steady_clock::duration limit) {
  // The watchdog closes the stream when time runs out, which ends the pending read.
  struct Watch {
    bool expired = false;
    std::weak_ptr<libp2p::ByteStream> stream;
  };
  // Shared with the timer's callback, which can still run after this coroutine has returned. The
  // weak stream pointer keeps the timer from prolonging the stream's life.
  auto watch = std::make_shared<Watch>();
  watch->stream = s;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer watchdog(ex, limit);
  watchdog.async_wait([watch](boost::system::error_code ec) {
    // Set when the timer is cancelled, as happens when ReadFrame returns and destroys it.
    if (ec) return;
    // Marked before the close, so the read that the close ends finds the flag set.
    watch->expired = true;
    if (auto st = watch->stream.lock()) st->Close();
  });

  FrameReader r;
  for (;;) {
    switch (r.state()) {
      case FrameReader::State::kDone:
        co_return FrameResult{FrameResult::kFrame, r.TakeBody(), {}};
      case FrameReader::State::kTooLarge:
        co_return FrameResult{
            FrameResult::kFailed,
            {},
            Error(fmt::format("message too large: {} bytes", r.Length()), ErrorKind::kLimit)};
      default:
        break;
    }
    // Nothing of the part being read has come yet: an end here is silent.
    bool part_empty =
        r.state() == FrameReader::State::kLength ? r.Received() == 0 : !r.BodyStarted();
    auto n = co_await s->ReadSome(r.Buffer());
    if (n) {
      r.Commit(n.value());
      continue;
    }
    // After a timeout the read's own error only reflects our close, so the deadline replaces it.
    Error err = watch->expired ? DeadlineExceededError() : n.error();
    bool ended = err.Is(ErrorKind::kEof) || err.Is(ErrorKind::kDeadlineExceeded);
    // An end after 2 of the 4 length bytes is a failure; an end after a full length of 300 but
    // before any body byte is silent.
    if (ended && part_empty) co_return FrameResult{FrameResult::kSilent, {}, err};
    if (err.Is(ErrorKind::kEof)) {
      co_return FrameResult{FrameResult::kFailed, {}, Error("unexpected EOF", ErrorKind::kEof)};
    }
    co_return FrameResult{FrameResult::kFailed, {}, err};
  }
}

}  // namespace qov::p2p
