/*
 * Turns each accept result into a wait and perhaps a log line, using counters that Failed and
 * Succeeded share.
 */
#include "pkg/libp2p/network/accept_backoff.h"

#include <algorithm>

#include <fmt/format.h>

namespace qov::libp2p::network {

namespace {

std::string Line(const std::string& error, uint64_t failures) {
  if (failures <= 1) return error;
  return fmt::format("{} ({} failed accepts)", error, failures);
}

}  // namespace

AcceptBackoff::Step AcceptBackoff::Failed(const std::string& error, Clock::time_point now) {
  // Waits run 10, 20, 40 up to 640, then min(1280, 1000) gives 1000 ms.
  next_ = next_.count() == 0 ? kFirst : std::min(next_ * 2, kMax);
  unlogged_++;
  last_error_ = error;
  Step step{next_, std::nullopt};
  // The first failure is logged at once; those within a second of the last line add to unlogged_.
  if (!last_log_ || now - *last_log_ >= kMax) {
    step.log = Line(error, unlogged_);
    unlogged_ = 0;
    last_log_ = now;
  }
  return step;
}

std::optional<std::string> AcceptBackoff::Succeeded() {
  next_ = std::chrono::milliseconds(0);
  if (unlogged_ == 0) return std::nullopt;
  auto line = Line(last_error_, unlogged_);
  unlogged_ = 0;
  return line;
}

}  // namespace qov::libp2p::network
