#include "pkg/libp2p/protocol/autonat/codec.h"

#include <array>

#include "pkg/libp2p/multiformats/varint.h"

namespace qov::libp2p::autonat {

Bytes Frame(const google::protobuf::MessageLite& msg) {
  size_t size = msg.ByteSizeLong();
  Bytes out;
  out.reserve(multiformats::kMaxVarintLen + size);
  multiformats::AppendUvarint(out, size);
  size_t at = out.size();
  out.resize(at + size);
  msg.SerializeWithCachedSizesToArray(out.data() + at);
  return out;
}

FrameReader::FrameReader(ByteStream& stream, size_t max_frame)
    : stream_(stream), frames_(max_frame, "autonat message", "") {}

Error FrameReader::MalformedError() {
  return Error("malformed autonat message", ErrorKind::kProtocol);
}

Task<Bytes> FrameReader::Next() {
  std::array<uint8_t, 2048> buf;
  // Ends: every read brings at least one byte, and the frame reader refuses a frame over its
  // bound as soon as its length prefix is complete.
  for (;;) {
    auto frame = frames_.Next();
    if (!frame) co_return frame.error();
    if (frame.value()) co_return Bytes(frame.value()->begin(), frame.value()->end());
    auto n = co_await stream_.ReadSome(buf);
    if (!n) co_return n.error();
    frames_.Feed(BytesView(buf).first(n.value()));
  }
}

}  // namespace qov::libp2p::autonat
