// DHTDiscovery over a real dual DHT on a loopback host: the DHT refuses every "/qov/" key, so
// writes end in cache-only mode, reads are answered from the local cache, and DIDs the DHT
// cannot resolve are asked over the gossip topic.
#include "pkg/discovery/dht.h"

#include <gtest/gtest.h>

#include "pkg/util/log.h"
#include "tests/discovery/bus.h"
#include "tests/p2p/helpers.h"
#include "tests/support/async.h"

namespace qov::discovery {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace asio = boost::asio;

class DHTDiscoveryTest : public ::testing::Test {
 protected:
  DHTDiscoveryTest() {
    host_ = p2p::test::NewLoopbackHost(io_);
    auto d = NewDHTDiscovery(Context::Background(), *host_, DHTConfig{libp2p::kad::Mode::kServer, {}});
    EXPECT_TRUE(d) << d.error().message();
    dht_ = d.value();
    id_ = identity::NewIdentity().value();
    id_.Name = "alice";
  }
  ~DHTDiscoveryTest() override {
    (void)dht_->Close();
    (void)host_->Close();
    p2p::test::RunFor(io_, 20ms);
  }
  template <class T>
  T Run(asio::awaitable<T> aw) {
    return qov::test::Run(io_, std::move(aw));
  }

  asio::io_context io_;
  std::shared_ptr<p2p::Host> host_;
  std::shared_ptr<DHTDiscovery> dht_;
  identity::QOVIdentity id_;
  Context bg_ = Context::Background();
};

TEST_F(DHTDiscoveryTest, RegisteredIdentityIsCacheOnlyAndAnsweredFromTheCache) {
  LogCapture logs;
  ASSERT_TRUE(Run(dht_->RegisterIdentity(bg_, id_)));
  auto lines = logs.Lines();
  std::vector<std::string> skipped;
  for (const auto& l : lines) {
    if (l.starts_with("⚙️ DHT PutValue skipped (cache-only mode): ")) skipped.push_back(l);
  }
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_EQ(skipped[0], "⚙️ DHT PutValue skipped (cache-only mode): /qov/peer/" + id_.PeerID);
  EXPECT_EQ(skipped[1], "⚙️ DHT PutValue skipped (cache-only mode): /qov/did/" + id_.DID);
  EXPECT_TRUE(logs.Contains("Identity registered: DID=" + id_.DID.substr(0, 20) + "..., PeerID=" +
                            id_.PeerID.substr(0, 20) + "..."));
  EXPECT_EQ(dht_->GetStats().PutCount, 2);

  auto rec = Run(dht_->DiscoverAgentByDID(bg_, id_.DID));
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_EQ(rec.value().peer_id(), id_.PeerID);
  EXPECT_EQ(rec.value().name(), "alice");
  EXPECT_EQ(rec.value().description(), "alice Agent");
  auto stats = dht_->GetStats();
  EXPECT_EQ(stats.CacheHits, 2);
  EXPECT_EQ(stats.GetCount, 0);
  EXPECT_EQ(stats.QueryCount, 0);

  // The raw store: a refused put still succeeds; every get is counted.
  ASSERT_TRUE(Run(dht_->PutValue(bg_, "/qov/group/x", ToBytes("v"))));
  EXPECT_FALSE(Run(dht_->GetValue(bg_, "/qov/group/x")));
  EXPECT_FALSE(Run(dht_->GetValue(bg_, "/qov/group/y")));
  EXPECT_EQ(dht_->GetStats().GetCount, 2);
  EXPECT_EQ(dht_->GetStats().PutCount, 2);
}

TEST_F(DHTDiscoveryTest, UnknownDIDsFallBackToGossip) {
  auto stranger = identity::NewIdentity().value();
  // Without a gossip discovery the DHT's error is the answer.
  auto alone = Run(dht_->DiscoverAgentByDID(bg_, stranger.DID));
  ASSERT_FALSE(alone);
  EXPECT_TRUE(alone.error().message().starts_with("resolve DID: ")) << alone.error().message();

  discovery::test::Bus bus{io_};
  auto self = discovery::test::Join(bus);
  dht_->SetGossipDiscovery(self.node);
  {
    LogCapture logs;
    auto missing = Run(dht_->DiscoverAgentByDID(bg_, stranger.DID));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), alone.error().message());  // the DHT's error, not gossip's
    EXPECT_EQ(logs.Count("⚠️ DHT resolve failed, trying Gossip: "), 1u);
  }
  // Once another node on the topic knows the DID, the fallback answers.
  auto other = discovery::test::Join(bus);
  ASSERT_TRUE(Run(other.node->AnnounceIdentity(bg_, other.id)));
  bus.members.erase(bus.members.begin());  // our node missed the announcement
  auto known = Run(dht_->DiscoverAgentByDID(bg_, other.id.DID));
  ASSERT_TRUE(known) << known.error().message();
  EXPECT_EQ(known.value().peer_id(), other.id.PeerID);
}

TEST_F(DHTDiscoveryTest, CapabilitiesAndUsernames) {
  auto p1 = identity::NewIdentity().value().PeerID, p2 = identity::NewIdentity().value().PeerID;
  ASSERT_TRUE(Run(dht_->RegisterCapability(bg_, "chat", p1)));
  ASSERT_TRUE(Run(dht_->RegisterCapability(bg_, "chat", p1)));
  ASSERT_TRUE(Run(dht_->RegisterCapability(bg_, "chat", p2)));
  // Neither peer resolves: an empty answer, not an error.
  auto none = Run(dht_->DiscoverByCapability(bg_, "chat"));
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none.value().empty());
  ASSERT_TRUE(Run(dht_->RegisterIdentity(bg_, id_)));
  ASSERT_TRUE(Run(dht_->RegisterCapability(bg_, "chat", id_.PeerID)));
  auto found = Run(dht_->DiscoverByCapability(bg_, "chat"));
  ASSERT_TRUE(found);
  ASSERT_EQ(found.value().size(), 1u);
  EXPECT_EQ(found.value()[0].did(), id_.DID);
  auto unknown = Run(dht_->DiscoverByCapability(bg_, "fly"));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().message().starts_with("get capability: "));

  // Usernames: the value is logged whole up to 20 characters.
  LogCapture logs;
  ASSERT_TRUE(Run(dht_->RegisterUsername(bg_, "bob", std::string(20, 'x'))));
  ASSERT_TRUE(Run(dht_->RegisterUsername(bg_, "eve", std::string(21, 'y'))));
  EXPECT_TRUE(logs.Contains("Username registered: @bob → " + std::string(20, 'x')));
  EXPECT_FALSE(logs.Contains(std::string(20, 'x') + "..."));
  EXPECT_TRUE(logs.Contains("Username registered: @eve → " + std::string(20, 'y') + "..."));
  auto bob = Run(dht_->ResolveUsername(bg_, "bob"));
  ASSERT_TRUE(bob);
  EXPECT_EQ(bob.value(), std::string(20, 'x'));
  auto nobody = Run(dht_->ResolveUsername(bg_, "nobody"));
  ASSERT_FALSE(nobody);
  EXPECT_TRUE(nobody.error().message().starts_with("resolve username: "));
}

TEST_F(DHTDiscoveryTest, BootstrapReportsItsFailureOrTheConnectedPeers) {
  // Nobody to bootstrap from: the bootstrap fails at once, and that is the answer, without
  // waiting out the time it is given.
  dht_->bootstrap_wait = 30s;
  {
    LogCapture logs;
    auto failed = Run(dht_->Bootstrap(bg_));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "bootstrap DHT: no bootstrap peer reachable");
    EXPECT_TRUE(logs.Contains("DHT bootstrap starting..."));
    EXPECT_FALSE(logs.Contains("DHT bootstrap complete"));
  }

  // A DHT peer to bootstrap from: success, and the host's connections after the wait.
  auto other = p2p::test::NewLoopbackHost(io_);
  auto other_dht = NewDHTDiscovery(bg_, *other, DHTConfig{libp2p::kad::Mode::kServer, {}}).value();
  auto host = p2p::test::NewLoopbackHost(io_);
  auto dht = NewDHTDiscovery(bg_, *host, DHTConfig{libp2p::kad::Mode::kServer, {p2p::test::Info(*other)}}).value();
  p2p::test::Connect(io_, *host, *other);
  dht->bootstrap_wait = 50ms;
  LogCapture logs;
  auto ok = Run(dht->Bootstrap(bg_));
  EXPECT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(logs.Contains("DHT bootstrap complete, connected to 1 peers"));
  for (auto* d : {dht.get(), other_dht.get()}) (void)d->Close();
  for (auto* h : {host.get(), other.get()}) (void)h->Close();
  p2p::test::RunFor(io_, 20ms);
}

}  // namespace
}  // namespace qov::discovery
