/*
 * Picks the connections to close from a copy of the candidates, sorted by age.
 */
#include "pkg/libp2p/host/conn_manager.h"

#include <algorithm>

namespace qov::libp2p::host {

std::vector<uint64_t> SelectConnsToTrim(const ConnManagerConfig& cfg,
                                        std::vector<TrimCandidate> conns,
                                        std::chrono::steady_clock::time_point now) {
  std::vector<uint64_t> out;
  if (conns.size() <= cfg.high) return out;
  // With low 512 and high 1024, 1025 connections give an excess of 513. Protected or young ones
  // are passed over, so fewer ids may come back.
  size_t excess = conns.size() - cfg.low;
  std::stable_sort(conns.begin(), conns.end(),
                   [](auto& a, auto& b) { return a.opened < b.opened; });
  for (const auto& c : conns) {
    if (out.size() == excess) break;
    if (c.is_protected || now - c.opened < cfg.grace) continue;
    out.push_back(c.id);
  }
  return out;
}

}  // namespace qov::libp2p::host
