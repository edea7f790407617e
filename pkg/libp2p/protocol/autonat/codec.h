// AutoNAT v2 framing: every message is a uvarint length and a protobuf (pb/autonat_v2.proto).
// Frames are capped before their body is read; the caps fit the largest honest message (a
// DialDataResponse with 4,096 bytes of data, a request with a handful of addresses).
#pragma once

#include <cstddef>
#include <memory>

#include "pkg/libp2p/core/byte_stream.h"
#include "pkg/libp2p/io/varint_frames.h"
#include "pkg/libp2p/protocol/autonat/pb/autonat_v2.pb.h"

namespace qov::libp2p::autonat {

// Bound on one frame of the dial-request stream (js-libp2p's is the same).
inline constexpr size_t kMaxMessageSize = 8192;
// Bound on one frame of the dial-back stream: its messages are a few bytes.
inline constexpr size_t kMaxDialBackMessageSize = 1024;
// Dial data travels in DialDataResponse messages of at most this much data each.
inline constexpr size_t kDialDataChunk = 4096;

// One framed message.
Bytes Frame(const google::protobuf::MessageLite& msg);

// Reads framed messages from a stream, one frame at a time, refusing frames over the bound
// from their length prefix. Keeps bytes read past a frame for the next call.
class FrameReader {
 public:
  FrameReader(ByteStream& stream, size_t max_frame);
  // The next frame's body. Errors: the stream's own (kEof at its end), kLimit "autonat message
  // too large (N bytes)", kProtocol for a bad length prefix.
  Task<Bytes> Next();
  // The next frame parsed as T; kProtocol "malformed autonat message" when it does not parse.
  template <class T>
  Task<T> NextAs() {
    auto body = co_await Next();
    if (!body) co_return body.error();
    T msg;
    if (!msg.ParseFromArray(body.value().data(), static_cast<int>(body.value().size()))) {
      co_return MalformedError();
    }
    co_return msg;
  }

  static Error MalformedError();

 private:
  ByteStream& stream_;
  io::VarintFrameReader frames_;
};

}  // namespace qov::libp2p::autonat
