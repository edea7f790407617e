#include "pkg/libp2p/pubsub/cache.h"

#include "tests/libp2p/pubsub/helpers.h"

#include <gtest/gtest.h>

#include <set>

namespace qov::libp2p::pubsub {
namespace {

MessagePtr Msg(const std::string& topic) {
  auto m = std::make_shared<pb::Message>();
  m->set_topic(topic);
  return m;
}

// IHAVE advertises the gossip windows only, one topic, and at most `max` IDs: a random subset
// when the windows hold more.
TEST(MessageCacheTest, GossipIDsAreTheTopicsRecentMessagesUpToTheLimit) {
  MessageCache cache(5, 3, 3);
  std::mt19937_64 rng(1);
  cache.Put("old", Msg("t"));
  for (int i = 0; i < 3; i++) cache.Shift();  // "old" leaves the gossip windows, not the cache
  for (int i = 0; i < 100; i++) cache.Put("m" + std::to_string(i), Msg("t"));
  cache.Put("other", Msg("u"));

  auto all = cache.GossipIDs("t", 1000, rng);
  EXPECT_EQ(all.size(), 100u);
  auto some = cache.GossipIDs("t", 10, rng);
  EXPECT_EQ(some.size(), 10u);
  std::set<std::string> distinct(some.begin(), some.end());
  EXPECT_EQ(distinct.size(), 10u);
  for (const auto& id : some) EXPECT_TRUE(id.starts_with("m")) << id;
  EXPECT_TRUE(cache.Has("old"));
}

// A shifted-out window is forgotten at once but freed a little at a time: with later Puts, and
// at the next Shift at the latest.
TEST(MessageCacheTest, ForgottenMessagesAreFreedGradually) {
  MessageCache cache(2, 1, 3);
  std::vector<std::weak_ptr<const pb::Message>> burst;
  for (int i = 0; i < 10; i++) {
    auto m = Msg("t");
    burst.push_back(m);
    cache.Put("b" + std::to_string(i), m);
  }
  cache.Shift();
  cache.Shift();
  EXPECT_FALSE(cache.Has("b0"));
  EXPECT_EQ(cache.Retired(), 10u);
  EXPECT_FALSE(burst[0].expired());  // not freed inside Shift

  cache.Put("x", Msg("t"));
  EXPECT_EQ(cache.Retired(), 10u - MessageCache::kFreedPerPut);
  cache.Shift();
  EXPECT_EQ(cache.Retired(), 0u);
  for (const auto& w : burst) EXPECT_TRUE(w.expired());
}

// IWANT serves one message to one peer at most `retransmissions` times; other peers keep their
// own count.
TEST(MessageCacheTest, EachPeerIsServedAMessageAFewTimes) {
  MessageCache cache(5, 3, 2);
  cache.Put("m", Msg("t"));
  PeerId a = test::Author(1).id, b = test::Author(2).id;
  EXPECT_NE(cache.GetForPeer("m", a), nullptr);
  EXPECT_NE(cache.GetForPeer("m", a), nullptr);
  EXPECT_EQ(cache.GetForPeer("m", a), nullptr);
  EXPECT_NE(cache.GetForPeer("m", b), nullptr);
  EXPECT_EQ(cache.GetForPeer("absent", b), nullptr);
}

// An ID stays at least the TTL and at most a slice (TTL/8) longer; when the cache is full, IDs of
// the oldest slice go first; a departed ID is new again; forgotten IDs are freed gradually.
TEST(SeenCacheTest, ForgetsByAgeAndOldestFirstWhenFull) {
  using std::chrono::seconds;
  Clock::time_point t0{};
  SeenCache seen(seconds(80), 3);  // slices of 10 s
  EXPECT_TRUE(seen.Add("a", t0));
  EXPECT_FALSE(seen.Add("a", t0 + seconds(1)));
  EXPECT_TRUE(seen.Add("b", t0 + seconds(5)));   // same slice as "a"
  EXPECT_TRUE(seen.Add("c", t0 + seconds(20)));  // a new slice
  EXPECT_TRUE(seen.Add("d", t0 + seconds(21)));  // full: one of "a", "b" goes
  EXPECT_EQ(seen.Size(), 3u);
  EXPECT_NE(seen.Has("a"), seen.Has("b"));
  EXPECT_TRUE(seen.Has("c"));

  seen.Expire(t0 + seconds(84));  // the first slice's newest ID ("b", 5 s) is 79 s old
  EXPECT_EQ(seen.Size(), 3u);
  seen.Expire(t0 + seconds(85));
  EXPECT_FALSE(seen.Has("a"));
  EXPECT_FALSE(seen.Has("b"));
  EXPECT_TRUE(seen.Has("c"));
  EXPECT_TRUE(seen.Add("a", t0 + seconds(85)));
  seen.Expire(t0 + seconds(200));
  EXPECT_EQ(seen.Size(), 0u);
  EXPECT_FALSE(seen.Has("d"));

  SeenCache big(seconds(80), 1 << 20);
  for (int i = 0; i < 10000; i++) big.Add(std::to_string(i), t0);
  // A burst at one instant still fills sets of bounded size.
  EXPECT_EQ(big.Slices(), 3u);
  for (int i = 0; i < 10000; i += 997) EXPECT_TRUE(big.Has(std::to_string(i))) << i;
  EXPECT_FALSE(big.Add("5000", t0));
  big.Expire(t0 + seconds(80));
  EXPECT_EQ(big.Size(), 0u);
  EXPECT_FALSE(big.Has("0"));
  EXPECT_EQ(big.Retired(), 10000u);  // none freed inside the Expire that let them go
  big.Add("x", t0 + seconds(81));
  EXPECT_EQ(big.Retired(), 10000u - SeenCache::kFreedPerAdd);
  for (int i = 0; i < 5; i++) big.Expire(t0 + seconds(82));
  EXPECT_EQ(big.Retired(), 0u);
  EXPECT_TRUE(big.Has("x"));
}

}  // namespace
}  // namespace qov::libp2p::pubsub
