// The GossipSub bookkeeping as a state machine: peers, RPCs and the clock in, pending RPCs and
// accepted messages out. No sockets.
#include "pkg/libp2p/pubsub/gossipsub.h"

#include <gtest/gtest.h>

#include "tests/libp2p/pubsub/helpers.h"

namespace qov::libp2p::pubsub {
namespace {

using namespace std::chrono_literals;
using test::Author;

class GossipSubTest : public ::testing::Test {
 protected:
  GossipSubTest() : self_(1), g_(Config{}, self_.id, 42) {}

  // Adds n peers (authors seeded from `first`), subscribed to the topics.
  std::vector<PeerId> AddPeers(int n, std::vector<std::string> topics, PeerKind kind = PeerKind::kGossipSub11,
                               bool outbound = false, uint8_t first = 0) {
    std::vector<PeerId> out;
    if (first == 0) first = next_;
    for (int i = 0; i < n; i++) {
      PeerId p = Author(static_cast<uint8_t>(first + i)).id;
      g_.AddPeer(p, kind, outbound);
      EXPECT_TRUE(g_.HandleRPC(p, test::Subscribe(topics), now_).empty());
      out.push_back(p);
    }
    next_ = static_cast<uint8_t>(first + n);
    return out;
  }
  // Drains every outbox.
  std::map<PeerId, pb::RPC> Drain() {
    std::map<PeerId, pb::RPC> out;
    for (const auto& p : g_.TakeDirty()) {
      if (g_.HasPending(p)) out[p] = g_.TakePending(p);
    }
    return out;
  }
  static int Grafts(const pb::RPC& r, const std::string& topic) {
    int n = 0;
    for (const auto& x : r.control().graft()) n += x.topicid() == topic;
    return n;
  }
  static const pb::ControlPrune* FindPrune(const pb::RPC& r, const std::string& topic) {
    for (const auto& x : r.control().prune()) {
      if (x.topicid() == topic) return &x;
    }
    return nullptr;
  }
  void Tick(int n = 1) {
    for (int i = 0; i < n; i++) {
      now_ += 1s;
      g_.Heartbeat(now_);
    }
  }
  // Hands msg from p through validation as accepted.
  bool Receive(const PeerId& p, const pb::Message& m) {
    auto c = g_.HandleRPC(p, test::Publish({m}), now_);
    if (c.size() != 1) return false;
    return g_.Accept(c[0], now_);
  }

  Author self_;
  GossipSub g_;
  Clock::time_point now_ = Clock::time_point() + 1000h;
  uint8_t next_ = 10;
};

TEST_F(GossipSubTest, JoinAnnouncesAndGraftsUpToD) {
  auto gossip = AddPeers(8, {"t"});
  auto flood = AddPeers(2, {"t"}, PeerKind::kFloodSub);
  auto other = AddPeers(2, {"u"});
  Drain();
  g_.Join("t", now_);
  EXPECT_EQ(g_.MeshPeers("t").size(), 6u);
  auto out = Drain();
  EXPECT_EQ(out.size(), 12u);  // everyone hears of the subscription
  int grafted = 0;
  for (auto& [p, rpc] : out) {
    ASSERT_EQ(rpc.subscriptions_size(), 1);
    EXPECT_TRUE(rpc.subscriptions(0).subscribe());
    grafted += Grafts(rpc, "t");
    if (Grafts(rpc, "t")) {
      EXPECT_TRUE(std::find(gossip.begin(), gossip.end(), p) != gossip.end());
    }
  }
  EXPECT_EQ(grafted, 6);
  // A stream opened later starts with the greeting.
  g_.Greet(other[0]);
  auto greet = Drain();
  ASSERT_EQ(greet[other[0]].subscriptions_size(), 1);
  EXPECT_EQ(greet[other[0]].subscriptions(0).topicid(), "t");
}

TEST_F(GossipSubTest, HeartbeatFillsTheMeshWithOutboundQuota) {
  g_.Join("t", now_);
  AddPeers(2, {"t"});
  Tick();
  EXPECT_EQ(g_.MeshPeers("t").size(), 2u);  // below Dlo: all there is
  AddPeers(12, {"t"});
  auto out = AddPeers(3, {"t"}, PeerKind::kGossipSub11, /*outbound=*/true);
  Tick();
  // Refilled to D, then outbound peers grafted until Dout of them are in.
  auto mesh = g_.MeshPeers("t");
  EXPECT_GE(mesh.size(), 6u);
  EXPECT_LE(mesh.size(), 8u);
  EXPECT_GE(std::count_if(mesh.begin(), mesh.end(), [&](const PeerId& p) {
              return std::find(out.begin(), out.end(), p) != out.end();
            }), 2);
}

TEST_F(GossipSubTest, HeartbeatPrunesAnOversubscribedMeshKeepingOutboundPeers) {
  g_.Join("t", now_);
  auto in = AddPeers(12, {"t"});
  auto out = AddPeers(3, {"t"}, PeerKind::kGossipSub11, /*outbound=*/true);
  // Inbound GRAFTs fill it to Dhi, outbound ones past it.
  for (const auto& p : in) g_.HandleRPC(p, test::Graft("t"), now_);
  for (const auto& p : out) g_.HandleRPC(p, test::Graft("t"), now_);
  ASSERT_EQ(g_.MeshPeers("t").size(), 15u);
  Drain();
  Tick();
  auto mesh = g_.MeshPeers("t");
  ASSERT_EQ(mesh.size(), 6u);
  EXPECT_GE(std::count_if(mesh.begin(), mesh.end(), [&](const PeerId& p) {
              return std::find(out.begin(), out.end(), p) != out.end();
            }), 2);
  int pruned = 0;
  for (auto& [p, rpc] : Drain()) {
    if (auto pr = FindPrune(rpc, "t")) {
      pruned++;
      EXPECT_EQ(pr->backoff(), 60u);
      EXPECT_TRUE(g_.InBackoff("t", p, now_));
    }
  }
  EXPECT_EQ(pruned, 9);
}

TEST_F(GossipSubTest, GraftHandling) {
  g_.Join("t", now_);
  auto p = AddPeers(1, {"t"})[0];
  auto q = AddPeers(1, {"t"}, PeerKind::kGossipSub10)[0];
  Drain();
  // Unknown topic: ignored, no answer.
  g_.HandleRPC(p, test::Graft("nope"), now_);
  EXPECT_TRUE(Drain().empty());
  // Known topic: joins the mesh.
  g_.HandleRPC(p, test::Graft("t"), now_);
  EXPECT_EQ(g_.MeshPeers("t"), std::vector<PeerId>{p});
  // After a PRUNE, a GRAFT within the backoff is answered with a PRUNE and extends it.
  g_.HandleRPC(p, test::Prune("t", 30), now_);
  EXPECT_TRUE(g_.MeshPeers("t").empty());
  now_ += 10s;
  g_.HandleRPC(p, test::Graft("t"), now_);
  EXPECT_TRUE(g_.MeshPeers("t").empty());
  auto out = Drain();
  ASSERT_NE(FindPrune(out[p], "t"), nullptr);
  EXPECT_EQ(FindPrune(out[p], "t")->backoff(), 60u);
  EXPECT_TRUE(g_.InBackoff("t", p, now_ + 59s));
  // A v1.0 peer's PRUNE carries no backoff.
  g_.HandleRPC(q, test::Prune("t"), now_);
  g_.HandleRPC(q, test::Graft("t"), now_);
  out = Drain();
  ASSERT_NE(FindPrune(out[q], "t"), nullptr);
  EXPECT_FALSE(FindPrune(out[q], "t")->has_backoff());
}

TEST_F(GossipSubTest, FullMeshTakesOnlyOutboundGrafts) {
  g_.Join("t", now_);
  auto in = AddPeers(13, {"t"});
  auto out = AddPeers(1, {"t"}, PeerKind::kGossipSub11, true);
  for (int i = 0; i < 12; i++) g_.HandleRPC(in[i], test::Graft("t"), now_);
  ASSERT_GE(g_.MeshPeers("t").size(), 12u);
  size_t before = g_.MeshPeers("t").size();
  Drain();
  g_.HandleRPC(in[12], test::Graft("t"), now_);
  EXPECT_EQ(g_.MeshPeers("t").size(), before);
  EXPECT_NE(FindPrune(Drain()[in[12]], "t"), nullptr);
  g_.HandleRPC(out[0], test::Graft("t"), now_);
  EXPECT_EQ(g_.MeshPeers("t").size(), before + 1);
}

TEST_F(GossipSubTest, PruneBackoffIsHonouredAndCapped) {
  g_.Join("t", now_);
  auto p = AddPeers(1, {"t"})[0];
  Tick();
  ASSERT_EQ(g_.MeshPeers("t").size(), 1u);
  g_.HandleRPC(p, test::Prune("t", 5), now_);
  Tick(5);
  EXPECT_TRUE(g_.MeshPeers("t").empty()) << "regrafted within the backoff and its slack";
  Tick(2);
  EXPECT_EQ(g_.MeshPeers("t").size(), 1u);
  // Asking for a year gets the cap (an hour).
  g_.HandleRPC(p, test::Prune("t", 365ull * 24 * 3600), now_);
  EXPECT_TRUE(g_.InBackoff("t", p, now_ + 59min));
  EXPECT_FALSE(g_.InBackoff("t", p, now_ + 61min));
  // PRUNEs for topics we are not in leave nothing behind.
  g_.HandleRPC(p, test::Prune("elsewhere", 100), now_);
  EXPECT_FALSE(g_.InBackoff("elsewhere", p, now_));
}

TEST_F(GossipSubTest, MessagesAreCheckedDeduplicatedAndForwarded) {
  g_.Join("t", now_);
  auto mesh = AddPeers(3, {"t"});
  auto flood = AddPeers(1, {"t"}, PeerKind::kFloodSub);
  auto outsider = AddPeers(1, {"u"});
  Tick();
  Drain();
  Author a(200);
  pb::Message m = a.Sign("t", "x", 1);

  auto c = g_.HandleRPC(mesh[0], test::Publish({m}), now_);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].received_from, mesh[0]);
  EXPECT_EQ(c[0].info.author, a.id);
  // The same message from another peer while the first copy is being checked: dropped.
  EXPECT_TRUE(g_.HandleRPC(mesh[1], test::Publish({m}), now_).empty());
  ASSERT_TRUE(g_.Accept(c[0], now_));
  auto out = Drain();
  EXPECT_FALSE(out.contains(mesh[0])) << "sent back to where it came from";
  EXPECT_EQ(out[mesh[1]].publish_size(), 1);
  EXPECT_EQ(out[mesh[2]].publish_size(), 1);
  EXPECT_EQ(out[flood[0]].publish_size(), 1);
  EXPECT_FALSE(out.contains(outsider[0]));
  // Later copies are duplicates.
  EXPECT_TRUE(g_.HandleRPC(mesh[2], test::Publish({m}), now_).empty());
  EXPECT_EQ(g_.stats().duplicates, 2u);

  // Not forwarded: topics we are not in, our own messages, malformed ones.
  EXPECT_TRUE(g_.HandleRPC(mesh[0], test::Publish({a.Sign("u", "x", 2)}), now_).empty());
  EXPECT_TRUE(g_.HandleRPC(mesh[0], test::Publish({self_.Sign("t", "x", 3)}), now_).empty());
  pb::Message unsigned_msg = a.Sign("t", "x", 4);
  unsigned_msg.clear_signature();
  EXPECT_TRUE(g_.HandleRPC(mesh[0], test::Publish({unsigned_msg}), now_).empty());
  EXPECT_EQ(g_.stats().invalid, 1u);
  EXPECT_TRUE(Drain().empty());

  // A rejected message is not remembered as seen: a valid copy still gets through.
  pb::Message forged = a.Sign("t", "y", 5);
  (*forged.mutable_signature())[0] ^= 1;
  auto f = g_.HandleRPC(mesh[1], test::Publish({forged}), now_);
  ASSERT_EQ(f.size(), 1u);
  g_.Reject(f[0]);
  EXPECT_TRUE(Drain().empty());
  EXPECT_TRUE(Receive(mesh[2], a.Sign("t", "y", 5)));
}

TEST_F(GossipSubTest, InvalidTrafficGraylistsThePeerForAWhile) {
  g_.Join("t", now_);
  auto p = AddPeers(1, {"t"})[0];
  Author a(200);
  for (uint64_t i = 0; i < 17; i++) {
    pb::Message bad = a.Sign("t", "x", i);
    bad.set_signature(std::string(64, 'z'));
    auto c = g_.HandleRPC(p, test::Publish({bad}), now_);
    ASSERT_EQ(c.size(), 1u);
    g_.Reject(c[0]);
  }
  EXPECT_TRUE(g_.Graylisted(p));
  // Everything from it is ignored now, valid or not, control included.
  EXPECT_TRUE(g_.HandleRPC(p, test::Publish({a.Sign("t", "ok", 100)}), now_).empty());
  g_.HandleRPC(p, test::Graft("t"), now_);
  EXPECT_TRUE(g_.MeshPeers("t").empty() || g_.MeshPeers("t") == std::vector<PeerId>{p});
  EXPECT_GT(g_.stats().graylisted_rpcs, 0u);
  // The count halves every heartbeat.
  Tick();
  EXPECT_FALSE(g_.Graylisted(p));
  EXPECT_TRUE(Receive(p, a.Sign("t", "ok", 101)));
  // Malformed frames count the same way.
  for (int i = 0; i < 17; i++) g_.ReportMalformed(p);
  EXPECT_TRUE(g_.Graylisted(p));
}

TEST_F(GossipSubTest, IHaveAsksForUnseenIDsWithinLimits) {
  Config cfg;
  cfg.max_ihave_length = 10;
  cfg.max_ihave_messages = 2;
  GossipSub g(cfg, self_.id, 1);
  g.Join("t", now_);
  PeerId p = Author(10).id;
  g.AddPeer(p, PeerKind::kGossipSub11, false);
  g.HandleRPC(p, test::Subscribe({"t"}), now_);
  for (const auto& d : g.TakeDirty()) g.TakePending(d);
  Author a(200);
  // One seen already: not asked for.
  auto c = g.HandleRPC(p, test::Publish({a.Sign("t", "x", 1)}), now_);
  ASSERT_TRUE(g.Accept(c[0], now_));
  g.TakePending(p);
  std::vector<std::string> ids{a.ID(1)};
  for (uint64_t i = 2; i <= 8; i++) ids.push_back(a.ID(i));
  g.HandleRPC(p, test::IHave("t", ids), now_);
  pb::RPC out = g.TakePending(p);
  ASSERT_EQ(out.control().iwant_size(), 1);
  EXPECT_EQ(out.control().iwant(0).messageids_size(), 7);
  // Unknown topic: nothing. Budget: 3 more IDs this heartbeat, and a third IHAVE is ignored.
  g.HandleRPC(p, test::IHave("zzz", {a.ID(50)}), now_);
  EXPECT_FALSE(g.HasPending(p));
  std::vector<std::string> more;
  for (uint64_t i = 20; i < 30; i++) more.push_back(a.ID(i));
  // (the IHAVE for "zzz" counted as the second)
  g.HandleRPC(p, test::IHave("t", more), now_);
  EXPECT_FALSE(g.HasPending(p));
  g.Heartbeat(now_ + 1s);
  g.TakePending(p);
  g.HandleRPC(p, test::IHave("t", more), now_);
  out = g.TakePending(p);
  ASSERT_EQ(out.control().iwant_size(), 1);
  EXPECT_EQ(out.control().iwant(0).messageids_size(), 10);
}

TEST_F(GossipSubTest, IWantIsServedAtMostThreeTimesPerPeer) {
  g_.Join("t", now_);
  auto p = AddPeers(2, {"t"});
  Author a(200);
  ASSERT_TRUE(Receive(p[0], a.Sign("t", "x", 1)));
  Drain();
  std::string id = a.ID(1);
  int served = 0;
  for (int i = 0; i < 10; i++) {
    // A flood of IWANTs for the same and for unknown IDs.
    g_.HandleRPC(p[1], test::IWant({id, id, "unknown"}), now_);
    served += g_.TakePending(p[1]).publish_size();
  }
  EXPECT_EQ(served, 3);
  // After the message leaves the cache (5 heartbeats), nothing is served.
  Tick(5);
  g_.HandleRPC(p[0], test::IWant({id}), now_);
  EXPECT_EQ(g_.TakePending(p[0]).publish_size(), 0);
}

TEST_F(GossipSubTest, PublishFloodsOrUsesFanout) {
  auto gossip = AddPeers(8, {"t"});
  auto flood = AddPeers(1, {"t"}, PeerKind::kFloodSub);
  Drain();
  Author me = self_;
  // Flood publishing: every peer in the topic.
  g_.Publish(std::make_shared<pb::Message>(me.Sign("t", "x", 1)), me.ID(1), now_);
  EXPECT_EQ(Drain().size(), 9u);

  Config cfg;
  cfg.flood_publish = false;
  GossipSub g(cfg, self_.id, 7);
  for (uint8_t i = 0; i < 8; i++) {
    PeerId p = Author(10 + i).id;
    g.AddPeer(p, PeerKind::kGossipSub11, false);
    g.HandleRPC(p, test::Subscribe({"t"}), now_);
  }
  PeerId f = Author(30).id;
  g.AddPeer(f, PeerKind::kFloodSub, false);
  g.HandleRPC(f, test::Subscribe({"t"}), now_);
  g.TakeDirty();
  g.Publish(std::make_shared<pb::Message>(me.Sign("t", "x", 2)), me.ID(2), now_);
  auto targets = g.TakeDirty();
  EXPECT_EQ(targets.size(), 7u);  // D fanout peers and the floodsub peer
  EXPECT_EQ(g.FanoutPeers("t").size(), 6u);
  for (const auto& p : targets) g.TakePending(p);
  // The fanout outlives publications by its TTL only.
  g.Heartbeat(now_ + 30s);
  EXPECT_EQ(g.FanoutPeers("t").size(), 6u);
  g.Heartbeat(now_ + 61s);
  EXPECT_TRUE(g.FanoutPeers("t").empty());
}

TEST_F(GossipSubTest, GossipGoesToPeersOutsideTheMesh) {
  g_.Join("t", now_);
  auto peers = AddPeers(20, {"t"});
  Tick();
  Drain();
  Author a(200);
  ASSERT_TRUE(Receive(peers[0], a.Sign("t", "x", 1)));
  Drain();
  Tick();
  auto mesh = g_.MeshPeers("t");
  int told = 0;
  for (auto& [p, rpc] : Drain()) {
    if (rpc.control().ihave_size() == 0) continue;
    told++;
    EXPECT_TRUE(std::find(mesh.begin(), mesh.end(), p) == mesh.end());
    EXPECT_EQ(rpc.control().ihave(0).messageids(0), a.ID(1));
  }
  EXPECT_EQ(told, 6);  // max(Dlazy, 25 % of 14)
  // Three heartbeats of gossip, then the message drops out of the gossip windows.
  Tick(2);
  Drain();
  Tick();
  for (auto& [p, rpc] : Drain()) EXPECT_EQ(rpc.control().ihave_size(), 0);
}

TEST_F(GossipSubTest, LeavePrunesTheMeshWithTheUnsubscribeBackoff) {
  g_.Join("t", now_);
  auto peers = AddPeers(3, {"t"});
  Tick();
  Drain();
  g_.Leave("t", now_);
  EXPECT_TRUE(g_.MeshPeers("t").empty());
  for (auto& [p, rpc] : Drain()) {
    ASSERT_EQ(rpc.subscriptions_size(), 1);
    EXPECT_FALSE(rpc.subscriptions(0).subscribe());
    ASSERT_NE(FindPrune(rpc, "t"), nullptr);
    EXPECT_EQ(FindPrune(rpc, "t")->backoff(), 10u);
  }
  // Their messages are no longer taken.
  EXPECT_TRUE(g_.HandleRPC(peers[0], test::Publish({Author(200).Sign("t", "x", 1)}), now_).empty());
}

TEST_F(GossipSubTest, BoundsOnWhatOnePeerCanCost) {
  Config cfg;
  cfg.max_pending_bytes = 4096;
  cfg.max_peer_topics = 3;
  GossipSub g(cfg, self_.id, 3);
  g.Join("t", now_);
  PeerId slow = Author(10).id, src = Author(11).id;
  g.AddPeer(slow, PeerKind::kFloodSub, false);
  g.AddPeer(src, PeerKind::kGossipSub11, false);
  g.HandleRPC(slow, test::Subscribe({"t", "a", "b", "c", "d"}), now_);
  EXPECT_EQ(g.TopicPeers("d").size(), 0u) << "topics past the per-peer bound are ignored";
  EXPECT_EQ(g.TopicPeers("t").size(), 1u);
  Author a(200);
  // A peer that never reads: its outbox stops growing at the bound.
  for (uint64_t i = 0; i < 100; i++) {
    auto c = g.HandleRPC(src, test::Publish({a.Sign("t", std::string(200, 'x'), i)}), now_);
    ASSERT_EQ(c.size(), 1u);
    g.Accept(c[0], now_);
  }
  pb::RPC pending = g.TakePending(slow);
  EXPECT_LT(pending.publish_size(), 100);
  EXPECT_LE(pending.ByteSizeLong(), 4096u + 512);
  EXPECT_GT(g.stats().dropped_outbound, 0u);
  // Removing a peer forgets it everywhere.
  g.RemovePeer(slow);
  EXPECT_TRUE(g.TopicPeers("t").empty());
  EXPECT_FALSE(g.HasPending(slow));
}

}  // namespace
}  // namespace qov::libp2p::pubsub
