/*
 * Lends buffers from a per-thread free list and takes them back. Take() looks for an exact size
 * match before allocating, and Release() caches the storage if the limits allow, or else frees it.
 */
#include "pkg/libp2p/io/buffer_pool.h"

#include <memory>
#include <vector>

namespace qov::libp2p::io {

namespace {

// Set once this thread's cache is destroyed (at thread exit): buffers released later are freed.
thread_local bool gone = false;

struct Cache {
  struct Entry {
    uint8_t* data;
    size_t size;
  };
  std::vector<Entry> free;  // most recently returned last
  size_t bytes = 0;

  ~Cache() {
    Trim();
    // A plain bool needs no destruction, so it can still be read by buffers released later during
    // thread exit.
    gone = true;
  }
  void Trim() {
    for (auto& e : free) delete[] e.data;
    free.clear();
    bytes = 0;
  }
};

Cache& ThreadCache() {
  thread_local Cache cache;
  return cache;
}

}  // namespace

PooledBuffer PooledBuffer::Take(size_t size) {
  if (size == 0) return {};
  if (gone) return PooledBuffer(new uint8_t[size], size);
  Cache& c = ThreadCache();
  // Searches from the back, so the most recently returned buffer of that size is reused first.
  for (size_t i = c.free.size(); i-- > 0;) {
    if (c.free[i].size == size) {
      uint8_t* data = c.free[i].data;
      c.free.erase(c.free.begin() + static_cast<std::ptrdiff_t>(i));
      c.bytes -= size;
      return PooledBuffer(data, size);
    }
  }
  return PooledBuffer(new uint8_t[size], size);
}

void PooledBuffer::Release() {
  if (data_ == nullptr) return;
  if (gone) {
    delete[] data_;
    data_ = nullptr;
    size_ = 0;
    return;
  }
  Cache& c = ThreadCache();
  // Both limits must hold; a buffer larger than kPoolCacheBytes is therefore never cached.
  if (c.bytes + size_ <= kPoolCacheBytes && c.free.size() < kPoolCacheBuffers) {
    c.free.push_back({data_, size_});
    c.bytes += size_;
  } else {
    delete[] data_;
  }
  data_ = nullptr;
  size_ = 0;
}

size_t PoolCachedBytes() { return gone ? 0 : ThreadCache().bytes; }

void PoolTrim() {
  if (!gone) ThreadCache().Trim();
}

}  // namespace qov::libp2p::io
