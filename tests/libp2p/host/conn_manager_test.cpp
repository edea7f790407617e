/*
 * Checks which connections are picked for closing when there are too many, using made-up
 * candidates and a fixed time instead of real hosts.
 */
#include "pkg/libp2p/host/conn_manager.h"

#include <gtest/gtest.h>

namespace qov::libp2p::host {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ConnManager, TrimsOldestUnprotectedPastGrace) {
  ConnManagerConfig cfg{.low = 2, .high = 4, .grace = 60s};
  auto now = Clock::now();
  auto conns = [&](int n) {
    std::vector<TrimCandidate> v;
    for (int i = 0; i < n; i++) v.push_back({uint64_t(i + 1), now - std::chrono::minutes(10 - i), false});
    return v;
  };
  EXPECT_TRUE(SelectConnsToTrim(cfg, conns(4), now).empty());  // at the high mark: nothing
  // Five exceed the high mark of 4, so trimming goes down to the low mark of 2: the three oldest
  // go.
  EXPECT_EQ(SelectConnsToTrim(cfg, conns(5), now), (std::vector<uint64_t>{1, 2, 3}));

  auto v = conns(5);
  v[0].is_protected = true;         // oldest, protected
  v[4].opened = now - 10s;          // newest, inside its grace period
  v[3].opened = now - 10s;
  // Three should go, but only two are eligible.
  EXPECT_EQ(SelectConnsToTrim(cfg, v, now), (std::vector<uint64_t>{2, 3}));
}

}  // namespace
}  // namespace qov::libp2p::host
