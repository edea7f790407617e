// A growable FIFO byte ring for a stream's received, not yet read data. Storage grows by
// doubling as needed (flow control bounds how much can ever be buffered), so it is sized to
// what is buffered, not to the window. Storage past kKeptCapacity goes back to the thread's
// buffer pool when the ring drains: an idle stream keeps at most that, and a busy one takes
// the same buffer back from the pool rather than allocating per frame. After a drain the ring
// starts again at the size its recent fills reached, not at the bottom: regrowing by doubling
// would copy the buffered bytes once per step, every time a busy stream drains.
#pragma once

#include <cstdint>
#include <span>

#include "pkg/libp2p/io/buffer_pool.h"

namespace qov::libp2p::yamux {

class ByteRing {
 public:
  static constexpr size_t kKeptCapacity = 4096;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return cap_; }

  void Append(std::span<const uint8_t> data);
  // Moves up to out.size() bytes out; returns how many.
  size_t Read(std::span<uint8_t> out);
  // Drops the contents, the storage and the size learnt from earlier fills.
  void Clear();

 private:
  void grow(size_t need);
  // Drops the contents and the storage, keeping what earlier fills taught.
  void releaseStorage();
  size_t copyOut(std::span<uint8_t> out);

  io::PooledBuffer buf_;
  size_t cap_ = 0;  // a power of two, or 0
  size_t head_ = 0;
  size_t size_ = 0;
  size_t peak_ = 0;  // the most buffered since the ring was last empty
  size_t next_cap_ = 0;  // the capacity to start from after a drain (a power of two, or 0)
  int smaller_fills_ = 0;
  static constexpr int kShrinkAfter = 16;
};

}  // namespace qov::libp2p::yamux
