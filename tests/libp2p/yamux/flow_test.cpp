#include "pkg/libp2p/muxer/yamux/flow.h"

#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <random>

#include "pkg/libp2p/muxer/yamux/ring.h"

namespace qov::libp2p::yamux {
namespace {

using std::chrono::milliseconds;
constexpr uint32_t kKiB = 1024;
const Clock::time_point t0{};

TEST(RecvWindowTest, PeerMayNotSendPastTheCreditGranted) {
  RecvWindow w(kDefaultWindow, 16 * 1024 * kKiB, t0);
  EXPECT_EQ(w.credit(), kDefaultWindow);
  EXPECT_TRUE(w.OnData(200 * kKiB));
  EXPECT_FALSE(w.OnData(56 * kKiB + 1));
  EXPECT_EQ(w.buffered(), 200 * kKiB);  // the refused frame changed nothing
  EXPECT_TRUE(w.OnData(56 * kKiB));
  EXPECT_EQ(w.credit(), 0u);
  EXPECT_FALSE(w.OnData(1));
}

TEST(RecvWindowTest, UpdateIsDueOnceHalfTheWindowCanBeGranted) {
  RecvWindow w(kDefaultWindow, 16 * 1024 * kKiB, t0);
  ASSERT_TRUE(w.OnData(kDefaultWindow));
  // Unread data is not granted again: a reader that does not read stops the sender.
  EXPECT_EQ(w.TakeUpdate(t0 + milliseconds(1000), {}, false), 0u);
  w.OnConsumed(128 * kKiB - 1);
  EXPECT_EQ(w.TakeUpdate(t0 + milliseconds(1000), {}, false), 0u);
  w.OnConsumed(1);
  EXPECT_EQ(w.TakeUpdate(t0 + milliseconds(1000), {}, false), 128 * kKiB);
  EXPECT_EQ(w.credit(), 128 * kKiB);
  EXPECT_EQ(w.TakeUpdate(t0 + milliseconds(1000), {}, false), 0u);  // nothing more to grant
  // A forced update (a flag rides on it) takes any positive amount, and only that.
  w.OnConsumed(1);
  EXPECT_EQ(w.TakeUpdate(t0 + milliseconds(1000), {}, true), 1u);
  EXPECT_EQ(w.TakeUpdate(t0 + milliseconds(1000), {}, true), 0u);
}

TEST(RecvWindowTest, LargerInitialWindowIsAnnouncedByTheFirstUpdate) {
  RecvWindow w(1024 * kKiB, 16 * 1024 * kKiB, t0);
  EXPECT_EQ(w.credit(), kDefaultWindow);  // what the peer assumes until told
  EXPECT_EQ(w.TakeUpdate(t0, milliseconds(1), true), 768 * kKiB);
  EXPECT_EQ(w.window(), 1024 * kKiB);  // forced updates never tune
  EXPECT_EQ(w.credit(), 1024 * kKiB);
}

TEST(RecvWindowTest, AutoTuningDoublesWhenUpdatesComeWithinFourRoundTrips) {
  const struct {
    const char* name;
    milliseconds rtt;
    milliseconds since_last_update;
    uint32_t window, max;
    uint32_t want_window;
  } kCases[] = {
      {"fast reader doubles", milliseconds(10), milliseconds(39), 256 * kKiB, 16384 * kKiB,
       512 * kKiB},
      {"four round trips is not fast", milliseconds(10), milliseconds(40), 256 * kKiB, 16384 * kKiB,
       256 * kKiB},
      {"unknown round trip never tunes", milliseconds(0), milliseconds(0), 256 * kKiB, 16384 * kKiB,
       256 * kKiB},
      {"capped at max", milliseconds(10), milliseconds(1), 12288 * kKiB, 16384 * kKiB,
       16384 * kKiB},
      {"at max stays", milliseconds(10), milliseconds(1), 16384 * kKiB, 16384 * kKiB, 16384 * kKiB},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RecvWindow w(c.window, c.max, t0);
    // Bring credit to the full window first (a forced update at t0), then use half of it.
    (void)w.TakeUpdate(t0, {}, true);
    ASSERT_TRUE(w.OnData(c.window / 2));
    w.OnConsumed(c.window / 2);
    uint32_t delta = w.TakeUpdate(t0 + c.since_last_update, c.rtt, false);
    EXPECT_EQ(w.window(), c.want_window);
    EXPECT_EQ(delta, c.want_window - c.window / 2);
    EXPECT_EQ(w.credit(), c.want_window);
  }
}

TEST(RecvWindowTest, SustainedFastReadingGrowsToTheMaximumAndNoFurther) {
  const uint32_t max = 16 * 1024 * kKiB;
  RecvWindow w(kDefaultWindow, max, t0);
  Clock::time_point now = t0;
  for (int i = 0; i < 40; ++i) {
    uint32_t n = w.credit();
    ASSERT_TRUE(w.OnData(n));
    w.OnConsumed(n);
    now += milliseconds(1);
    EXPECT_GT(w.TakeUpdate(now, milliseconds(5), false), 0u);
  }
  EXPECT_EQ(w.window(), max);
  EXPECT_EQ(w.credit(), max);
}

TEST(RecvWindowTest, GrowthStaysWithinTheBudgetGiven) {
  for (uint32_t budget : {0u, 1u, 100 * kKiB, 256 * kKiB, 1024 * kKiB}) {
    SCOPED_TRACE(budget);
    RecvWindow w(kDefaultWindow, 16 * 1024 * kKiB, t0);
    ASSERT_TRUE(w.OnData(kDefaultWindow));
    w.OnConsumed(kDefaultWindow);
    (void)w.TakeUpdate(t0 + milliseconds(1), milliseconds(10), false, budget);
    EXPECT_EQ(w.window(), kDefaultWindow + std::min(budget, kDefaultWindow));
  }
}

TEST(SendWindowTest, TakesWhatIsAvailableAndRefusesOverflow) {
  SendWindow s;
  EXPECT_EQ(s.available(), kDefaultWindow);
  EXPECT_EQ(s.Take(100), 100u);
  EXPECT_EQ(s.Take(kDefaultWindow), kDefaultWindow - 100);
  EXPECT_EQ(s.Take(1), 0u);
  EXPECT_TRUE(s.Grow(10));
  EXPECT_EQ(s.available(), 10u);
  EXPECT_TRUE(s.Grow(std::numeric_limits<uint32_t>::max() - 10));
  EXPECT_FALSE(s.Grow(1));
  EXPECT_EQ(s.available(), std::numeric_limits<uint32_t>::max());
}

TEST(ByteRingTest, KeepsOrderAcrossWrapAndGrowth) {
  ByteRing ring;
  std::deque<uint8_t> model;
  std::mt19937 rng(7);
  uint8_t next = 0;
  for (int i = 0; i < 2000; ++i) {
    size_t add = rng() % 3000;
    std::vector<uint8_t> in(add);
    for (auto& b : in) b = next++;
    ring.Append(in);
    model.insert(model.end(), in.begin(), in.end());
    std::vector<uint8_t> out(rng() % 3500);
    size_t n = ring.Read(out);
    ASSERT_EQ(n, std::min(out.size(), model.size()));
    for (size_t k = 0; k < n; ++k) {
      ASSERT_EQ(out[k], model.front());
      model.pop_front();
    }
    ASSERT_EQ(ring.size(), model.size());
  }
  EXPECT_LE(ring.capacity(), 64u * 1024);  // grows with the backlog, not with the traffic
  ring.Clear();
  EXPECT_TRUE(ring.empty());
  EXPECT_EQ(ring.capacity(), 0u);
}

// A drained ring gives big storage back (an idle stream holds at most kKeptCapacity) and
// keeps small storage (a stream fed small messages does not allocate per message).
TEST(ByteRingTest, DrainedRingKeepsOnlySmallStorage) {
  struct Case {
    size_t backlog;
    size_t kept;
  };
  for (Case c : {Case{100, 4096}, Case{ByteRing::kKeptCapacity, ByteRing::kKeptCapacity},
                 Case{ByteRing::kKeptCapacity + 1, 0}, Case{300000, 0}}) {
    SCOPED_TRACE(c.backlog);
    ByteRing ring;
    std::vector<uint8_t> in(c.backlog, 7);
    ring.Append(in);
    EXPECT_GE(ring.capacity(), c.backlog);
    std::vector<uint8_t> out(c.backlog - 1);
    EXPECT_EQ(ring.Read(out), out.size());
    EXPECT_GE(ring.capacity(), c.backlog);  // not drained yet: nothing moves
    uint8_t last = 0;
    EXPECT_EQ(ring.Read(std::span<uint8_t>(&last, 1)), 1u);
    EXPECT_EQ(last, 7);
    EXPECT_TRUE(ring.empty());
    EXPECT_EQ(ring.capacity(), c.kept);
    ring.Append(in);  // usable again after giving its storage back
    EXPECT_EQ(ring.size(), c.backlog);
  }
}

// A busy stream drains and refills all the time. Each refill starts at the size recent fills
// reached instead of doubling up from the bottom (which copies the backlog at every step), and
// that start size comes down only after a run of smaller fills.
TEST(ByteRingTest, RefillStartsAtTheRecentFillSize) {
  ByteRing ring;
  std::vector<uint8_t> big(100000, 1), small(10, 2), out(100000);
  ring.Append(big);
  ASSERT_EQ(ring.Read(out), big.size());
  EXPECT_EQ(ring.capacity(), 0u);  // storage still goes back while drained
  for (int i = 0; i < 16; i++) {
    ring.Append(small);
    EXPECT_EQ(ring.capacity(), 131072u) << "fill " << i;
    ASSERT_EQ(ring.Read(out), small.size());
  }
  ring.Append(small);
  EXPECT_EQ(ring.capacity(), 65536u);  // halved after 16 smaller fills
  ring.Append(big);
  EXPECT_EQ(ring.capacity(), 131072u);
  ring.Clear();
  ring.Append(small);
  EXPECT_EQ(ring.capacity(), 4096u);  // a cleared ring forgets
}

}  // namespace
}  // namespace qov::libp2p::yamux
