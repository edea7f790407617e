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
#include "pkg/util/length_frame.h"

namespace qov::p2p {

namespace asio = boost::asio;

inline constexpr uint32_t kMaxFrameSize = 4 * 1024 * 1024;

// The frame of body: length then body, in one buffer. Does not check kMaxFrameSize.
Bytes EncodeFrame(BytesView body);
// The frame of env, encoded straight after the length.
Result<Bytes> EncodeEnvelopeFrame(const qov::v1::QOVEnvelope& env);

// Reads one frame (a little-endian length, then the body) from bytes as they come.
class FrameReader : public LengthFrameReader {
 public:
  FrameReader() : LengthFrameReader(ByteOrder::kLittleEndian, kMaxFrameSize) {}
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
