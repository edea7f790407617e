/*
 * Keeps the byte counts behind flow control. Arriving data moves from credit to buffered,
 * consuming it frees room, and TakeUpdate turns that room into new credit. The send window is a
 * plain balance that Grow raises and Take spends.
 */
#include "pkg/libp2p/muxer/yamux/flow.h"

#include <algorithm>
#include <limits>

namespace qov::libp2p::yamux {

RecvWindow::RecvWindow(uint32_t window, uint32_t max, Clock::time_point now)
    : window_(std::max(window, kDefaultWindow)),
      max_(std::max(max, std::max(window, kDefaultWindow))),
      last_update_(now) {}

bool RecvWindow::OnData(uint32_t n) {
  if (n > credit_) return false;
  credit_ -= n;
  buffered_ += n;
  return true;
}

void RecvWindow::OnConsumed(uint32_t n) { buffered_ -= std::min(n, buffered_); }

uint32_t RecvWindow::TakeUpdate(Clock::time_point now, Clock::duration rtt, bool force,
                                uint32_t growth_budget) {
  uint32_t delta = window_ - buffered_ - credit_;
  if (force ? delta == 0 : delta < window_ / 2) return 0;
  if (!force && rtt > Clock::duration::zero() && now - last_update_ < 4 * rtt && window_ < max_ &&
      growth_budget > 0) {
    // With a 256 KiB window, 128 KiB of credit and nothing buffered, doubling raises delta from
    // 128 to 384 KiB. The 64-bit sums keep a large window from wrapping before the cap applies.
    window_ = static_cast<uint32_t>(
        std::min<uint64_t>({uint64_t{window_} * 2, max_, uint64_t{window_} + growth_budget}));
    delta = window_ - buffered_ - credit_;
  }
  last_update_ = now;
  credit_ += delta;
  return delta;
}

bool SendWindow::Grow(uint32_t delta) {
  // Compares against the room left, as the sum itself could wrap.
  if (delta > std::numeric_limits<uint32_t>::max() - available_) return false;
  available_ += delta;
  return true;
}

uint32_t SendWindow::Take(uint32_t want) {
  uint32_t n = std::min(want, available_);
  available_ -= n;
  return n;
}

}  // namespace qov::libp2p::yamux
