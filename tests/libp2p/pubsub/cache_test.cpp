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

// IDs leave after the TTL, or oldest first when the cache is full; a departed ID is new again.
TEST(SeenCacheTest, ForgetsByAgeAndOldestFirstWhenFull) {
  Clock::time_point t0{};
  SeenCache seen(std::chrono::seconds(10), 3);
  EXPECT_TRUE(seen.Add("a", t0));
  EXPECT_FALSE(seen.Add("a", t0 + std::chrono::seconds(1)));
  EXPECT_TRUE(seen.Add("b", t0 + std::chrono::seconds(2)));
  EXPECT_TRUE(seen.Add("c", t0 + std::chrono::seconds(3)));
  EXPECT_TRUE(seen.Add("d", t0 + std::chrono::seconds(4)));  // full: "a" goes
  EXPECT_FALSE(seen.Has("a"));
  EXPECT_EQ(seen.Size(), 3u);

  seen.Expire(t0 + std::chrono::seconds(12));  // "b" is 10 s old
  EXPECT_FALSE(seen.Has("b"));
  EXPECT_TRUE(seen.Has("c"));
  EXPECT_TRUE(seen.Add("a", t0 + std::chrono::seconds(12)));
  seen.Expire(t0 + std::chrono::seconds(30));
  EXPECT_EQ(seen.Size(), 0u);
  for (int i = 0; i < 1000; i++) seen.Add(std::to_string(i), t0 + std::chrono::seconds(31));
  EXPECT_EQ(seen.Size(), 3u);
  EXPECT_TRUE(seen.Has("999"));
  EXPECT_FALSE(seen.Has("996"));
}

}  // namespace
}  // namespace qov::libp2p::pubsub
