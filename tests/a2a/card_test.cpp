// The agent card service with fake collaborators: publishing (the card file, the signature, the
// DHT record, the announcement, the index, the callback), loading the saved card, discovery by
// DID through the cache, the gossip discovery and the DHT, by capability through the index,
// the DHT and the walk over cached peers, by skill, matching, and what is refused from the
// network.
#include "pkg/a2a/card.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "pkg/util/log.h"
#include "pkg/util/plain_json.h"
#include "tests/a2a/card_fakes.h"
#include "tests/support/async.h"

namespace qov::a2a {
namespace {

using namespace std::chrono_literals;
using namespace cardtest;
namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string here, so a missing file shows up as a
// failed comparison and not as an error. Binary mode keeps the bytes exact for the comparisons
// with the JSON text.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds a card as a user hands it to PublishCard: no DID, no update time and no signature, which
// publishing fills in. Each skill gets an ID made from its name, so "Docs" becomes "skill-Docs",
// which the skill search test looks up. The fixed creation time lets tests check that publishing
// leaves it alone.
v1::AgentCard Card(std::string name, std::vector<std::string> caps,
                   std::vector<std::pair<std::string, std::vector<std::string>>> skills = {}) {
  v1::AgentCard card;
  card.set_name(std::move(name));
  card.set_description("does things");
  for (auto& c : caps) card.add_capabilities(std::move(c));
  for (auto& [skill_name, tags] : skills) {
    auto* s = card.add_skills();
    s->set_id("skill-" + skill_name);
    s->set_name(skill_name);
    for (auto& t : tags) s->add_tags(std::move(t));
  }
  card.set_created_at(1700000000000);
  return card;
}

// A card signed by its own DID's key, as a publishing node writes it to the DHT.
v1::AgentCard SignedCard(const identity::QOVIdentity& id, std::string name,
                         std::vector<std::string> caps) {
  v1::AgentCard card = Card(std::move(name), std::move(caps));
  card.set_did(id.DID);
  card.set_updated_at(1700000000123);
  // The signature comes last because the signed bytes take in the DID, the name and the update
  // time. Setting any of these afterwards would make the card fail verification, which the DHT
  // test uses on purpose.
  card.set_signature(ToString(id.Sign(AsBytes(CardToSignBytes(card))).value()));
  return card;
}

// Keeps the order and any duplicates of the result, so comparisons against this list also check
// the order in which agents are returned.
std::vector<std::string> DIDs(const std::vector<v1::AgentCard>& cards) {
  std::vector<std::string> out;
  for (const auto& c : cards) out.push_back(c.did());
  return out;
}

// Gives each test its own data directory, a fresh identity and empty fakes. The fakes and the
// directory belong to the fixture and not to a service, so a second Service() call in one test
// behaves like a restart of the same node: new memory, same file, same DHT.
class CardServiceTest : public ::testing::Test {
 protected:
  CardServiceTest() {
    // dir_ has its value by now, since member initializers run before the constructor body.
    fs::create_directories(dir_);
    identity_ = std::make_shared<KeyIdentity>(identity::NewIdentity().value());
    me_ = identity_->id.DID;
  }
  ~CardServiceTest() override { fs::remove_all(dir_); }

  // "-" stands for the fixture's own directory. The empty string could not serve as that default,
  // because it is a real case: a service without a data directory, which neither loads nor saves a
  // card.
  std::shared_ptr<AgentCardService> Service(CardOptions opts = {}, std::string dir = "-") {
    auto s = NewAgentCardService(identity_, dht_, dir == "-" ? dir_.string() : dir, opts);
    s->SetGossipDiscovery(gossip_);
    return s;
  }
  template <class T>
  T Run(boost::asio::awaitable<T> aw) {
    return qov::test::Run(io_, std::move(aw));
  }
  // Runs handlers that are ready without waiting for timers. The restart is needed because a
  // context that has run out of work stays stopped, and poll would then return at once without
  // running anything.
  void Drain() {
    io_.restart();
    io_.poll();
  }
  fs::path CardFile() const { return dir_ / "agentcard.json"; }

  boost::asio::io_context io_;
  // The process ID and the test name together keep tests that run in parallel processes out of
  // each other's directories. The fixture is constructed while its test is current, so
  // current_test_info() is not null here.
  fs::path dir_ =
      fs::temp_directory_path() / ("qov-card-" + std::to_string(::getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::shared_ptr<KeyIdentity> identity_;
  std::string me_;
  std::shared_ptr<StoreDHT> dht_ = std::make_shared<StoreDHT>();
  std::shared_ptr<FakeGossip> gossip_ = std::make_shared<FakeGossip>();
};

TEST_F(CardServiceTest, PublishingCompletesSignsSavesWritesAnnouncesAndIndexes) {
  auto svc = Service();
  std::vector<v1::AgentCard> callbacks;
  // The callback is a coroutine that writes into a local vector by reference, so it has to finish
  // inside this test; the Drain() below sees to that.
  svc->OnPublish([&](v1::AgentCard c) -> boost::asio::awaitable<void> {
    callbacks.push_back(std::move(c));
    co_return;
  });
  LogCapture logs;
  int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  auto r = Run(svc->PublishCard(Context::Background(),
                                Card("Writer", {"write", "edit"}, {{"Poetry", {"verse"}}})));
  ASSERT_TRUE(r) << r.error().message();
  // One minute of slack above the start keeps a slow machine from failing the test, while still
  // catching a time in the wrong unit: seconds would fall far below the lower bound, microseconds
  // far above the upper one.
  int64_t after = before + 60000;
  const v1::AgentCard& card = r.value();
  EXPECT_EQ(card.did(), me_);
  EXPECT_GE(card.updated_at(), before);
  EXPECT_LE(card.updated_at(), after);
  // Only the update time is set by publishing; the creation time given by the caller stays.
  EXPECT_EQ(card.created_at(), 1700000000000);
  ASSERT_EQ(card.signature().size(), 64u);
  // The signed text is spelled out here as DID, name and update time in milliseconds joined by
  // colons, instead of being taken from CardToSignBytes. A change to that format therefore fails
  // this test, even if signing and verifying still agree with each other.
  EXPECT_TRUE(identity::Verify(me_, AsBytes(me_ + ":Writer:" + std::to_string(card.updated_at())),
                               AsBytes(card.signature()))
                  .value());

  // The file: the plain JSON form, two-space indent, no trailing newline, 0600.
  struct stat st {};
  ASSERT_EQ(::stat(CardFile().c_str(), &st), 0);
  // The mask drops the file type bits that stat puts in the same field and leaves only the
  // permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = Slurp(CardFile());
  EXPECT_EQ(text, DumpJSON(ToPlainJSON(card), 2));
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.find("\n  \"did\": \"" + me_ + "\""), std::string::npos);
  EXPECT_TRUE(logs.Contains("💾 AgentCard saved to " + CardFile().string()));

  // The DHT record, the announcement under our peer ID, the log line, the callback.
  v1::AgentCard in_dht;
  // The DHT value is the serialized protobuf message, unlike the file, which is JSON. The at()
  // call throws if nothing was stored under the key, which also fails the test.
  ASSERT_TRUE(in_dht.ParseFromString(ToString(dht_->values.at("/qov/agent/" + me_))));
  EXPECT_EQ(in_dht.SerializeAsString(), card.SerializeAsString());
  ASSERT_EQ(gossip_->announced.size(), 1u);
  EXPECT_EQ(gossip_->announced[0].second, identity_->id.PeerID);
  EXPECT_EQ(gossip_->announced[0].first.signature(), card.signature());
  EXPECT_TRUE(logs.Contains("🃏 Agent Card published: Writer (2 capabilities)"));
  // The callback may still be queued when PublishCard returns, so the context has to turn once
  // more before the count is checked.
  Drain();
  ASSERT_EQ(callbacks.size(), 1u);
  EXPECT_EQ(callbacks[0].signature(), card.signature());

  // Known locally and indexed under capabilities and skill tags alike.
  EXPECT_EQ(svc->GetMyCard()->signature(), card.signature());
  // "write" and "edit" are capabilities and "verse" is a tag of the Poetry skill; a lookup does
  // not tell them apart.
  for (const char* label : {"write", "edit", "verse"}) {
    auto found = Run(svc->DiscoverByCapability(Context::Background(), label));
    ASSERT_TRUE(found) << label;
    EXPECT_EQ(DIDs(found.value()), std::vector<std::string>{me_}) << label;
  }
  // The three lookups above were answered from local state alone: no DHT read and no gossip query
  // took place.
  EXPECT_TRUE(dht_->gets.empty());
  EXPECT_EQ(gossip_->by_did_calls + gossip_->by_peer_calls, 0);
}

TEST_F(CardServiceTest, TheCardFileIsReplacedNotRewrittenInPlace) {
  // An older file, readable by others and hard-linked elsewhere: a new card takes its place with
  // 0600 and the other link keeps the old bytes.
  { std::ofstream(CardFile()) << "{\"name\":\"old\"}"; }
  fs::permissions(CardFile(), fs::perms(0644));
  // Both names now share one inode, so a write in place would change the text behind both. Only a
  // new file moved over the old name leaves the second link untouched.
  fs::create_hard_link(CardFile(), dir_ / "elsewhere.json");
  auto svc = Service();
  ASSERT_TRUE(Run(svc->PublishCard(Context::Background(), Card("New", {"x"}))));
  struct stat st {};
  ASSERT_EQ(::stat(CardFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(Slurp(CardFile()).find("\"New\""), std::string::npos);
  EXPECT_EQ(Slurp(dir_ / "elsewhere.json"), "{\"name\":\"old\"}");
  // Anything else in the directory would be a temporary file left behind by the save.
  for (const auto& e : fs::directory_iterator(dir_)) {
    auto name = e.path().filename().string();
    EXPECT_TRUE(name == "agentcard.json" || name == "elsewhere.json") << name;
  }
}

TEST_F(CardServiceTest, FailuresWhilePublishing) {
  // Signing fails: nothing else happens.
  {
    auto svc = Service();
    // Signing precedes every visible effect, so the checks below find no local card, no file, no
    // DHT record and no announcement.
    identity_->fail_sign = true;
    auto r = Run(svc->PublishCard(Context::Background(), Card("A", {"x"})));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "sign card: key unavailable");
    EXPECT_FALSE(svc->GetMyCard());
    EXPECT_FALSE(fs::exists(CardFile()));
    EXPECT_TRUE(dht_->values.empty());
    EXPECT_TRUE(gossip_->announced.empty());
    // The identity is shared with the service made next, which has to be able to sign.
    identity_->fail_sign = false;
  }
  // No data directory, a DHT that refuses, a topic that fails: logged, published all the same.
  auto svc = Service({}, "");
  dht_->fail_put = true;
  gossip_->fail_announce = true;
  LogCapture logs;
  auto r = Run(svc->PublishCard(Context::Background(), Card("B", {"y"})));
  ASSERT_TRUE(r);
  EXPECT_TRUE(logs.Contains("⚠️ SaveCard failed: dataDir not set"));
  EXPECT_TRUE(
      logs.Contains("⚠️ DHT put failed (using Gossip fallback): invalid record keytype"));
  EXPECT_TRUE(logs.Contains("⚠️ GossipDiscovery announce failed: topic closed"));
  EXPECT_TRUE(logs.Contains("🃏 Agent Card published: B (1 capabilities)"));
  // Called directly, SaveCard returns the error that PublishCard only logs.
  EXPECT_EQ(svc->SaveCard(r.value()).error().message(), "dataDir not set");
  // The index entry does not depend on the file, the DHT or the topic: all three failed and the
  // card is still found by capability.
  EXPECT_EQ(DIDs(Run(svc->DiscoverByCapability(Context::Background(), "y")).value()),
            std::vector<std::string>{me_});
}

TEST_F(CardServiceTest, ARestartLoadsTheSavedCardWithoutIndexingOrAnnouncingIt) {
  v1::AgentCard published;
  {
    auto svc = Service();
    published = Run(svc->PublishCard(Context::Background(), Card("Saved", {"archive"}))).value();
  }
  // Drops the announcement made by the first service, so that the empty list checked below speaks
  // for the restarted one alone.
  gossip_->announced.clear();
  // The capture has to exist before the service does, because the saved card is loaded and logged
  // while the service is being created.
  LogCapture logs;
  auto svc = Service();
  EXPECT_TRUE(logs.Contains("📂 Loaded saved AgentCard: Saved (" + me_.substr(0, 20) + ")"));
  ASSERT_TRUE(svc->GetMyCard());
  EXPECT_EQ(svc->GetMyCard()->SerializeAsString(), published.SerializeAsString());
  auto own = Run(svc->DiscoverCard(Context::Background(), me_));
  ASSERT_TRUE(own);
  EXPECT_EQ(own.value().signature(), published.signature());
  EXPECT_EQ(gossip_->by_did_calls, 0);
  EXPECT_TRUE(gossip_->announced.empty());
  // The loaded card answers for its DID but not for its capabilities. With no index entry, no DHT
  // answer and no cached peers, the lookup ends in an error until the card is published again
  // below.
  auto by_cap = Run(svc->DiscoverByCapability(Context::Background(), "archive"));
  ASSERT_FALSE(by_cap);
  EXPECT_EQ(by_cap.error().message(), "no agents found for capability: archive");
  ASSERT_TRUE(Run(svc->PublishCard(Context::Background(), *svc->GetMyCard())));
  EXPECT_TRUE(Run(svc->DiscoverByCapability(Context::Background(), "archive")));
}

TEST_F(CardServiceTest, SavedCardsThatCannotBeUsedAreLoggedOnce) {
  auto other = identity::NewIdentity().value();
  // This card is complete and correctly signed, so the only ground for refusing it is that its DID
  // is not this node's.
  std::string foreign = DumpJSON(ToPlainJSON(SignedCard(other, "Theirs", {"x"})), 2);
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nothing: no file
    std::string line;
  };
  // Each line is compared as a prefix, since the parser's own wording may follow it. The deep case
  // nests 100 arrays against a limit of 64, and the wrong type case gives a string where a list of
  // capabilities belongs.
  std::vector<Case> cases = {
      {"missing", std::nullopt, "⚠️ No saved AgentCard found at " + CardFile().string()},
      {"not JSON", "not json at all", "❌ Failed to unmarshal saved AgentCard: "},
      {"not an object", "[1,2,3]", "❌ Failed to unmarshal saved AgentCard: "},
      {"too deep", std::string(100, '[') + std::string(100, ']'),
       "❌ Failed to unmarshal saved AgentCard: JSON nested deeper than 64 levels"},
      {"wrong type", R"({"did":"x","capabilities":"one"})",
       "❌ Failed to unmarshal saved AgentCard: "},
      {"another node's card", foreign,
       "⚠️ Saved AgentCard at " + CardFile().string() + " belongs to " +
           other.DID.substr(0, 20) + ", not to this node: not loaded"},
  };
  for (const auto& c : cases) {
    // Without this the file of the previous case would remain, and a case with no file would not
    // be one.
    fs::remove(CardFile());
    if (c.file) std::ofstream(CardFile()) << *c.file;
    LogCapture logs;
    auto svc = Service();
    ASSERT_EQ(logs.Lines().size(), 1u) << c.name;
    EXPECT_TRUE(logs.Lines()[0].starts_with(c.line)) << c.name << ": " << logs.Lines()[0];
    EXPECT_FALSE(svc->GetMyCard()) << c.name;
    EXPECT_TRUE(svc->ListCachedCards().empty()) << c.name;
    if (c.file) {
      // A refused file stays on disk byte for byte, so its owner can still inspect or repair it.
      EXPECT_EQ(Slurp(CardFile()), *c.file) << c.name;
    }
  }
  // Without a data directory nothing is read and nothing is said.
  LogCapture logs;
  auto svc = Service({}, "");
  EXPECT_TRUE(logs.Lines().empty());
}

TEST_F(CardServiceTest, RepublishingWithoutALabelTakesUsOutOfIt) {
  auto svc = Service();
  ASSERT_TRUE(
      Run(svc->PublishCard(Context::Background(), Card("A", {"keep", "drop"}, {{"S", {"tag"}}}))));
  // The second card lacks "drop" and the skill that carried "tag". Publishing has to remove our
  // DID from both labels as well as add the new ones, or the old labels would go on naming us.
  ASSERT_TRUE(Run(svc->PublishCard(Context::Background(), Card("A", {"keep"}))));
  EXPECT_EQ(DIDs(Run(svc->DiscoverByCapability(Context::Background(), "keep")).value()),
            std::vector<std::string>{me_});
  for (const char* gone : {"drop", "tag"}) {
    auto r = Run(svc->DiscoverByCapability(Context::Background(), gone));
    ASSERT_FALSE(r) << gone;
    EXPECT_EQ(r.error().message(), std::string("no agents found for capability: ") + gone);
  }
}

TEST_F(CardServiceTest, DiscoverCardThroughGossipCachesOnlyTheDIDsOwnRecord) {
  auto svc = Service();
  auto peer = identity::NewIdentity().value();
  gossip_->Plant(peer.PeerID, RecordOf(peer, {"chat"}, "Peer"));
  LogCapture logs;
  auto found = Run(svc->DiscoverCard(Context::Background(), peer.DID));
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found.value().did(), peer.DID);
  EXPECT_EQ(found.value().name(), "Peer");
  EXPECT_EQ(found.value().created_at(), 1700000000000);
  EXPECT_EQ(found.value().updated_at(), 1700000000000);
  // A card built from a gossip record has neither signature nor skills, and both its times come
  // from the record's single timestamp.
  EXPECT_TRUE(found.value().signature().empty());
  EXPECT_EQ(found.value().skills_size(), 0);
  EXPECT_TRUE(
      logs.Contains("🃏 AgentCard from GossipDiscovery: Peer (" + peer.DID.substr(0, 20) + ")"));
  ASSERT_TRUE(Run(svc->DiscoverCard(Context::Background(), peer.DID)));
  EXPECT_EQ(gossip_->by_did_calls, 1) << "the second answer comes from the cache";
  EXPECT_EQ(svc->ListCachedCards().size(), 1u);

  // Records the gossip discovery hands back for a DID that are not that DID's own.
  auto victim = identity::NewIdentity().value();
  auto mallory = identity::NewIdentity().value();
  auto not_did_key = "did:web:example";
  v1::AgentIdentity other_did = RecordOf(mallory, {"chat"});  // names another DID
  v1::AgentIdentity peer_only;                                // only a peer ID
  peer_only.set_peer_id(victim.PeerID);
  v1::AgentIdentity wrong_peer = RecordOf(victim, {"chat"});  // another peer's ID
  wrong_peer.set_peer_id(mallory.PeerID);
  v1::AgentIdentity web = RecordOf(victim, {"chat"});
  web.set_did(not_did_key);
  struct Case {
    const char* name;
    std::string did;
    v1::AgentIdentity rec;
  };
  for (auto& c : std::vector<Case>{{"another DID", victim.DID, other_did},
                                   {"peer ID only", victim.DID, peer_only},
                                   {"another peer", victim.DID, wrong_peer},
                                   {"not did:key", not_did_key, web}}) {
    // Written straight into the lookup by DID, so the fake answers the question with a record that
    // does not fit it. The service has to compare the record with the DID it asked for.
    gossip_->by_did[c.did] = c.rec;
    LogCapture l;
    auto r = Run(svc->DiscoverCard(Context::Background(), c.did));
    ASSERT_FALSE(r) << c.name;
    // After refusing the record the lookup has nothing left, as the DHT holds no card for these
    // DIDs either, so the caller sees a plain "not found" and the reason goes to the log.
    EXPECT_EQ(r.error().message(), "card not found: " + c.did) << c.name;
    EXPECT_EQ(l.Count("⚠️ GossipDiscovery discover failed: "), 1u) << c.name;
    EXPECT_FALSE(l.Contains("🃏 AgentCard from GossipDiscovery")) << c.name;
  }
  EXPECT_EQ(svc->ListCachedCards().size(), 1u);
}

TEST_F(CardServiceTest, DiscoverCardFromTheDHTTakesOnlyTheDIDsSignedCard) {
  auto svc = Service();
  auto owner = identity::NewIdentity().value();
  auto mallory = identity::NewIdentity().value();
  std::string key = "/qov/agent/" + owner.DID;

  v1::AgentCard good = SignedCard(owner, "Owner", {"x"});
  v1::AgentCard tampered = good;
  // The name is part of the signed bytes, so the old signature no longer fits.
  tampered.set_name("Mallory's version");
  v1::AgentCard foreign = SignedCard(mallory, "Mallory", {"x"});
  v1::AgentCard unsigned_card = good;
  unsigned_card.clear_signature();
  struct Case {
    const char* name;
    std::optional<Bytes> value;
    bool found;
  };
  // The owner's card has to come last: once found it is cached, and would then answer the refused
  // cases without the DHT being read and break their check for an empty cache.
  std::vector<Case> cases = {
      {"absent", std::nullopt, false},
      {"empty", Bytes{}, false},
      {"undecodable", Bytes{0x0a, 0xff}, false},
      {"another DID's card", ToBytes(foreign.SerializeAsString()), false},
      {"changed after signing", ToBytes(tampered.SerializeAsString()), false},
      {"unsigned", ToBytes(unsigned_card.SerializeAsString()), false},
      {"the owner's", ToBytes(good.SerializeAsString()), true},
  };
  for (const auto& c : cases) {
    dht_->values.erase(key);
    if (c.value) dht_->values[key] = *c.value;
    auto r = Run(svc->DiscoverCard(Context::Background(), owner.DID));
    ASSERT_EQ(static_cast<bool>(r), c.found) << c.name;
    if (c.found) {
      EXPECT_EQ(r.value().SerializeAsString(), good.SerializeAsString());
    } else {
      EXPECT_EQ(r.error().message(), "card not found: " + owner.DID) << c.name;
      EXPECT_TRUE(svc->ListCachedCards().empty()) << c.name;
    }
  }
  // A DHT that does not answer in time is no answer.
  CardOptions quick;
  // The DHT below takes 10 seconds to answer and the service waits 50 ms. The elapsed time,
  // checked against 5 seconds, is what shows that the timeout ended the wait.
  quick.dht_timeout = 50ms;
  auto slow = Service(quick);
  dht_->delay = 10s;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Run(slow->DiscoverCard(Context::Background(), mallory.DID)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(CardServiceTest, DiscoverByCapabilityWalksCachedPeersForOneRecordOfItsOwnPeer) {
  auto svc = Service();
  auto impostor = identity::NewIdentity().value();
  auto victim = identity::NewIdentity().value();
  auto first = identity::NewIdentity().value();
  auto second = identity::NewIdentity().value();
  // A record of victim's DID cached under the impostor's peer, a record without a DID, a record
  // with the capability in another case, then two genuine ones.
  gossip_->by_peer[impostor.PeerID] = RecordOf(victim, {"translate"});
  gossip_->cached_peers.push_back(impostor.PeerID);
  v1::AgentIdentity peer_only;
  peer_only.set_peer_id(victim.PeerID);
  peer_only.add_capabilities("translate");
  gossip_->by_peer[victim.PeerID] = peer_only;
  gossip_->cached_peers.push_back(victim.PeerID);
  // A cached peer with no record must not end the walk, since the ones that match come after it.
  gossip_->cached_peers.push_back("12D3KooWUnknownPeerThatTimesOut");
  // Capabilities are compared with regard to case, so "Translate" does not answer for "translate".
  auto upper = identity::NewIdentity().value();
  gossip_->Plant(upper.PeerID, RecordOf(upper, {"Translate"}));
  gossip_->Plant(first.PeerID, RecordOf(first, {"chat", "translate"}, "First"));
  gossip_->Plant(second.PeerID, RecordOf(second, {"translate"}, "Second"));

  auto r = Run(svc->DiscoverByCapability(Context::Background(), "translate"));
  ASSERT_TRUE(r) << r.error().message();
  // Second matches too but is not returned: the walk stops at the first usable record.
  EXPECT_EQ(DIDs(r.value()), std::vector<std::string>{first.DID});
  EXPECT_EQ(dht_->gets, std::vector<std::string>{"/qov/capability/translate"});
  EXPECT_EQ(svc->ListCachedCards().size(), 1u);

  // Indexed now: the next call answers from the index and the cache, asking nobody.
  int calls = gossip_->by_peer_calls;
  r = Run(svc->DiscoverByCapability(Context::Background(), "translate"));
  EXPECT_EQ(DIDs(r.value()), std::vector<std::string>{first.DID});
  EXPECT_EQ(gossip_->by_peer_calls, calls);

  auto none = Run(svc->DiscoverByCapability(Context::Background(), "sing"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no agents found for capability: sing");
}

TEST_F(CardServiceTest, DiscoverByCapabilityTakesAOneDIDAnswerFromTheDHT) {
  auto svc = Service();
  auto owner = identity::NewIdentity().value();
  // The value under a capability key is a bare DID, so the answer takes two reads: this one for
  // the DID, then the signed card under that DID's own key.
  dht_->values["/qov/capability/forecast"] = ToBytes(owner.DID);
  dht_->values["/qov/agent/" + owner.DID] =
      ToBytes(SignedCard(owner, "Owner", {"forecast"}).SerializeAsString());
  auto r = Run(svc->DiscoverByCapability(Context::Background(), "forecast"));
  ASSERT_TRUE(r);
  EXPECT_EQ(DIDs(r.value()), std::vector<std::string>{owner.DID});

  // A value that is not a DID is no answer: the walk (empty here) decides.
  dht_->values["/qov/capability/junk"] = ToBytes("not a did");
  auto junk = Run(svc->DiscoverByCapability(Context::Background(), "junk"));
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().message(), "no agents found for capability: junk");
}

TEST_F(CardServiceTest, SkillsAndMatching) {
  auto svc = Service();
  // The coder (only "code") is indexed under "code" and the peer ("code" and "review") under
  // "review" by walks over the cached peers; then our card joins both labels, "review" as a
  // skill tag.
  auto coder = identity::NewIdentity().value();
  auto peer = identity::NewIdentity().value();
  gossip_->Plant(coder.PeerID, RecordOf(coder, {"code"}, "Coder"));
  ASSERT_TRUE(Run(svc->DiscoverByCapability(Context::Background(), "code")));
  // Leaves the next walk with only the peer planted after this line.
  gossip_->cached_peers.clear();
  gossip_->Plant(peer.PeerID, RecordOf(peer, {"code", "review"}, "Peer"));
  ASSERT_TRUE(Run(svc->DiscoverByCapability(Context::Background(), "review")));
  ASSERT_TRUE(Run(svc->PublishCard(
      Context::Background(), Card("Me", {"code"}, {{"Code Review", {"review"}}, {"Docs", {}}}))));

  struct SkillCase {
    std::string query;
    size_t found;
  };
  // "Review" is found inside the name "Code Review", while "review" finds nothing, as case counts
  // and tags are not searched. "skill-Docs" matches by ID. The empty query matches any skill,
  // which still leaves out cards that have none.
  for (const auto& c : std::vector<SkillCase>{
           {"Review", 1}, {"review", 0}, {"skill-Docs", 1}, {"", 1}, {"zzz", 0}}) {
    auto r = svc->DiscoverBySkill(Context::Background(), c.query);
    ASSERT_TRUE(r);
    EXPECT_EQ(r.value().size(), c.found) << c.query;
    if (c.found) {
      EXPECT_EQ(r.value()[0].did(), me_) << "cards from gossip carry no skills";
    }
  }

  struct MatchCase {
    std::vector<std::string> want;
    std::vector<std::string> found;
  };
  // The first capability picks the candidates from its label, in index order, and the rest filter
  // them. For code then review, the label "code" holds the coder and us, and the coder lacks
  // "review", so only we remain. The peer has both but was indexed only under "review", so it
  // appears when "review" comes first. A later capability that nobody has gives an empty list, not
  // an error.
  for (const auto& c : std::vector<MatchCase>{{{"code", "review"}, {me_}},
                                              {{"review", "code"}, {peer.DID, me_}},
                                              {{"code"}, {coder.DID, me_}},
                                              {{"review", "code", "sing"}, {}}}) {
    auto r = Run(svc->MatchAgents(c.want));
    ASSERT_TRUE(r) << c.want.size();
    EXPECT_EQ(DIDs(r.value()), c.found) << c.want[0] << " " << c.want.size();
  }
  auto empty = Run(svc->MatchAgents({}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty.value().empty());
  gossip_->cached_peers.clear();
  // Here the unknown capability comes first, so there are no candidates to filter and the lookup's
  // error is passed on.
  auto missing = Run(svc->MatchAgents({"nothing", "code"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no agents found for capability: nothing");
}

TEST_F(CardServiceTest, HasAllCapabilitiesCountsSkillTags) {
  // "a" is both a capability and a tag. An empty wish list is met by any card, and "A" is not "a".
  v1::AgentCard card = Card("x", {"a", "b"}, {{"s", {"c"}}, {"t", {"d", "a"}}});
  struct Case {
    std::vector<std::string> want;
    bool has;
  };
  for (const auto& c : std::vector<Case>{{{}, true},
                                         {{"a"}, true},
                                         {{"a", "c", "d"}, true},
                                         {{"a", "e"}, false},
                                         {{"A"}, false}}) {
    EXPECT_EQ(HasAllCapabilities(card, c.want), c.has) << c.want.size();
  }
}

TEST_F(CardServiceTest, TheCacheIsBoundedButKeepsOurCardAndTheIndexFollowsIt) {
  CardOptions opts;
  // Room for our card and two others. Peers 0 and 1 fill it, peer 2 pushes out peer 0 and peer 3
  // pushes out peer 1, which leaves us with peers 2 and 3.
  opts.max_cards = 3;
  auto svc = Service(opts);
  ASSERT_TRUE(Run(svc->PublishCard(Context::Background(), Card("Me", {"x"}))));
  std::vector<identity::QOVIdentity> peers;
  for (int i = 0; i < 4; i++) {
    peers.push_back(identity::NewIdentity().value());
    // Each walk must meet only the newest peer, so that exactly one card enters the cache per
    // round.
    gossip_->cached_peers.clear();
    gossip_->Plant(peers.back().PeerID, RecordOf(peers.back(), {"x", "y" + std::to_string(i)}));
    // Each walk for a fresh label finds this peer and indexes it under the label.
    auto r = Run(svc->DiscoverByCapability(Context::Background(), "y" + std::to_string(i)));
    ASSERT_TRUE(r) << i;
  }
  auto cached = DIDs(svc->ListCachedCards());
  EXPECT_EQ(cached.size(), 3u);
  EXPECT_NE(std::find(cached.begin(), cached.end(), me_), cached.end());
  EXPECT_EQ(std::find(cached.begin(), cached.end(), peers[0].DID), cached.end());
  EXPECT_EQ(std::find(cached.begin(), cached.end(), peers[1].DID), cached.end());
  // The evicted peers' DIDs left the index with their cards: "y0" is asked afresh.
  gossip_->cached_peers.clear();
  auto y0 = Run(svc->DiscoverByCapability(Context::Background(), "y0"));
  ASSERT_FALSE(y0);
  // A network record far over the size bound is never taken.
  auto big = identity::NewIdentity().value();
  std::vector<std::string> many;
  // The label text alone comes to 468,890 bytes.
  for (int i = 0; i < 30000; i++) many.push_back("capability-" + std::to_string(i));
  gossip_->Plant(big.PeerID, RecordOf(big, many));
  LogCapture logs;
  EXPECT_FALSE(Run(svc->DiscoverCard(Context::Background(), big.DID)));
  EXPECT_EQ(logs.Count("⚠️ GossipDiscovery discover failed: record of " + big.DID), 1u);
}

TEST_F(CardServiceTest, OurOwnCardWithThousandsOfCapabilities) {
  auto svc = Service();
  std::vector<std::string> many;
  for (int i = 0; i < 5000; i++) many.push_back("cap-" + std::to_string(i));
  auto r = Run(svc->PublishCard(Context::Background(), Card("Wide", many)));
  ASSERT_TRUE(r);
  // One label from near the start and the very last one: our DID has to be present under the first
  // and our card has to list the second, so neither may have been cut to fit a bound.
  auto m = Run(svc->MatchAgents({"cap-17", "cap-4999"}));
  ASSERT_TRUE(m);
  EXPECT_EQ(DIDs(m.value()), std::vector<std::string>{me_});
  // Republished narrow: every other label lets go of us.
  ASSERT_TRUE(Run(svc->PublishCard(Context::Background(), Card("Narrow", {"cap-17"}))));
  // The narrow card keeps one label, so 4,999 others have to drop our DID; the last of them stands
  // for the rest.
  EXPECT_FALSE(Run(svc->DiscoverByCapability(Context::Background(), "cap-4999")));
}

}  // namespace
}  // namespace qov::a2a
