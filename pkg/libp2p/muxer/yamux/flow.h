// Per-stream flow control bookkeeping for yamux: the receive window we grant (with auto-tuning)
// and the send window the peer granted. Plain classes; time comes in as an argument.
#pragma once

#include <chrono>
#include <cstdint>

namespace qov::libp2p::yamux {

using Clock = std::chrono::steady_clock;

// Every stream starts with this window in both directions, without announcing it.
inline constexpr uint32_t kDefaultWindow = 256 * 1024;

// The receive side. Invariant: buffered + credit <= window, where credit is what the peer may
// still send, buffered is what arrived and the application has not consumed, and window is the
// current target size (it only grows).
//
// Auto-tuning: an update is due once at least half of the window can be granted again. When
// the previous update went out less than four round trips ago, the window (not the reader) is
// what limits throughput, so the window doubles, up to max.
class RecvWindow {
 public:
  // The peer starts out assuming kDefaultWindow; `window` may be larger (announced with the
  // first update) and grows up to `max`.
  RecvWindow(uint32_t window, uint32_t max, Clock::time_point now);

  // A data frame of n bytes arrived. False (and nothing changes) when n exceeds the credit
  // granted: the peer broke flow control.
  bool OnData(uint32_t n);
  // The application consumed (or the stream discarded) n buffered bytes; n <= buffered().
  void OnConsumed(uint32_t n);
  // The increment to announce now, already added to credit(); 0 when no update is due. With
  // `force` any positive increment is returned (an update is being sent anyway, e.g. to carry
  // a flag) and the window is not tuned. Tuning grows the window by at most `growth_budget`.
  uint32_t TakeUpdate(Clock::time_point now, Clock::duration rtt, bool force,
                      uint32_t growth_budget = UINT32_MAX);

  uint32_t window() const { return window_; }
  uint32_t credit() const { return credit_; }
  uint32_t buffered() const { return buffered_; }

 private:
  uint32_t window_;
  uint32_t max_;
  uint32_t credit_ = kDefaultWindow;
  uint32_t buffered_ = 0;
  Clock::time_point last_update_;
};

// The send side: what the peer lets us send before its next window update.
class SendWindow {
 public:
  // Adds a window update's increment; false when the window would pass 2^32-1 (a peer that
  // does this is broken).
  bool Grow(uint32_t delta);
  // Takes up to want bytes of the window; returns how many were taken.
  uint32_t Take(uint32_t want);
  uint32_t available() const { return available_; }

 private:
  uint32_t available_ = kDefaultWindow;
};

}  // namespace qov::libp2p::yamux
