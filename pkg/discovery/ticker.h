// The schedule of a periodic task: ticks fall due at start + k·period whatever the task does; a
// tick that falls due while the task is still busy waits for it (one at most, the others are
// dropped), so a slow run neither shifts the schedule nor causes a burst. Pure: the caller
// passes the time and sleeps.
#pragma once

#include <chrono>

namespace qov::discovery {

template <class Clock>
class Ticker {
 public:
  using Time = typename Clock::time_point;
  using Duration = typename Clock::duration;

  // A period that is not positive counts as the clock's smallest step.
  Ticker(Time start, Duration period)
      : next_(start + period), period_(period > Duration::zero() ? period : Duration(1)) {}

  // Whether a tick is there to be taken at `now` (it is then taken); otherwise wait until Due().
  bool Take(Time now) {
    if (now < next_) return false;
    next_ += period_ * ((now - next_) / period_ + 1);  // every tick due by now is this one
    return true;
  }
  // When the next tick falls due.
  Time Due() const { return next_; }

 private:
  Time next_;
  Duration period_;
};

}  // namespace qov::discovery
