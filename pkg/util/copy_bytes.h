// memcpy for the data path. For large blocks glibc uses `rep movsb`, and on AMD Zen 3 that runs
// at about a fifteenth of its speed (2.8 instead of 45 GB/s for 64 KiB) when the destination
// lies 1 to 63 bytes after the source modulo 4 KiB. Stream buffers put sources and destinations
// at any offset, so such copies go through a plain vector loop instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qov {

namespace detail {
void CopyBytesByLoop(uint8_t* dst, const uint8_t* src, size_t n);
}  // namespace detail

// Copies n bytes between buffers that do not overlap.
inline void CopyBytes(void* dst, const void* src, size_t n) {
  uintptr_t gap = (reinterpret_cast<uintptr_t>(dst) - reinterpret_cast<uintptr_t>(src)) & 4095;
  if (n >= 1024 && gap != 0 && gap < 64) {
    detail::CopyBytesByLoop(static_cast<uint8_t*>(dst), static_cast<const uint8_t*>(src), n);
    return;
  }
  std::memcpy(dst, src, n);
}

}  // namespace qov
