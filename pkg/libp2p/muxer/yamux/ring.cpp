#include "pkg/libp2p/muxer/yamux/ring.h"

#include <algorithm>
#include <bit>

#include "pkg/util/copy_bytes.h"

namespace qov::libp2p::yamux {

void ByteRing::grow(size_t need) {
  size_t cap = std::max<size_t>({cap_, next_cap_, 4096});
  while (cap < need) cap *= 2;
  auto next = io::PooledBuffer::Take(cap);
  size_t n = copyOut(std::span<uint8_t>(next.data(), size_));
  buf_ = std::move(next);
  cap_ = cap;
  head_ = 0;
  size_ = n;
}

void ByteRing::Append(std::span<const uint8_t> data) {
  if (data.empty()) return;
  if (size_ + data.size() > cap_) grow(size_ + data.size());
  size_t tail = (head_ + size_) & (cap_ - 1);
  size_t first = std::min(data.size(), cap_ - tail);
  CopyBytes(buf_.data() + tail, data.data(), first);
  CopyBytes(buf_.data(), data.data() + first, data.size() - first);
  size_ += data.size();
  peak_ = std::max(peak_, size_);
}

size_t ByteRing::copyOut(std::span<uint8_t> out) {
  size_t n = std::min(out.size(), size_);
  if (n == 0) return 0;
  size_t first = std::min(n, cap_ - head_);
  CopyBytes(out.data(), buf_.data() + head_, first);
  CopyBytes(out.data() + first, buf_.data(), n - first);
  head_ = (head_ + n) & (cap_ - 1);
  size_ -= n;
  if (size_ == 0) head_ = 0;
  return n;
}

size_t ByteRing::Read(std::span<uint8_t> out) {
  size_t n = copyOut(out);
  if (size_ == 0) {
    // The start size follows the largest recent fill at once, and comes down by half only after
    // kShrinkAfter smaller fills in a row: a busy stream's fills alternate between a whole frame
    // and the rest of one that a record boundary split.
    size_t next = std::bit_ceil(peak_);
    if (next >= next_cap_) {
      next_cap_ = next;
      smaller_fills_ = 0;
    } else if (++smaller_fills_ >= kShrinkAfter) {
      next_cap_ /= 2;
      smaller_fills_ = 0;
    }
    peak_ = 0;
    if (cap_ > kKeptCapacity) releaseStorage();
  }
  return n;
}

void ByteRing::releaseStorage() {
  buf_.Release();
  cap_ = 0;
  head_ = 0;
  size_ = 0;
}

void ByteRing::Clear() {
  releaseStorage();
  peak_ = 0;
  next_cap_ = 0;
  smaller_fills_ = 0;
}

}  // namespace qov::libp2p::yamux
