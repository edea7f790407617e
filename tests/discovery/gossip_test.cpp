// GossipDiscovery over an in-memory topic: announcements and their duplicates, records whose DID
// names another peer, lookups answered by other nodes or by nobody, expiry, pruning and the
// bounds of the cache and the seen marks.
#include "pkg/discovery/gossip.h"

#include <gtest/gtest.h>

#include "pkg/util/log.h"
#include "pkg/util/plain_json.h"
#include "tests/discovery/bus.h"
#include "tests/p2p/helpers.h"
#include "tests/support/async.h"

namespace qov::discovery {
namespace {

using namespace std::chrono_literals;
using p2p::test::RunFor;
using test::Bus;
using test::Join;
using test::Member;
using Json = nlohmann::json;
namespace asio = boost::asio;

class GossipTest : public ::testing::Test {
 protected:
  // An announcement as another node writes it, delivered from `from`.
  void Announce(const libp2p::PeerId& from, const std::string& sender, Json record, int64_t seq) {
    Json msg = {{"type", "announce"}, {"senderId", sender},
                {"payload", {{"identity", std::move(record)}, {"seq", seq}}}};
    bus_.Deliver(from, ToBytes(msg.dump()));
    RunFor(io_, 20ms);
  }
  Json RecordOf(const identity::QOVIdentity& id) { return ToPlainJSON(IdentityRecord(id, false)); }
  std::optional<std::string> Cached(const Member& m, const std::string& key) {
    auto v = m.node->PeekCache(key);
    if (!v) return std::nullopt;
    return ToString(*v);
  }

  asio::io_context io_;
  Bus bus_{io_};
};

TEST_F(GossipTest, AnnouncementsAreCachedOnceAndOwnOrForeignTopicMessagesIgnored) {
  Member a = Join(bus_), b = Join(bus_);
  a.id.Capabilities = {"chat", "code"};
  LogCapture logs;
  ASSERT_TRUE(qov::test::Run(io_, a.node->AnnounceIdentity(Context::Background(), a.id)));
  RunFor(io_, 20ms);

  EXPECT_EQ(Cached(b, "/qov/did/" + a.id.DID), a.id.PeerID);
  ASSERT_TRUE(Cached(b, "/qov/peer/" + a.id.PeerID));
  EXPECT_EQ(Json::parse(*Cached(b, "/qov/cap/code")), Json::array({a.id.PeerID}));
  EXPECT_EQ(a.node->GetStats().AnnounceSent, 1);
  EXPECT_EQ(b.node->GetStats().AnnounceRecv, 1);
  EXPECT_EQ(logs.Count("📡 GossipDiscovery: received announce from "), 1u);
  EXPECT_TRUE(logs.Contains("DID=" + a.id.DID.substr(0, 20) + "..."));

  // The same announcement again (relayed by another neighbour): handled once.
  Json again = bus_.published.back();
  bus_.Deliver(a.peer, ToBytes(again.dump()));
  RunFor(io_, 20ms);
  EXPECT_EQ(b.node->GetStats().AnnounceRecv, 1);
  EXPECT_EQ(logs.Count("received announce"), 1u);

  // Our own message coming back from a neighbour, and a message on another topic: nothing.
  Member c = Join(bus_);
  bus_.Deliver(b.peer, ToBytes(again.dump()));
  size_t before = logs.Lines().size();
  auto foreign = Json{{"type", "announce"}, {"senderId", "x"}, {"payload", {{"identity", RecordOf(c.id)}, {"seq", 1}}}};
  bus_.Deliver(c.peer, ToBytes(foreign.dump()), "qov-global");
  RunFor(io_, 20ms);
  EXPECT_EQ(a.node->GetStats().AnnounceRecv, 0);
  EXPECT_EQ(b.node->GetStats().AnnounceRecv, 1);
  EXPECT_EQ(logs.Lines().size(), before + 1);  // only c's receipt of a's announcement
}

TEST_F(GossipTest, RecordsAreFiledOnlyUnderThePeerTheirDIDNames) {
  Member victim = Join(bus_), relay = Join(bus_);
  bus_.members.clear();  // neither listens
  Member forger = Join(bus_), listener = Join(bus_);
  Json card = {{"did", victim.id.DID}, {"name", "victim card"}, {"capabilities", {"pay"}}};
  Json stolen = RecordOf(victim.id);
  stolen["peer_id"] = forger.id.PeerID;
  Json no_did = RecordOf(victim.id);
  no_did.erase("did");
  Json web_card = {{"did", "did:web:example.com"}, {"name", "w"}};
  struct Case {
    const char* name;
    Json record;
    const char* log;
  } cases[] = {
      {"identity pointing the DID at another peer", stolen, "❌ GossipDiscovery: invalid AgentIdentity: DID "},
      {"identity without a DID", no_did, "❌ GossipDiscovery: invalid AgentIdentity: "},
      {"card whose DID names no peer", web_card, "❌ GossipDiscovery: invalid AgentCard: not a did:key DID"},
      {"not an object", Json("text"), "❌ GossipDiscovery: invalid AgentCard: "},
  };
  int64_t seq = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    auto recv = listener.node->GetStats().AnnounceRecv;
    Announce(forger.peer, forger.id.PeerID, c.record, seq++);
    EXPECT_EQ(logs.Count(c.log), 1u);  // the listener's
    EXPECT_EQ(listener.node->GetStats().AnnounceRecv, recv + 1);
    EXPECT_FALSE(Cached(listener, "/qov/did/" + victim.id.DID));
    EXPECT_FALSE(Cached(listener, "/qov/peer/" + forger.id.PeerID));
  }

  // A card relayed by a neighbour belongs to its DID's peer, not to the neighbour.
  Announce(relay.peer, victim.id.PeerID, card, seq++);
  EXPECT_EQ(Cached(listener, "/qov/did/" + victim.id.DID), victim.id.PeerID);
  EXPECT_TRUE(Cached(listener, "/qov/peer/" + victim.id.PeerID));
  EXPECT_FALSE(Cached(listener, "/qov/peer/" + relay.id.PeerID));
  EXPECT_EQ(Json::parse(*Cached(listener, "/qov/cap/pay")), Json::array({victim.id.PeerID}));
  // Read back, a card gives a record without peer ID.
  auto rec = qov::test::Run(io_, listener.node->DiscoverByPeerID(Context::Background(), victim.id.PeerID));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec.value().did(), victim.id.DID);
  EXPECT_EQ(rec.value().peer_id(), "");
}

TEST_F(GossipTest, LookupsAreAnsweredOverTheTopicAndForgedAnswersRefused) {
  Member a = Join(bus_), b = Join(bus_);
  ASSERT_TRUE(qov::test::Run(io_, a.node->AnnounceIdentity(Context::Background(), a.id)));
  RunFor(io_, 20ms);
  // A node that joins later has heard nothing and asks: first the DID, then the peer record.
  Member late = Join(bus_);
  auto rec = qov::test::Run(io_, late.node->DiscoverByDID(Context::Background(), a.id.DID));
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_EQ(rec.value().peer_id(), a.id.PeerID);
  EXPECT_EQ(rec.value().did(), a.id.DID);
  EXPECT_EQ(late.node->GetStats().QuerySent, 2);
  EXPECT_EQ(late.node->GetStats().CacheMisses, 1);
  EXPECT_EQ(a.node->GetStats().ResponseSent + b.node->GetStats().ResponseSent, 4);
  RunFor(io_, 20ms);
  EXPECT_EQ(late.node->GetStats().ResponseRecv, 4);  // later answers are cached, not waited for

  // A node answering someone else's DID with itself is not believed; the lookup times out.
  Member liar = Join(bus_), asker = Join(bus_);
  Member stranger = Join(bus_);
  std::string key = "/qov/did/" + stranger.id.DID;
  bus_.members.erase(bus_.members.begin(), bus_.members.end() - 3);  // only liar, asker, stranger
  LogCapture logs;
  auto lookup = [&]() -> asio::awaitable<Result<v1::AgentIdentity>> {
    co_return co_await asker.node->DiscoverByDID(Context::Background(), stranger.id.DID);
  };
  Result<v1::AgentIdentity> got = Error("not run");
  bool done = false;
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
    got = co_await lookup();
    done = true;
  }, asio::detached);
  RunFor(io_, 20ms);
  Json lie = {{"type", "response"}, {"senderId", liar.id.PeerID},
              {"payload", {{"key", key}, {"value", Base64Encode(AsBytes(liar.id.PeerID))}}}};
  bus_.Deliver(liar.peer, ToBytes(lie.dump()));
  ASSERT_TRUE(p2p::test::RunUntil(io_, [&] { return done; }, 2s));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "query timeout for DID " + stranger.id.DID);
  EXPECT_EQ(logs.Count("❌ GossipDiscovery: invalid AgentIdentity: DID " + stranger.id.DID), 2u);
  EXPECT_FALSE(Cached(asker, key));
  EXPECT_FALSE(Cached(stranger, key));
}

TEST_F(GossipTest, UnansweredLookupsTimeOutAndLateAnswersAreStillCached) {
  Member a = Join(bus_), b = Join(bus_), target = Join(bus_);
  bus_.members.pop_back();  // target is not on the topic
  auto missing = qov::test::Run(io_, a.node->DiscoverByPeerID(Context::Background(), target.id.PeerID));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "query timeout for peer " + target.id.PeerID);
  auto sa = a.node->GetStats();
  EXPECT_EQ(sa.CacheMisses, 1);
  EXPECT_EQ(sa.QuerySent, 1);
  auto sb = b.node->GetStats();
  EXPECT_EQ(sb.QueryRecv, 1);
  EXPECT_EQ(sb.ResponseSent, 0);

  // A response nobody waits for any more is cached all the same.
  std::string key = "/qov/peer/" + target.id.PeerID;
  Json late = {{"type", "response"}, {"senderId", target.id.PeerID},
               {"payload", {{"key", key}, {"value", Base64Encode(AsBytes(RecordOf(target.id).dump()))}}}};
  bus_.Deliver(target.peer, ToBytes(late.dump()));
  RunFor(io_, 20ms);
  EXPECT_TRUE(Cached(a, key));
  auto hit = qov::test::Run(io_, a.node->DiscoverByPeerID(Context::Background(), target.id.PeerID));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit.value().peer_id(), target.id.PeerID);
  EXPECT_EQ(a.node->GetStats().CacheHits, 1);

  // The caller's context ends a lookup early; a failed publication unregisters it.
  auto ctx = Context::WithTimeout(Context::Background(), 50ms);
  Member other = Join(bus_);
  auto ended = qov::test::Run(io_, a.node->DiscoverByPeerID(ctx, other.id.PeerID + "x"));
  ASSERT_FALSE(ended);
  EXPECT_TRUE(is(ended.error(), ErrorKind::kDeadlineExceeded));
  a.adapter->fail = true;
  auto unpublished = qov::test::Run(io_, a.node->DiscoverByDID(Context::Background(), other.id.DID));
  ASSERT_FALSE(unpublished);
  EXPECT_EQ(unpublished.error().message(), "publish query: topic closed");
}

TEST_F(GossipTest, ExpiryPruningAndBounds) {
  test::Member a = Join(bus_);
  GossipOptions small;
  small.max_cache_entries = 8;
  small.max_seen_announces = 4;
  Member b = Join(bus_, small);
  std::vector<Member> others;
  for (int i = 0; i < 3; i++) others.push_back(Join(bus_));
  for (auto& o : others) {
    o.id.Capabilities = {"chat"};
    ASSERT_TRUE(qov::test::Run(io_, o.node->AnnounceIdentity(Context::Background(), o.id)));
  }
  RunFor(io_, 20ms);
  // Capability lists keep the peers in the order heard.
  EXPECT_EQ(Json::parse(*Cached(a, "/qov/cap/chat")),
            Json::array({others[0].id.PeerID, others[1].id.PeerID, others[2].id.PeerID}));
  EXPECT_EQ(a.node->GetCachedPeers().size(), 3u);
  size_t size = a.node->CacheSize();  // 3 peers, 3 DIDs, 1 capability

  // Expired entries still count in the size until pruned, but are no longer listed.
  bus_.Advance(31min);
  EXPECT_EQ(a.node->CacheSize(), size);
  EXPECT_TRUE(a.node->GetCachedPeers().empty());
  EXPECT_TRUE(a.node->DebugDumpCache().empty());
  EXPECT_EQ(a.node->PruneCache(), size);
  EXPECT_EQ(a.node->CacheSize(), 0u);

  // An old announcement repeated after its mark expired and was pruned is handled again.
  auto recv = a.node->GetStats().AnnounceRecv;
  bus_.Deliver(others[0].peer, ToBytes(bus_.published.front().dump()));
  RunFor(io_, 20ms);
  EXPECT_EQ(a.node->GetStats().AnnounceRecv, recv + 1);

  // A flood of distinct announcements keeps the small node within its bounds.
  for (int i = 0; i < 20; i++) {
    auto id = identity::NewIdentity().value();
    Announce(others[0].peer, id.PeerID, RecordOf(id), i);
  }
  EXPECT_LE(b.node->CacheSize(), 8u);
  EXPECT_EQ(b.node->GetStats().AnnounceRecv, 3 + 1 + 20);
}

TEST_F(GossipTest, ThePruneLoopRemovesExpiredEntriesOnItsOwn) {
  GossipOptions fast;
  fast.prune_interval = std::chrono::milliseconds(10);
  Member a = Join(bus_, fast), b = Join(bus_);
  ASSERT_TRUE(qov::test::Run(io_, b.node->AnnounceIdentity(Context::Background(), b.id)));
  RunFor(io_, 20ms);
  ASSERT_GT(a.node->CacheSize(), 0u);
  auto stop = Context::WithCancel(Context::Background());
  asio::co_spawn(io_, a.node->StartPruneLoop(stop), asio::detached);
  RunFor(io_, 30ms);
  EXPECT_GT(a.node->CacheSize(), 0u);  // nothing has expired yet
  bus_.Advance(31min);
  LogCapture logs;
  EXPECT_TRUE(p2p::test::RunUntil(io_, [&] { return a.node->CacheSize() == 0; }, 5s));
  EXPECT_TRUE(logs.Contains("🧹 GossipDiscovery: pruned 2 expired cache entries"));
  stop.Cancel();
  RunFor(io_, 20ms);
}

TEST(ParseIdentityFromJSON, IdentitiesCardsAndGarbage) {
  auto id = identity::NewIdentity().value();
  struct Case {
    std::string json;
    bool ok;
    std::string peer_id;
  } cases[] = {
      {R"({"did":")" + id.DID + R"(","peer_id":")" + id.PeerID + R"(","name":"n"})", true, id.PeerID},
      {R"({"did":")" + id.DID + R"(","name":"card","skills":[{"id":"s"}]})", true, ""},
      {R"({"peer_id":")" + id.PeerID + R"("})", false, ""},
      {R"({"did":""})", false, ""},
      {R"([1,2])", false, ""},
      {"not json", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto rec = ParseIdentityFromJSON(c.json);
    ASSERT_EQ(bool(rec), c.ok);
    if (!c.ok) {
      EXPECT_EQ(rec.error().message(), "unable to parse identity from JSON");
      continue;
    }
    EXPECT_EQ(rec.value().did(), id.DID);
    EXPECT_EQ(rec.value().peer_id(), c.peer_id);
  }
}

}  // namespace
}  // namespace qov::discovery
