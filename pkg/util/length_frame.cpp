/*
 * Reads one frame, a 4-byte length and then a body, from input that arrives in pieces. The caller
 * fills the span from Buffer and reports the count to Commit, which moves the state on; Feed runs
 * that loop over data already in memory.
 */
#include "pkg/util/length_frame.h"

#include <algorithm>
#include <cstring>

namespace qov {

std::span<uint8_t> LengthFrameReader::Buffer() {
  if (state_ == State::kLength) {
    return std::span<uint8_t>(length_bytes_ + length_got_, 4 - length_got_);
  }
  if (state_ != State::kBody) return {};
  if (body_.size() == body_filled_) {
    // The body grows only as bytes arrive, so a large announced length does not reserve its full
    // size at once.
    size_t grow = std::min<size_t>(kReadChunk, length_ - body_filled_);
    if (body_.capacity() < body_filled_ + grow) {
      body_.reserve(std::min<size_t>(length_, std::max(body_filled_ + grow, body_.capacity() * 2)));
    }
    body_.resize(body_filled_ + grow);
  }
  return std::span<uint8_t>(body_.data() + body_filled_, body_.size() - body_filled_);
}

void LengthFrameReader::Commit(size_t n) {
  if (state_ == State::kLength) {
    length_got_ += n;
    if (length_got_ < 4) return;
    const uint8_t* b = length_bytes_;
    // The bytes 00 00 01 00 mean 256 in big-endian order and 65536 in little-endian.
    length_ = order_ == ByteOrder::kBigEndian
                  ? uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3])
                  : uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    if (length_ > max_body_) {
      state_ = State::kTooLarge;
    } else {
      state_ = length_ == 0 ? State::kDone : State::kBody;
    }
    return;
  }
  if (state_ != State::kBody) return;
  // n must not exceed the span Buffer returned, or the equality below could be missed.
  body_filled_ += n;
  if (body_filled_ == length_) state_ = State::kDone;
}

size_t LengthFrameReader::Feed(BytesView data) {
  size_t used = 0;
  while (used < data.size()) {
    auto buf = Buffer();
    // An empty buffer means the frame is done or too large; the unused bytes stay with the caller.
    if (buf.empty()) break;
    size_t n = std::min(buf.size(), data.size() - used);
    std::memcpy(buf.data(), data.data() + used, n);
    Commit(n);
    used += n;
  }
  return used;
}

}  // namespace qov
