// A growable FIFO byte ring for a stream's received, not yet read data. Storage grows by
// doubling as needed (flow control bounds how much can ever be buffered) and is kept when the
// ring drains, so a busy stream does not allocate per frame.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace qov::libp2p::yamux {

class ByteRing {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return cap_; }

  void Append(std::span<const uint8_t> data);
  // Moves up to out.size() bytes out; returns how many.
  size_t Read(std::span<uint8_t> out);
  // Drops the contents and the storage.
  void Clear();

 private:
  void grow(size_t need);

  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_ = 0;  // a power of two, or 0
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace qov::libp2p::yamux
