// The connection manager's policy: once more than `high` connections are open, close the
// oldest ones that are neither protected nor inside their grace period, down to `low`.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace qov::libp2p::host {

struct ConnManagerConfig {
  size_t low = 512;
  size_t high = 1024;
  std::chrono::steady_clock::duration grace = std::chrono::seconds(60);
};

struct TrimCandidate {
  uint64_t id;
  std::chrono::steady_clock::time_point opened;
  bool is_protected;
};

// The ids to close, oldest first; empty while the count is at or below `high`.
std::vector<uint64_t> SelectConnsToTrim(const ConnManagerConfig& cfg,
                                        std::vector<TrimCandidate> conns,
                                        std::chrono::steady_clock::time_point now);

}  // namespace qov::libp2p::host
