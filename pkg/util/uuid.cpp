#include "pkg/util/uuid.h"

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "pkg/util/bytes.h"

namespace qov {

namespace {

// Random bytes from the kernel, fetched 512 at a time: a busy sender makes thousands of
// identifiers a second, and a system call for each showed in its profile.
void RandomBytes(uint8_t* out, size_t n) {
  thread_local uint8_t pool[512];
  thread_local size_t pos = 0, end = 0;
  while (n > 0) {
    if (pos == end) {
      ssize_t got = getrandom(pool, sizeof pool, 0);
      if (got <= 0) {
        // No kernel randomness (interrupted, or not yet seeded): a time and counter mix keeps
        // identifiers distinct, which is all they need to be.
        static std::atomic<uint64_t> counter{0};
        uint64_t x =
            static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
            ((counter.fetch_add(1) + 1) * 0x9E3779B97F4A7C15ull);
        for (auto& byte : pool) {
          x ^= x << 13, x ^= x >> 7, x ^= x << 17;
          byte = static_cast<uint8_t>(x);
        }
        got = sizeof pool;
      }
      pos = 0;
      end = static_cast<size_t>(got);
    }
    size_t take = std::min(n, end - pos);
    std::memcpy(out, pool + pos, take);
    // Bytes handed out once are wiped from the pool.
    std::memset(pool + pos, 0, take);
    pos += take;
    out += take;
    n -= take;
  }
}

}  // namespace

std::string GenerateMessageID() {
  uint8_t b[16];
  RandomBytes(b, sizeof b);
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  std::string hex = HexEncode(BytesView(b, sizeof b));
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.append(hex, i, 2);
  }
  return out;
}

std::string TimeOrderedID(std::string_view prefix) {
  static std::atomic<int64_t> last{0};
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  int64_t prev = last.load(std::memory_order_relaxed);
  int64_t next;
  do {
    next = now > prev ? now : prev + 1;
  } while (!last.compare_exchange_weak(prev, next, std::memory_order_relaxed));
  std::string out(prefix);
  out += std::to_string(next);
  return out;
}

}  // namespace qov
