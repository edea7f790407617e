// How a listener waits after a failed accept. When the process is out of descriptors (or the
// kernel out of buffers) accept fails at once, every time, until something is closed: retrying
// at once spins a core and writes a log line per try. Instead each failure in a row doubles the
// wait, from 10 ms up to 1 s, and the failures are logged once per second at most, with how
// many there were. A successful accept starts over.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace qov::libp2p::network {

class AcceptBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kFirst{10};
  static constexpr std::chrono::milliseconds kMax{1000};

  struct Step {
    std::chrono::milliseconds wait;
    // The line to log now, if one is due: the error, and how many failures it stands for.
    std::optional<std::string> log;
  };

  // After a failed accept with this error text.
  Step Failed(const std::string& error, Clock::time_point now);
  // After a successful accept: what is still unlogged, if anything.
  std::optional<std::string> Succeeded();

 private:
  std::chrono::milliseconds next_{0};
  std::optional<Clock::time_point> last_log_;
  uint64_t unlogged_ = 0;
  std::string last_error_;
};

}  // namespace qov::libp2p::network
