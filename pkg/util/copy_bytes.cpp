#include "pkg/util/copy_bytes.h"

namespace qov::detail {

void CopyBytesByLoop(uint8_t* dst, const uint8_t* src, size_t n) {
  // Fixed 64-byte copies compile to vector moves, never to `rep movsb`.
  for (; n >= 64; n -= 64, dst += 64, src += 64) std::memcpy(dst, src, 64);
  std::memcpy(dst, src, n);
}

}  // namespace qov::detail
