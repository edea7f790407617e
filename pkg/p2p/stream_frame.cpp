#include "pkg/p2p/stream_frame.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "pkg/util/context.h"

namespace qov::p2p {

namespace {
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
  if (!body.empty()) std::memcpy(out.data() + 4, body.data(), body.size());
  return out;
}

Result<Bytes> EncodeEnvelopeFrame(const qov::v1::QOVEnvelope& env) {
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

std::span<uint8_t> FrameReader::Buffer() {
  if (state_ == State::kLength) {
    return std::span<uint8_t>(length_bytes_ + length_got_, 4 - length_got_);
  }
  if (state_ != State::kBody) return {};
  if (body_.size() == body_filled_) {
    size_t grow = std::min<size_t>(kReadChunk, length_ - body_filled_);
    if (body_.capacity() < body_filled_ + grow) {
      body_.reserve(std::min<size_t>(length_, std::max(body_filled_ + grow, body_.capacity() * 2)));
    }
    body_.resize(body_filled_ + grow);
  }
  return std::span<uint8_t>(body_.data() + body_filled_, body_.size() - body_filled_);
}

void FrameReader::Commit(size_t n) {
  if (state_ == State::kLength) {
    length_got_ += n;
    if (length_got_ < 4) return;
    length_ = uint32_t(length_bytes_[0]) | uint32_t(length_bytes_[1]) << 8 |
              uint32_t(length_bytes_[2]) << 16 | uint32_t(length_bytes_[3]) << 24;
    if (length_ > kMaxFrameSize) {
      state_ = State::kTooLarge;
    } else {
      state_ = length_ == 0 ? State::kDone : State::kBody;
    }
    return;
  }
  if (state_ != State::kBody) return;
  body_filled_ += n;
  if (body_filled_ == length_) {
    body_.resize(body_filled_);
    state_ = State::kDone;
  }
}

size_t FrameReader::Feed(BytesView data) {
  size_t used = 0;
  while (used < data.size()) {
    auto buf = Buffer();
    if (buf.empty()) break;
    size_t n = std::min(buf.size(), data.size() - used);
    std::memcpy(buf.data(), data.data() + used, n);
    Commit(n);
    used += n;
  }
  return used;
}

asio::awaitable<FrameResult> ReadFrame(std::shared_ptr<libp2p::ByteStream> s,
                                       std::chrono::steady_clock::duration limit) {
  // The watchdog closes the stream when time runs out, which ends the pending read.
  struct Watch {
    bool expired = false;
    std::weak_ptr<libp2p::ByteStream> stream;
  };
  auto watch = std::make_shared<Watch>();
  watch->stream = s;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer watchdog(ex, limit);
  watchdog.async_wait([watch](boost::system::error_code ec) {
    if (ec) return;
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
    Error err = watch->expired ? DeadlineExceededError() : n.error();
    bool ended = err.Is(ErrorKind::kEof) || err.Is(ErrorKind::kDeadlineExceeded);
    if (ended && part_empty) co_return FrameResult{FrameResult::kSilent, {}, err};
    if (err.Is(ErrorKind::kEof)) {
      co_return FrameResult{FrameResult::kFailed, {}, Error("unexpected EOF", ErrorKind::kEof)};
    }
    co_return FrameResult{FrameResult::kFailed, {}, err};
  }
}

}  // namespace qov::p2p
