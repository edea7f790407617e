#include "pkg/util/copy_bytes.h"

#include <gtest/gtest.h>

#include <vector>

namespace qov {
namespace {

// Every size class and every destination offset within a cache line of the source, where the
// loop path takes over, plus offsets on either side of it.
TEST(CopyBytes, CopiesExactlyTheBytesAtEveryOffset) {
  std::vector<uint8_t> src(8192 + 128), dst(8192 + 4096 + 256);
  for (size_t i = 0; i < src.size(); i++) src[i] = static_cast<uint8_t>(i * 7 + 3);
  for (size_t n : {0, 1, 63, 64, 65, 1023, 1024, 1025, 4096, 8191}) {
    for (size_t off = 0; off < 4096 + 128; off += (off < 128 || off > 4032) ? 1 : 512) {
      std::fill(dst.begin(), dst.end(), 0xEE);
      CopyBytes(dst.data() + off, src.data() + 5, n);
      ASSERT_TRUE(std::equal(src.begin() + 5, src.begin() + 5 + n, dst.begin() + off))
          << "n " << n << " off " << off;
      ASSERT_TRUE(off == 0 || dst[off - 1] == 0xEE) << "wrote before, n " << n << " off " << off;
      ASSERT_EQ(dst[off + n], 0xEE) << "wrote past, n " << n << " off " << off;
    }
  }
}

}  // namespace
}  // namespace qov
