// Agent cards between two nodes assembled as the daemon assembles them: a card published on A
// is announced (twice: by the publication and by the node's publish callback), B finds it by
// A's DID and by capability over the discovery topic, and matching two labels keeps only the
// cards that carry both.
#include <gtest/gtest.h>

#include "pkg/util/log.h"
#include "tests/cmd/assembled_nodes.h"

namespace qov::cmd {
namespace {

using namespace test;

std::vector<std::string> DIDs(const std::vector<v1::AgentCard>& cards) {
  std::vector<std::string> out;
  for (const auto& c : cards) out.push_back(c.did());
  return out;
}

class CardDiscoveryTest : public ::testing::Test {
 protected:
  fs::path dir_ = fs::temp_directory_path() / ("qovd-cards-" + std::to_string(::getpid()));
  void TearDown() override { fs::remove_all(dir_); }
};

TEST_F(CardDiscoveryTest, ACardPublishedOnOneNodeIsFoundByTheOther) {
  LogCapture logs;
  auto b = StartNode(dir_, "B", {});
  auto a = StartNode(dir_, "A", {b->Addr()});
  ASSERT_TRUE(logs.Contains("🃏 A2A layer ready (AgentCard + Task)"));
  ASSERT_TRUE(a->TopicHas("qov-discovery", {b->id.PeerID}));
  ASSERT_TRUE(b->TopicHas("qov-discovery", {a->id.PeerID}));

  v1::AgentCard card;
  card.set_name("Translator");
  card.set_description("translates");
  card.add_capabilities("translate");
  card.add_capabilities("summarize");
  auto* skill = card.add_skills();
  skill->set_id("fr");
  skill->set_name("French");
  skill->add_tags("french");
  auto published = a->Await(a->node->cards()->PublishCard(a->root, card));
  ASSERT_TRUE(published) << published.error().message();
  EXPECT_TRUE(logs.Contains("🃏 Agent Card published: Translator (2 capabilities)"));
  // The publication announces it, and so does the node's publish callback.
  ASSERT_TRUE(
      Eventually([&] { return logs.Count("📡 GossipDiscovery: announcing card Translator") == 2; }));
  EXPECT_FALSE(logs.Contains("⚠️ Re-announce with card failed"));
  // B has heard the card (A's identity record, announced at start, is replaced by it).
  ASSERT_TRUE(Eventually([&] {
    auto rec = b->node->gossip()->PeekCache("/qov/peer/" + a->id.PeerID);
    return rec && ToString(*rec).find("Translator") != std::string::npos;
  }));

  // By DID: from the gossip discovery, then from the cache.
  auto by_did = b->Await(b->node->cards()->DiscoverCard(b->root, a->id.DID));
  ASSERT_TRUE(by_did) << by_did.error().message();
  EXPECT_EQ(by_did.value().name(), "Translator");
  EXPECT_EQ(by_did.value().did(), a->id.DID);
  EXPECT_EQ(by_did.value().skills_size(), 0) << "a card made from the announced record";
  EXPECT_TRUE(logs.Contains("🃏 AgentCard from GossipDiscovery: Translator (" +
                            a->id.DID.substr(0, 20) + ")"));

  // By capability on B: nothing indexed, so the DHT is asked, then the cached peers are walked.
  auto by_cap = b->Await(b->node->cards()->DiscoverByCapability(b->root, "summarize"));
  ASSERT_TRUE(by_cap) << by_cap.error().message();
  EXPECT_EQ(DIDs(by_cap.value()), std::vector<std::string>{a->id.DID});
  auto absent = b->Await(b->node->cards()->DiscoverByCapability(b->root, "juggle"));
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "no agents found for capability: juggle");

  // B finds A under "translate", then publishes its own card with "translate" alone: both are
  // indexed there, and only A carries "summarize" too.
  auto translate = b->Await(b->node->cards()->DiscoverByCapability(b->root, "translate"));
  ASSERT_TRUE(translate) << translate.error().message();
  v1::AgentCard mine;
  mine.set_name("Basic");
  mine.add_capabilities("translate");
  ASSERT_TRUE(b->Await(b->node->cards()->PublishCard(b->root, mine)));
  auto both = b->Await(b->node->cards()->MatchAgents({"translate", "summarize"}));
  ASSERT_TRUE(both) << both.error().message();
  EXPECT_EQ(DIDs(both.value()), std::vector<std::string>{a->id.DID});
  auto one = b->Await(b->node->cards()->MatchAgents({"translate"}));
  ASSERT_TRUE(one);
  EXPECT_EQ(DIDs(one.value()), (std::vector<std::string>{a->id.DID, b->id.DID}));

  // A's card file is on disk, A's own.
  EXPECT_TRUE(fs::exists(dir_ / "A" / "agentcard.json"));
}

}  // namespace
}  // namespace qov::cmd
