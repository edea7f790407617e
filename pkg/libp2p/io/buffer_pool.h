// Large I/O buffers lent per operation instead of owned per connection. An idle connection
// then holds no big buffer; a busy one takes a buffer for each batch it frames, encrypts or
// reads, and gives it back when done, so the same few buffers go round without a malloc per
// batch. Each thread keeps its own cache of free buffers (network state lives on one thread,
// so there is no lock); the cache is bounded in bytes and anything beyond is freed. The
// storage is not zeroed: pages a buffer never touches take no memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace qov::libp2p::io {

class PooledBuffer {
 public:
  PooledBuffer() = default;
  // A buffer of exactly `size` bytes (contents undefined): a cached one of that size, or new.
  static PooledBuffer Take(size_t size);

  PooledBuffer(PooledBuffer&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  PooledBuffer& operator=(PooledBuffer&& o) noexcept {
    if (this != &o) {
      Release();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  ~PooledBuffer() { Release(); }

  // Gives the storage back to this thread's cache (or frees it); the buffer is then empty.
  void Release();

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<uint8_t> span() const { return {data_, size_}; }

 private:
  PooledBuffer(uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Bytes and buffers the calling thread's cache holds at most.
inline constexpr size_t kPoolCacheBytes = 2 * 1024 * 1024;
inline constexpr size_t kPoolCacheBuffers = 32;
// Bytes the calling thread's cache holds now (tests and diagnostics).
size_t PoolCachedBytes();
// Frees what the calling thread's cache holds.
void PoolTrim();

}  // namespace qov::libp2p::io
