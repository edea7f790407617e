/*
 * Collects fed bytes in one buffer and cuts complete bodies out of it as views, moving a read
 * offset instead of copying, so a Feed, which may erase or reallocate, ends the life of earlier
 * views.
 */
#include "pkg/libp2p/io/varint_frames.h"

#include <fmt/format.h>

#include "pkg/libp2p/multiformats/varint.h"

namespace qov::libp2p::io {

void VarintFrameReader::Feed(BytesView data) {
  // Compact once the consumed prefix dominates, so the buffer stays near one frame in size.
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  buf_.insert(buf_.end(), data.begin(), data.end());
}

Result<std::optional<BytesView>> VarintFrameReader::Next() {
  BytesView rest = BytesView(buf_).subspan(pos_);
  if (rest.empty()) return std::optional<BytesView>();
  auto len = multiformats::DecodeUvarint(rest);
  if (!len) {
    if (is(len.error(), ErrorKind::kEof)) return std::optional<BytesView>();
    return Error(fmt::format("bad {}length prefix: {}", prefix_, len.error().message()),
                 ErrorKind::kProtocol);
  }
  if (len.value().value > max_frame_) {
    return Error(fmt::format("{} too large ({} bytes)", name_, len.value().value),
                 ErrorKind::kLimit);
  }
  size_t body = static_cast<size_t>(len.value().value);
  // The offset has not moved yet, so a partial frame stays whole in the buffer and its prefix is
  // decoded again on the next call. A zero length passes and gives an empty body, which is
  // distinct from nullopt.
  if (rest.size() - len.value().length < body) return std::optional<BytesView>();
  BytesView frame = rest.subspan(len.value().length, body);
  pos_ += len.value().length + body;
  return std::optional<BytesView>(frame);
}

}  // namespace qov::libp2p::io
