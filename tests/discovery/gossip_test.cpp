// GossipDiscovery over an in-memory topic: announcements and their duplicates, records whose DID
// names another peer or that another peer signed, answers nobody asked for, lookups answered by
// other nodes or by nobody, hostile messages, expiry, pruning, the bounds of the cache and the
// seen marks, the node's own entries, and the announce schedule.
#include "pkg/discovery/gossip.h"

#include <gtest/gtest.h>

#include "pkg/discovery/ticker.h"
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

// Each test builds its nodes with Join on one shared bus, sends messages either through a node's
// own calls or as handwritten JSON, then runs the io_context so that the handlers finish before
// the caches, counters and log lines are checked. Nodes sit on the same single event loop, so
// nothing is handled while the test body itself runs. Entry ages follow the bus clock, which
// Advance moves, while the waits in RunFor and RunUntil take real time.
class GossipTest : public ::testing::Test {
 protected:
  // An announcement as the node `author` writes and signs it, relayed by `via`.
  void Announce(const libp2p::PeerId& author, const libp2p::PeerId& via, Json record, int64_t seq) {
    // The sender ID is the author's, not the relaying node's. Callers vary seq between messages of
    // one author so that a later record isn't dropped as a repeat of an earlier one.
    Json msg = {{"type", "announce"}, {"senderId", author.ToBase58()},
                {"payload", {{"identity", std::move(record)}, {"seq", seq}}}};
    // Relay takes the author first and the neighbour that hands the message over second.
    bus_.Relay(author, via, ToBytes(msg.dump()));
    // Delivery needs the event loop, so without this wait callers would check caches that have not
    // yet changed.
    RunFor(io_, 20ms);
  }
  // The record comes back as a plain JSON object so that a test can change or erase single fields
  // before it is sent.
  Json RecordOf(const identity::QOVIdentity& id) { return ToPlainJSON(IdentityRecord(id, false)); }
  // Peeking leaves the hit counter alone: a later test peeks at a stored key, then makes one
  // lookup and expects CacheHits to be exactly 1. An absent key gives nullopt, so a result can be
  // compared directly with an expected string.
  std::optional<std::string> Cached(const Member& m, const std::string& key) {
    auto v = m.node->PeekCache(key);
    if (!v) return std::nullopt;
    return ToString(*v);
  }

  // The bus is built from the io_context, so io_ has to be declared first; it is then also
  // destroyed last.
  asio::io_context io_;
  Bus bus_{io_};
};

TEST_F(GossipTest, AnnouncementsAreCachedOnceAndOwnOrForeignTopicMessagesIgnored) {
  Member a = Join(bus_), b = Join(bus_);
  // The capabilities are set on the member's own identity and reach the topic only because that
  // identity is passed to AnnounceIdentity afterwards.
  a.id.Capabilities = {"chat", "code"};
  LogCapture logs;
  ASSERT_TRUE(qov::test::Run(io_, a.node->AnnounceIdentity(Context::Background(), a.id)));
  RunFor(io_, 20ms);

  // One announcement fills three kinds of key: the DID key holds the bare peer ID, the peer key
  // holds the record, and each capability key holds a JSON array of peer IDs.
  EXPECT_EQ(Cached(b, "/qov/did/" + a.id.DID), a.id.PeerID);
  ASSERT_TRUE(Cached(b, "/qov/peer/" + a.id.PeerID));
  EXPECT_EQ(Json::parse(*Cached(b, "/qov/cap/code")), Json::array({a.id.PeerID}));
  EXPECT_EQ(a.node->GetStats().AnnounceSent, 1);
  EXPECT_EQ(b.node->GetStats().AnnounceRecv, 1);
  EXPECT_EQ(logs.Count("📡 GossipDiscovery: received announce from "), 1u);
  EXPECT_TRUE(logs.Contains("DID=" + a.id.DID.substr(0, 20) + "..."));

  // The same announcement again (relayed by another neighbour): handled once.
  Json again = bus_.published.back();
  // Deliver hands over the exact bytes a published, so b meets an announcement it has already
  // marked as seen.
  bus_.Deliver(a.peer, ToBytes(again.dump()));
  RunFor(io_, 20ms);
  EXPECT_EQ(b.node->GetStats().AnnounceRecv, 1);
  EXPECT_EQ(logs.Count("received announce"), 1u);

  // Our own message coming back from a neighbour, and a message on another topic: nothing.
  Member c = Join(bus_);
  // The author is a and the neighbour is b. Node a skips it as its own and b as a repeat, but c
  // joined after the first announcement and takes it as new.
  bus_.Relay(a.peer, b.peer, ToBytes(again.dump()));
  // The count is read before the loop runs again, so the line c logs for the relayed announcement
  // falls after it.
  size_t before = logs.Lines().size();
  auto foreign = Json{{"type", "announce"}, {"senderId", "x"}, {"payload", {{"identity", RecordOf(c.id)}, {"seq", 1}}}};
  // The record is well formed and comes from c itself, so the topic name is the reason it is
  // ignored. Had b taken it, its AnnounceRecv would have gone from 1 to 2.
  bus_.Deliver(c.peer, ToBytes(foreign.dump()), "qov-global");
  RunFor(io_, 20ms);
  EXPECT_EQ(a.node->GetStats().AnnounceRecv, 0);
  EXPECT_EQ(b.node->GetStats().AnnounceRecv, 1);
  EXPECT_EQ(logs.Lines().size(), before + 1);  // only c's receipt of a's announcement
}

TEST_F(GossipTest, RecordsAreFiledOnlyUnderThePeerTheirDIDNames) {
  Member victim = Join(bus_), relay = Join(bus_);
  // The first two members are joined only to obtain identities and peers. With the list cleared,
  // the forger and the listener are the only ones that hear what follows.
  bus_.members.clear();  // neither listens
  Member forger = Join(bus_), listener = Join(bus_);
  // The card has no peer_id field, so the peer it is filed under can come only from its DID.
  Json card = {{"did", victim.id.DID}, {"name", "victim card"}, {"capabilities", {"pay"}}};
  Json stolen = RecordOf(victim.id);
  // The DID still names the victim while the peer ID names the forger; this disagreement is what
  // the first case tests.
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
    Announce(forger.peer, forger.peer, c.record, seq++);
    // Exactly one line is expected because the forger signed the message and skips it as its own.
    EXPECT_EQ(logs.Count(c.log), 1u);  // the listener's
    // AnnounceRecv counts announcements heard, so it rises even when the record is refused.
    EXPECT_EQ(listener.node->GetStats().AnnounceRecv, recv + 1);
    EXPECT_FALSE(Cached(listener, "/qov/did/" + victim.id.DID));
    EXPECT_FALSE(Cached(listener, "/qov/peer/" + forger.id.PeerID));
  }

  // A card relayed by a neighbour belongs to its DID's peer, not to the neighbour.
  Announce(victim.peer, relay.peer, card, seq++);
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
  // The lookup takes two steps, since a DID entry yields only a peer ID: the first query fetches
  // that ID and the second fetches the record stored under it. Hence two queries are sent, though
  // just one cache miss is counted.
  auto rec = qov::test::Run(io_, late.node->DiscoverByDID(Context::Background(), a.id.DID));
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_EQ(rec.value().peer_id(), a.id.PeerID);
  EXPECT_EQ(rec.value().did(), a.id.DID);
  EXPECT_EQ(late.node->GetStats().QuerySent, 2);
  EXPECT_EQ(late.node->GetStats().CacheMisses, 1);
  // Both a and b hold both keys, so two queries answered by two nodes make four responses.
  EXPECT_EQ(a.node->GetStats().ResponseSent + b.node->GetStats().ResponseSent, 4);
  RunFor(io_, 20ms);
  EXPECT_EQ(late.node->GetStats().ResponseRecv, 4);  // later answers are cached, not waited for

  // A node answering someone else's DID with itself is not believed; the lookup times out.
  Member liar = Join(bus_), asker = Join(bus_);
  Member stranger = Join(bus_);
  std::string key = "/qov/did/" + stranger.id.DID;
  // The earlier nodes leave the topic so that they play no part in the next lookup. The stranger
  // has announced nothing, so it holds no entry for its own DID to answer with.
  bus_.members.erase(bus_.members.begin(), bus_.members.end() - 3);  // only liar, asker, stranger
  LogCapture logs;
  auto lookup = [&]() -> asio::awaitable<Result<v1::AgentIdentity>> {
    co_return co_await asker.node->DiscoverByDID(Context::Background(), stranger.id.DID);
  };
  // Result is given a placeholder error here, which the coroutine overwrites once the lookup ends.
  Result<v1::AgentIdentity> got = Error("not run");
  bool done = false;
  // The lookup runs detached because the test must deliver an answer while it is still waiting.
  // The coroutine writes to locals by reference, so the test has to see done before it returns.
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
    got = co_await lookup();
    done = true;
  }, asio::detached);
  // This lets the query go out and the lookup register itself; an answer delivered earlier would
  // count as unsolicited and be dropped for a different reason.
  RunFor(io_, 20ms);
  // A response carries its value in Base64. Here the value is the liar's own peer ID under the
  // stranger's DID, and that DID names a different peer.
  Json lie = {{"type", "response"}, {"senderId", liar.id.PeerID},
              {"payload", {{"key", key}, {"value", Base64Encode(AsBytes(liar.id.PeerID))}}}};
  bus_.Deliver(liar.peer, ToBytes(lie.dump()));
  // The refused answer doesn't end the lookup, which goes on until its query timeout; the two
  // seconds must be longer than that timeout.
  ASSERT_TRUE(p2p::test::RunUntil(io_, [&] { return done; }, 2s));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "query timeout for DID " + stranger.id.DID);
  // Only the asker looks at the answer: the stranger asked nothing.
  EXPECT_EQ(logs.Count("❌ GossipDiscovery: invalid AgentIdentity: DID " + stranger.id.DID), 1u);
  EXPECT_FALSE(Cached(asker, key));
  EXPECT_FALSE(Cached(stranger, key));
}

TEST_F(GossipTest, UnansweredLookupsTimeOutAndLateAnswersAreNotKept) {
  Member a = Join(bus_), b = Join(bus_), target = Join(bus_);
  // The target keeps its identity but no longer hears queries, so it cannot answer for itself.
  bus_.members.pop_back();  // target is not on the topic
  auto missing = qov::test::Run(io_, a.node->DiscoverByPeerID(Context::Background(), target.id.PeerID));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "query timeout for peer " + target.id.PeerID);
  auto sa = a.node->GetStats();
  EXPECT_EQ(sa.CacheMisses, 1);
  EXPECT_EQ(sa.QuerySent, 1);
  auto sb = b.node->GetStats();
  // b hears the query but has no entry for the key, and a node without the answer stays silent
  // instead of sending an empty response.
  EXPECT_EQ(sb.QueryRecv, 1);
  EXPECT_EQ(sb.ResponseSent, 0);

  // A response nobody waits for any more is not kept; one that answers a lookup is.
  std::string key = "/qov/peer/" + target.id.PeerID;
  // The record is complete and comes from the very peer it describes, so the later difference in
  // outcome depends only on whether a lookup is running.
  Json answer = {{"type", "response"}, {"senderId", target.id.PeerID},
                 {"payload", {{"key", key}, {"value", Base64Encode(AsBytes(RecordOf(target.id).dump()))}}}};
  bus_.Deliver(target.peer, ToBytes(answer.dump()));
  RunFor(io_, 20ms);
  EXPECT_FALSE(Cached(a, key));
  EXPECT_EQ(a.node->CacheSize(), 0u);
  Result<v1::AgentIdentity> asked = Error("not run");
  bool done = false;
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
    asked = co_await a.node->DiscoverByPeerID(Context::Background(), target.id.PeerID);
    done = true;
  }, asio::detached);
  RunFor(io_, 20ms);
  // The same bytes that were dropped above are taken now. Ignoring a response leaves no mark that
  // would block it later.
  bus_.Deliver(target.peer, ToBytes(answer.dump()));
  ASSERT_TRUE(p2p::test::RunUntil(io_, [&] { return done; }, 2s));
  ASSERT_TRUE(asked) << asked.error().message();
  EXPECT_TRUE(Cached(a, key));
  // This lookup is served from the entry that the answer left behind, which accounts for the one
  // cache hit.
  auto hit = qov::test::Run(io_, a.node->DiscoverByPeerID(Context::Background(), target.id.PeerID));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit.value().peer_id(), target.id.PeerID);
  EXPECT_EQ(a.node->GetStats().CacheHits, 1);

  // The caller's context ends a lookup early; a failed publication unregisters it.
  auto ctx = Context::WithTimeout(Context::Background(), 50ms);
  Member other = Join(bus_);
  // The added "x" makes a key that no node holds. The error kind tells the two ways of waiting in
  // vain apart: the caller's deadline gives kDeadlineExceeded, while the node's own limit gives
  // the "query timeout" message.
  auto ended = qov::test::Run(io_, a.node->DiscoverByPeerID(ctx, other.id.PeerID + "x"));
  ASSERT_FALSE(ended);
  EXPECT_TRUE(is(ended.error(), ErrorKind::kDeadlineExceeded));
  // From here on a's publications fail, and the lookup returns that error with a "publish query: "
  // prefix.
  a.adapter->fail = true;
  auto unpublished = qov::test::Run(io_, a.node->DiscoverByDID(Context::Background(), other.id.DID));
  ASSERT_FALSE(unpublished);
  EXPECT_EQ(unpublished.error().message(), "publish query: topic closed");
}

TEST_F(GossipTest, ExpiryPruningAndBounds) {
  test::Member a = Join(bus_);
  GossipOptions small;
  // Only b gets the small bounds; a keeps the defaults, so its cache can be checked without
  // evictions interfering.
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
  // The front of published is the announcement by others[0], the first one made on this bus.
  bus_.Deliver(others[0].peer, ToBytes(bus_.published.front().dump()));
  RunFor(io_, 20ms);
  EXPECT_EQ(a.node->GetStats().AnnounceRecv, recv + 1);

  // A flood of distinct announcements keeps the small node within its bounds.
  for (int i = 0; i < 20; i++) {
    // Every new identity brings at least a DID entry and a peer entry, so twenty of them offer 40
    // entries or more to a cache limited to 8.
    auto id = identity::NewIdentity().value();
    Announce(test::PeerOf(id), others[0].peer, RecordOf(id), i);
  }
  EXPECT_LE(b.node->CacheSize(), 8u);
  // The total is the three first announcements, the repeat delivered after 31 minutes and the
  // twenty of the flood. b counts the repeat as well, although PruneCache was called only on a.
  EXPECT_EQ(b.node->GetStats().AnnounceRecv, 3 + 1 + 20);
}

TEST_F(GossipTest, ThePruneLoopRemovesExpiredEntriesOnItsOwn) {
  GossipOptions fast;
  // The interval runs in real time while expiry follows the bus clock, so the loop can pass
  // several times over entries that are still fresh.
  fast.prune_interval = std::chrono::milliseconds(10);
  Member a = Join(bus_, fast), b = Join(bus_);
  ASSERT_TRUE(qov::test::Run(io_, b.node->AnnounceIdentity(Context::Background(), b.id)));
  RunFor(io_, 20ms);
  ASSERT_GT(a.node->CacheSize(), 0u);
  auto stop = Context::WithCancel(Context::Background());
  asio::co_spawn(io_, a.node->StartPruneLoop(stop), asio::detached);
  // Thirty milliseconds leave room for about three passes at this interval, which gives a loop
  // that removes fresh entries the chance to show itself.
  RunFor(io_, 30ms);
  EXPECT_GT(a.node->CacheSize(), 0u);  // nothing has expired yet
  bus_.Advance(31min);
  LogCapture logs;
  EXPECT_TRUE(p2p::test::RunUntil(io_, [&] { return a.node->CacheSize() == 0; }, 5s));
  // b announced without setting capabilities, so a holds two entries: one for the DID and one for
  // the peer.
  EXPECT_TRUE(logs.Contains("🧹 GossipDiscovery: pruned 2 expired cache entries"));
  // The loop runs detached on a's node, so it is cancelled and given time to end before the node
  // goes out of scope.
  stop.Cancel();
  RunFor(io_, 20ms);
}

TEST_F(GossipTest, HostileMessagesAreRefusedOnOneEscapedLineAndTheNodeCarriesOn) {
  Member a = Join(bus_), peer = Join(bus_);
  // The identity is spliced in as raw text because some cases are not meant to parse, and building
  // them as Json values would already require well-formed input.
  auto announce = [&](const std::string& identity) {
    return R"({"type":"announce","senderId":")" + peer.id.PeerID + R"(","payload":{"seq":1,"identity":)" +
           identity + "}}";
  };
  // The text comes to 1 + 140,000 × 2 + 2 = 280,003 bytes, over the 262,144 limit, without deep
  // nesting or a long string. The two cases before it are about 200,000 bytes, so they pass the
  // size limit and reach the limit they are named for.
  std::string many_numbers = "[";
  for (int i = 0; i < 140000; i++) many_numbers += "1,";
  many_numbers += "1]";
  struct Case {
    const char* name;
    std::string data;
    std::string log;
  } cases[] = {
      {"nested 100,000 levels", announce(std::string(100000, '[') + std::string(100000, ']')),
       "❌ GossipDiscovery: HandleMessage unmarshal error: JSON nested deeper than 64 levels"},
      {"a 200 KB string", announce(R"({"name":")" + std::string(200000, 'x') + R"("})"),
       "❌ GossipDiscovery: HandleMessage unmarshal error: JSON string over "},
      {"over the message size", announce(many_numbers),
       "❌ GossipDiscovery: HandleMessage unmarshal error: JSON text over 262144 bytes"},
      {"a type with a line feed and a terminal escape", R"({"type":"x\n\u001b[31mred","senderId":"s"})",
       R"(⚠️ GossipDiscovery: unknown message type: x\n\x1b[31mred)"},
      {"an 80 KB type", R"({"type":")" + std::string(80000, 't') + R"("})",
       "⚠️ GossipDiscovery: unknown message type: " + std::string(256, 't') + "..."},
      {"a record whose DID carries a line feed",
       announce(R"({"did":"did:key:z6Mk\nFAKE","peer_id":")" + peer.id.PeerID + R"("})"),
       "❌ GossipDiscovery: invalid AgentIdentity: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    // The handler is awaited directly, so its one log line is there as soon as the call returns,
    // with no need to run the loop for a while.
    ASSERT_NO_FATAL_FAILURE(qov::test::Run(
        io_, a.node->HandleMessage(peer.peer, peer.peer, kDiscoveryTopic, ToBytes(c.data))));
    EXPECT_EQ(logs.Count(c.log), 1u);
    auto lines = logs.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find('\n'), std::string::npos);
    EXPECT_EQ(lines[0].find('\x1b'), std::string::npos);
    // A quoted value is cut at 256 characters, so even the 80,000-character type leaves a line
    // well below 400 bytes.
    EXPECT_LT(lines[0].size(), 400u);
    EXPECT_EQ(a.node->CacheSize(), 0u);
  }
  // The node carries on with honest messages.
  ASSERT_TRUE(qov::test::Run(io_, peer.node->AnnounceIdentity(Context::Background(), peer.id)));
  RunFor(io_, 20ms);
  EXPECT_EQ(Cached(a, "/qov/did/" + peer.id.DID), peer.id.PeerID);
}

TEST_F(GossipTest, AnnouncementsAreTakenOnlyFromThePeerTheyDescribe) {
  Member victim = Join(bus_), forger = Join(bus_), relay = Join(bus_), listener = Join(bus_);
  victim.id.Capabilities = {"chat"};
  ASSERT_TRUE(qov::test::Run(io_, victim.node->AnnounceIdentity(Context::Background(), victim.id)));
  RunFor(io_, 20ms);
  std::string peer_key = "/qov/peer/" + victim.id.PeerID;
  // The listener's copy and the victim's own are kept separately because the checks compare each
  // node with the text it held before the forgeries.
  const std::string honest = *Cached(listener, peer_key);
  const std::string own = *Cached(victim, peer_key);

  // The DID and the peer ID agree, but the forger signed it: refused by every node that hears
  // it (the forger ignores its own message), whoever relays it.
  Json forged = RecordOf(victim.id);
  forged["name"] = "FORGED";
  forged["capabilities"] = {"evil"};
  Json forged_card = {{"did", victim.id.DID}, {"name", "FORGED"}, {"capabilities", {"evil"}}};
  // The refusal names both sides of the mismatch: the peer the record describes and the peer that
  // signed the message. The card has no peer ID, so for it the first comes from the DID.
  std::string why = "record of peer " + victim.id.PeerID + " announced by " + forger.id.PeerID;
  struct Case {
    const char* name;
    const Member& via;
    Json record;
    std::string log;
    // Four nodes are on the topic. Sent by the forger, the message is refused by victim, relay and
    // listener, which makes 3. Passed on by the relay, it is refused only by victim and listener,
    // which makes 2.
    size_t refusals;
  } cases[] = {
      {"identity sent by the forger", forger, forged, "❌ GossipDiscovery: invalid AgentIdentity: " + why, 3},
      {"identity relayed by another node", relay, forged, "❌ GossipDiscovery: invalid AgentIdentity: " + why, 2},
      {"card relayed by another node", relay, forged_card, "❌ GossipDiscovery: invalid AgentCard: " + why, 2},
  };
  int64_t seq = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Announce(forger.peer, c.via.peer, c.record, seq++);
    EXPECT_EQ(logs.Count(c.log), c.refusals);
    EXPECT_FALSE(logs.Contains("received announce"));
    // A refused record must leave nothing behind, so both the existing peer entry and the
    // capability that only the forgery claims are checked.
    for (const Member* m : {&listener, &victim}) {
      EXPECT_EQ(Cached(*m, peer_key), m == &victim ? own : honest);
      EXPECT_FALSE(Cached(*m, "/qov/cap/evil"));
    }
  }

  // The victim's own announcement relayed by a third node is taken.
  Member late = Join(bus_);
  Json relayed = RecordOf(victim.id);
  relayed["capabilities"] = {"chat"};
  // The author differs from the neighbour, yet the record is taken: the comparison is with the
  // signer, not with whoever passed the message on.
  Announce(victim.peer, relay.peer, relayed, seq++);
  EXPECT_EQ(Cached(late, "/qov/did/" + victim.id.DID), victim.id.PeerID);
  EXPECT_EQ(Json::parse(*Cached(late, "/qov/cap/chat")), Json::array({victim.id.PeerID}));

  // A node's own entries are never replaced from the topic, not even by a message that names it
  // as author (its own announcement replayed under another sender ID).
  Json replay = {{"type", "announce"}, {"senderId", forger.id.PeerID},
                 {"payload", {{"identity", forged}, {"seq", seq++}}}};
  {
    LogCapture logs;
    // HandleMessage takes the neighbour first and the author second, the reverse of Relay. With
    // the victim as author the signer matches the record, so only the rule about a node's own
    // record can refuse it.
    qov::test::Run(io_, victim.node->HandleMessage(forger.peer, victim.peer, kDiscoveryTopic,
                                                   ToBytes(replay.dump())));
    EXPECT_TRUE(logs.Contains("❌ GossipDiscovery: invalid AgentIdentity: record of this node"));
  }
  EXPECT_EQ(Cached(victim, peer_key), own);
  EXPECT_EQ(Cached(victim, "/qov/did/" + victim.id.DID), victim.id.PeerID);
  EXPECT_FALSE(Cached(victim, "/qov/cap/evil"));
}

TEST_F(GossipTest, AnswersAreTakenOnlyForOwnLookupsFromWhoMayGiveThem) {
  Member x = Join(bus_), y = Join(bus_);
  const std::string web_did = "did:web:example.com";
  std::string web_card = Json{{"did", web_did}, {"name", "w"}}.dump();
  // This record carries both x's DID and x's peer ID, so its content alone shows whether it
  // belongs under the key, whoever sends it.
  std::string bound = RecordOf(x.id).dump();
  struct Case {
    const char* name;
    // Without a running lookup the response is dropped before its content matters, so no refusal
    // is logged.
    bool asked;  // a lookup of the key is running
    std::string key, value;
    const Member& author;
    // An answer whose DID names its peer can be checked by anyone and is taken from any node. A
    // did:web DID names no peer, so only the peer that the answer points to may give it.
    bool taken;
  } cases[] = {
      {"unsolicited, even from the peer it names", false, "/qov/peer/" + x.id.PeerID, bound, x, false},
      {"a DID that names no peer, answered by another", true, "/qov/did/" + web_did, x.id.PeerID, y, false},
      {"a DID that names no peer, answered by that peer", true, "/qov/did/" + web_did, x.id.PeerID, x, true},
      {"a card that names no peer, answered by another", true, "/qov/peer/" + x.id.PeerID, web_card, y, false},
      {"a card that names no peer, answered by that peer", true, "/qov/peer/" + x.id.PeerID, web_card, x, true},
      {"a did:key DID, answered by anyone", true, "/qov/did/" + x.id.DID, x.id.PeerID, y, true},
      {"a bound record, answered by anyone", true, "/qov/peer/" + x.id.PeerID, bound, y, true},
      {"a did:key DID pointed at another peer", true, "/qov/did/" + x.id.DID, y.id.PeerID, y, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh asker alone on the topic starts with an empty cache and gets no answer except the
    // one handed to it below.
    bus_.members.clear();
    Member asker = Join(bus_);
    // With no lookup to wait for, done starts out true and the RunUntil below returns at once.
    bool done = !c.asked;
    if (c.asked) {
      asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
        // The numbers passed to substr are the prefix lengths: "/qov/did/" has 9 characters and
        // "/qov/peer/" has 10.
        if (c.key.starts_with("/qov/did/")) {
          (void)co_await asker.node->DiscoverByDID(Context::Background(), c.key.substr(9));
        } else {
          (void)co_await asker.node->DiscoverByPeerID(Context::Background(), c.key.substr(10));
        }
        done = true;
      }, asio::detached);
      RunFor(io_, 20ms);
    }
    Json answer = {{"type", "response"}, {"senderId", c.author.id.PeerID},
                   {"payload", {{"key", c.key}, {"value", Base64Encode(AsBytes(c.value))}}}};
    LogCapture logs;
    qov::test::Run(io_, asker.node->HandleMessage(c.author.peer, c.author.peer, kDiscoveryTopic,
                                                  ToBytes(answer.dump())));
    // The lookup must end within this iteration because its coroutine refers to asker and c. Even
    // an accepted DID answer leaves it waiting, since the peer record it asks for next gets no
    // answer here.
    ASSERT_TRUE(p2p::test::RunUntil(io_, [&] { return done; }, 2s));
    EXPECT_EQ(Cached(asker, c.key), c.taken ? std::optional(c.value) : std::nullopt);
    EXPECT_EQ(logs.Count("❌ GossipDiscovery: invalid "), c.asked && !c.taken ? 1u : 0u);
    // A response is counted on arrival, whether it is taken, refused or unsolicited.
    EXPECT_EQ(asker.node->GetStats().ResponseRecv, 1);
  }
}

TEST_F(GossipTest, TheCacheIsBoundedInBytesPerRecordAndPerCapabilityAndKeepsOwnEntries) {
  GossipOptions small;
  small.max_cache_bytes = 16 << 10;
  small.max_record_bytes = 2048;
  small.max_capability_peers = 3;
  Member b = Join(bus_, small);
  b.id.Capabilities = {"chat"};
  // Announcing also files the node's own entries, and this has to come before the flood so that
  // the flood has something of b's own to push out.
  ASSERT_TRUE(qov::test::Run(io_, b.node->AnnounceIdentity(Context::Background(), b.id)));
  const std::string own = *Cached(b, "/qov/peer/" + b.id.PeerID);

  // Thirty peers with records of about 1.6 KiB each: about 60 KiB heard, 16 KiB kept.
  std::vector<std::string> heard;
  for (int i = 0; i < 30; i++) {
    auto id = identity::NewIdentity().value();
    // A record's description repeats the name, as "alice Agent" does for "alice", so 700
    // characters take up about 1,400 bytes and the record still fits within 2048.
    id.Name = std::string(700, 'n');
    id.Capabilities = {"chat"};
    Announce(test::PeerOf(id), test::PeerOf(id), RecordOf(id), i);
    heard.push_back(id.PeerID);
    // The bound is checked after every announcement, so even a brief overshoot would fail the
    // test.
    ASSERT_LE(b.node->CacheBytes(), size_t(16 << 10));
  }
  EXPECT_EQ(b.node->GetStats().AnnounceRecv, 30);
  EXPECT_TRUE(Cached(b, "/qov/peer/" + heard.back()));
  EXPECT_FALSE(Cached(b, "/qov/peer/" + heard.front()));  // the oldest went first
  // The node's own entries stay, and its own capability list keeps it first.
  EXPECT_EQ(Cached(b, "/qov/peer/" + b.id.PeerID), own);
  EXPECT_EQ(Cached(b, "/qov/did/" + b.id.DID), b.id.PeerID);
  // Of the three places one stays with b itself, and the other two go to the peers heard last,
  // numbers 28 and 29.
  EXPECT_EQ(Json::parse(*Cached(b, "/qov/cap/chat")), Json::array({b.id.PeerID, heard[28], heard[29]}));

  // A record over the per-record bound is not taken at all.
  LogCapture logs;
  auto big = identity::NewIdentity().value();
  // Repeated in the description, this name alone takes about 3,000 bytes, which puts the record
  // over the 2048 limit.
  big.Name = std::string(1500, 'n');
  Announce(test::PeerOf(big), test::PeerOf(big), RecordOf(big), 1);
  EXPECT_TRUE(logs.Contains("❌ GossipDiscovery: invalid AgentIdentity: record of "));
  EXPECT_TRUE(logs.Contains(" bytes, over 2048"));
  EXPECT_FALSE(Cached(b, "/qov/did/" + big.DID));
}

TEST_F(GossipTest, TheAnnounceLoopAnnouncesOnEveryTickUntilStopped) {
  GossipOptions fast;
  fast.announce_interval = 20ms;
  Member a = Join(bus_, fast);
  auto stop = Context::WithCancel(Context::Background());
  bool ended = false;
  // The wrapper sets ended only after the loop has returned, so the test can tell a finished loop
  // from one that is merely between ticks.
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
    co_await a.node->StartAnnounceLoop(stop, a.id);
    ended = true;
  }, asio::detached);
  ASSERT_TRUE(p2p::test::RunUntil(io_, [&] { return a.node->GetStats().AnnounceSent >= 3; }, 5s));
  stop.Cancel();
  ASSERT_TRUE(p2p::test::RunUntil(io_, [&] { return ended; }, 2s));
  // The count is read after the loop has ended. The 60 ms that follow span three intervals, so a
  // loop still running would raise it.
  auto sent = a.node->GetStats().AnnounceSent;
  RunFor(io_, 60ms);
  EXPECT_EQ(a.node->GetStats().AnnounceSent, sent);
}

// Time is simulated: now moves only by the listed run lengths or by a jump to the next due tick,
// so hours of schedule are checked without sleeping.
TEST(Ticker, TicksKeepTheirScheduleWhateverTheTaskTakes) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::seconds;
  struct Case {
    const char* name;
    std::vector<seconds> runs;   // how long each announcement takes
    // Ticks fall at multiples of 600 s from the start. A 700 s run begun at 600 ends at 1300, past
    // the 1200 tick, so the next begins at 1300 and the one after at 1800. A 1900 s run ends at
    // 2500, past 1200, 1800 and 2400; one run follows at 2500 and the next waits for 3000.
    std::vector<seconds> fired;  // when each one starts, from the loop's start
  } cases[] = {
      {"quick runs", {1s, 1s, 1s}, {600s, 1200s, 1800s}},
      {"a run past the next tick: that tick follows at once", {700s, 1s, 1s}, {600s, 1300s, 1800s}},
      {"a run past several ticks: one of them follows", {1900s, 1s, 1s}, {600s, 2500s, 3000s}},
      {"a run ending exactly on a tick", {600s, 1s}, {600s, 1200s, 1800s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Clock::time_point start{};
    Ticker<Clock> ticker(start, seconds(600));
    std::vector<seconds> fired;
    Clock::time_point now = start;
    while (fired.size() < c.fired.size()) {
      if (!ticker.Take(now)) {
        // When no tick is taken, the next one must lie strictly ahead; otherwise now would stop
        // advancing and this loop would not end.
        ASSERT_GT(ticker.Due(), now);
        now = ticker.Due();
        continue;
      }
      fired.push_back(std::chrono::duration_cast<seconds>(now - start));
      // The last case lists two runs for three starts, so the final start adds no running time.
      if (fired.size() <= c.runs.size()) now += c.runs[fired.size() - 1];
    }
    EXPECT_EQ(fired, c.fired);
  }
}

TEST(ParseIdentityFromJSON, IdentitiesCardsAndGarbage) {
  auto id = identity::NewIdentity().value();
  struct Case {
    std::string json;
    bool ok;
    // A card parses but carries no peer ID, so the expected value is empty even though its DID
    // names a peer.
    std::string peer_id;
  } cases[] = {
      {R"({"did":")" + id.DID + R"(","peer_id":")" + id.PeerID + R"(","name":"n"})", true, id.PeerID},
      {R"({"did":")" + id.DID + R"(","name":"card","skills":[{"id":"s"}]})", true, ""},
      {R"({"peer_id":")" + id.PeerID + R"("})", false, ""},
      {R"({"did":""})", false, ""},
      {R"([1,2])", false, ""},
      {"not json", false, ""},
      {std::string(100000, '[') + std::string(100000, ']'), false, ""},
      {R"({"did":")" + id.DID + R"(","name":")" + std::string(70000, 'n') + R"("})", false, ""},
  };
  for (const auto& c : cases) {
    // The trace is cut to 80 characters because some inputs run to 200,000.
    SCOPED_TRACE(c.json.substr(0, 80));
    auto rec = ParseIdentityFromJSON(c.json);
    ASSERT_EQ(bool(rec), c.ok);
    if (!c.ok) {
      // Missing or empty DIDs, arrays, broken text, deep nesting and an overlong name all give
      // this one message, so callers cannot tell the causes apart.
      EXPECT_EQ(rec.error().message(), "unable to parse identity from JSON");
      continue;
    }
    EXPECT_EQ(rec.value().did(), id.DID);
    EXPECT_EQ(rec.value().peer_id(), c.peer_id);
  }
}

}  // namespace
}  // namespace qov::discovery
