// Splits a byte stream of frames, each an unsigned-varint length and a body (the framing of the
// Kademlia and pubsub streams), into frame bodies. Feed any pieces; Next hands out complete
// bodies. A length over the bound fails before the body is waited for.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "pkg/util/bytes.h"
#include "pkg/util/error.h"

namespace qov::libp2p::io {

class VarintFrameReader {
 public:
  // name is what errors call a frame and its prefix: "<name> too large (N bytes)" (kLimit) and
  // "bad <prefix>length prefix: ..." (kProtocol).
  VarintFrameReader(size_t max_frame, std::string name, std::string prefix)
      : max_frame_(max_frame), name_(std::move(name)), prefix_(std::move(prefix)) {}
  void Feed(BytesView data);
  // The next complete body (valid until the next Feed or Next), nullopt when more bytes are
  // needed. After an error the stream must be abandoned.
  Result<std::optional<BytesView>> Next();
  // Bytes held that do not yet form a complete frame.
  size_t Buffered() const { return buf_.size() - pos_; }

 private:
  size_t max_frame_;
  std::string name_, prefix_;
  Bytes buf_;
  size_t pos_ = 0;
};

}  // namespace qov::libp2p::io
