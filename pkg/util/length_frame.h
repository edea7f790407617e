// Reads one frame of a 4-byte length and a body from bytes as they arrive; no sockets. The
// body buffer grows with the bytes that arrive, never ahead of them by more than one read, so a
// peer that announces a large frame and sends nothing pins almost nothing. A length above the
// bound stops the reader before anything is allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "pkg/util/bytes.h"

namespace qov {

class LengthFrameReader {
 public:
  enum class ByteOrder { kBigEndian, kLittleEndian };
  enum class State { kLength, kBody, kDone, kTooLarge };
  static constexpr size_t kReadChunk = 64 * 1024;

  LengthFrameReader(ByteOrder order, uint32_t max_body) : order_(order), max_body_(max_body) {}

  State state() const { return state_; }
  // Where the next bytes go: never past the end of the frame. Empty once done or too large.
  std::span<uint8_t> Buffer();
  // n bytes were written at the start of Buffer().
  void Commit(size_t n);
  // Copies what belongs to the frame from data; returns how many bytes it took.
  size_t Feed(BytesView data);

  // Bytes of the frame taken so far, length included.
  size_t Received() const { return length_got_ + body_filled_; }
  // The announced length; valid from kBody on (and for kTooLarge).
  uint32_t Length() const { return length_; }
  bool BodyStarted() const { return body_filled_ > 0; }
  // The body, once kDone.
  Bytes TakeBody() { return std::move(body_); }

 private:
  ByteOrder order_;
  uint32_t max_body_;
  State state_ = State::kLength;
  uint8_t length_bytes_[4] = {};
  size_t length_got_ = 0;
  uint32_t length_ = 0;
  Bytes body_;
  size_t body_filled_ = 0;
};

}  // namespace qov
