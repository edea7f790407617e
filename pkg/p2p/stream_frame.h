// The frame of the "/qov/1.0.0" protocol: a 4-byte little-endian length N, then N bytes of
// QOVEnvelope in protobuf encoding. Frames over 4 MiB are refused before anything is allocated.
// FrameReader takes the bytes of one frame as they arrive (no sockets); ReadFrame drives it
// over a stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "pkg/libp2p/core/byte_stream.h"
#include "pkg/proto/qov/v1/qov.pb.h"
#include "pkg/util/bytes.h"

namespace qov::p2p {

namespace asio = boost::asio;

inline constexpr uint32_t kMaxFrameSize = 4 * 1024 * 1024;

// The frame of body: length then body, in one buffer. Does not check kMaxFrameSize.
Bytes EncodeFrame(BytesView body);
// The frame of env, encoded straight after the length.
Result<Bytes> EncodeEnvelopeFrame(const qov::v1::QOVEnvelope& env);

// Reads one frame. The body buffer grows with the bytes that arrive, never ahead of them by
// more than one read, so a peer that announces 4 MiB and sends nothing pins almost nothing.
class FrameReader {
 public:
  enum class State { kLength, kBody, kDone, kTooLarge };
  static constexpr size_t kReadChunk = 64 * 1024;

  State state() const { return state_; }
  // Where the next bytes go: never past the end of the frame. Empty once done or too large.
  std::span<uint8_t> Buffer();
  // n bytes were written at the start of Buffer().
  void Commit(size_t n);
  // Copies what it can use from data; returns how many bytes it took.
  size_t Feed(BytesView data);

  // Bytes of the frame taken so far, length included.
  size_t Received() const { return length_got_ + body_filled_; }
  // The announced length; valid from kBody on (and for kTooLarge).
  uint32_t Length() const { return length_; }
  bool BodyStarted() const { return body_filled_ > 0; }
  // The body, once kDone.
  Bytes TakeBody() { return std::move(body_); }

 private:
  State state_ = State::kLength;
  uint8_t length_bytes_[4] = {};
  size_t length_got_ = 0;
  uint32_t length_ = 0;
  Bytes body_;
  size_t body_filled_ = 0;
};

// How reading one frame from a stream ended.
struct FrameResult {
  enum Kind {
    kFrame,   // body holds the frame's body
    kSilent,  // the stream ended (or the time ran out) before the length or before the body
    kFailed,  // err says why: a cut frame, a read failure, "message too large: N bytes"
  } kind = kFailed;
  Bytes body;
  Error err;
};

// Reads one frame from s. When limit passes first, s is closed and the read ends as a
// deadline: silently before any byte of the length or of the body, as a failure within one.
// Nothing else is done to the stream. One timer per frame, whatever the number of reads.
asio::awaitable<FrameResult> ReadFrame(std::shared_ptr<libp2p::ByteStream> s,
                                       std::chrono::steady_clock::duration limit);

}  // namespace qov::p2p
