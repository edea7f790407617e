// The per-thread buffer pool: buffers of one size go round instead of being allocated again,
// each thread has its own cache, and the cache stays within its bounds.
#include "pkg/libp2p/io/buffer_pool.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qov::libp2p::io {
namespace {

class BufferPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { PoolTrim(); }
  void TearDown() override { PoolTrim(); }
};

TEST_F(BufferPoolTest, ReleasedBufferIsLentAgainForTheSameSizeOnly) {
  auto a = PooledBuffer::Take(1000);
  ASSERT_EQ(a.size(), 1000u);
  uint8_t* storage = a.data();
  a.data()[999] = 1;  // writable to its last byte
  a.Release();
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(PoolCachedBytes(), 1000u);

  auto other = PooledBuffer::Take(2000);  // another size: not the cached one
  EXPECT_NE(other.data(), storage);
  EXPECT_EQ(PoolCachedBytes(), 1000u);

  auto again = PooledBuffer::Take(1000);
  EXPECT_EQ(again.data(), storage);
  EXPECT_EQ(PoolCachedBytes(), 0u);
}

TEST_F(BufferPoolTest, DestructionAndMoveAssignmentGiveStorageBack) {
  {
    auto a = PooledBuffer::Take(64);
    auto b = std::move(a);
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(b.size(), 64u);
    b = PooledBuffer::Take(128);  // the 64-byte buffer goes back here
    EXPECT_EQ(PoolCachedBytes(), 64u);
  }
  EXPECT_EQ(PoolCachedBytes(), 64u + 128u);
  EXPECT_TRUE(PooledBuffer::Take(0).empty());
}

TEST_F(BufferPoolTest, CacheIsBoundedInBytesAndInBuffers) {
  struct Case {
    size_t size;
    size_t count;
  };
  for (Case c : {Case{kPoolCacheBytes / 4, 10}, Case{16, kPoolCacheBuffers + 10}}) {
    SCOPED_TRACE(c.size);
    PoolTrim();
    std::vector<PooledBuffer> held;
    for (size_t i = 0; i < c.count; i++) held.push_back(PooledBuffer::Take(c.size));
    held.clear();
    EXPECT_LE(PoolCachedBytes(), kPoolCacheBytes);
    EXPECT_LE(PoolCachedBytes() / c.size, kPoolCacheBuffers);
    EXPECT_EQ(PoolCachedBytes(), std::min(kPoolCacheBytes / c.size, kPoolCacheBuffers) * c.size);
  }
}

TEST_F(BufferPoolTest, EachThreadHasItsOwnCache) {
  PooledBuffer::Take(4096).Release();
  ASSERT_EQ(PoolCachedBytes(), 4096u);
  size_t seen_there = 1;
  std::thread t([&] {
    seen_there = PoolCachedBytes();
    PooledBuffer::Take(4096).Release();  // cached there, freed when that thread ends
  });
  t.join();
  EXPECT_EQ(seen_there, 0u);
  EXPECT_EQ(PoolCachedBytes(), 4096u);
}

}  // namespace
}  // namespace qov::libp2p::io
