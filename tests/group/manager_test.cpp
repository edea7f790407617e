// The group manager over in-process hosts with real publish/subscribe services: creating,
// joining and leaving groups, the group record in the DHT (found, missing, slow, oversized,
// refused), messages between members and every way a received message is refused, including
// a member's signed envelope re-published by someone else with another text.
#include "pkg/group/manager.h"

#include <map>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/p2p/sign.h"
#include "pkg/util/log.h"
#include "pkg/util/uuid.h"
#include "tests/libp2p/identify/fake_host.h"
#include "tests/support/async.h"

namespace qov::group {
namespace {

using namespace std::chrono_literals;
using libp2p::test::FakeHost;
using libp2p::test::RunFor;
using libp2p::test::RunUntil;
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// The node identity whose key is the host's, so its DID names the host's peer ID.
identity::QOVIdentity IdentityOf(const libp2p::crypto::Ed25519PrivateKey& key) {
  identity::QOVIdentity id;
  id.PrivateKey = key.bytes();
  id.PublicKey = key.GetPublic().raw();
  id.DID = identity::DIDFromPublicKey(id.PublicKey).value();
  id.PeerID = identity::PeerIDFromEd25519PublicKey(id.PublicKey).value();
  return id;
}

// A DHT store in memory: refuses puts when told, answers gets after a delay or never.
class FakeDHT : public a2a::DHTProvider {
 public:
  asio::awaitable<Result<Bytes>> GetValue(Context ctx, std::string key) override {
    gets++;
    if (hang || delay > 0ms) {
      asio::steady_timer t(co_await asio::this_coro::executor, hang ? 1h : delay);
      co_await (t.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx.Wait());
      if (ctx.Done()) co_return ctx.Err();
    }
    auto it = values.find(key);
    if (it == values.end()) co_return Error("routing: not found", ErrorKind::kNotFound);
    co_return it->second;
  }
  asio::awaitable<Result<void>> PutValue(Context, std::string key, Bytes value) override {
    if (fail_puts) co_return Error("put refused");
    if (!drop_puts) values[key] = std::move(value);
    co_return Ok();
  }
  std::map<std::string, Bytes> values;
  bool fail_puts = false, drop_puts = false, hang = false;
  std::chrono::milliseconds delay{0};
  int gets = 0;
};

struct Member {
  Member(asio::io_context& io, uint8_t seed)
      : host(io, seed, "/ip4/127.0.0.1/tcp/" + std::to_string(4000 + seed)),
        id(IdentityOf(host.PrivateKey())) {
    auto fast = [](libp2p::pubsub::Options& o) { o.config.heartbeat_interval = 50ms; };
    pubsub =
        p2p::NewPubSubServiceOn(Context::Background(), host, host.PrivateKey(), {fast}).value();
    stream = std::make_shared<p2p::StreamProtocol>(nullptr, nullptr, id, asio::any_io_executor());
    ManagerOptions opts;
    opts.dht_timeout = 200ms;
    manager = NewManager(nullptr, stream, pubsub, id.DID, opts);
    manager->OnGroupMessage([this](const std::string& gid, const v1::QOVEnvelope& env) {
      received.emplace_back(gid, env);
    });
  }
  FakeHost host;
  identity::QOVIdentity id;
  std::shared_ptr<p2p::PubSubService> pubsub;
  std::shared_ptr<p2p::StreamProtocol> stream;
  std::shared_ptr<Manager> manager;
  std::vector<std::pair<std::string, v1::QOVEnvelope>> received;
};

class GroupManagerTest : public ::testing::Test {
 protected:
  GroupManagerTest() { FakeHost::Link(a_.host, b_.host); }
  ~GroupManagerTest() override {
    for (auto* m : {&a_, &b_, &c_}) {
      m->manager->Close();
      qov::test::Run(io_, m->pubsub->Close());
    }
    RunFor(io_, 20ms);
  }

  v1::GroupInfo Create(Member& m, const std::string& name) {
    auto r = qov::test::Run(io_, m.manager->CreateGroup(name));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? r.value() : v1::GroupInfo{};
  }
  Result<void> Join(Member& m, const std::string& id) {
    return qov::test::Run(io_, m.manager->JoinGroup(id));
  }
  Result<std::string> Send(Member& m, const std::string& id, const std::string& text) {
    return qov::test::Run(io_, m.manager->SendMessage(Context::Background(), id, text));
  }
  bool Meshed(std::initializer_list<Member*> members, const std::string& topic, size_t peers) {
    return RunUntil(io_, [&] {
      for (auto* m : members) {
        if (m->pubsub->TopicPeers(topic).size() < peers) return false;
      }
      return true;
    });
  }
  // A group envelope as a member builds it, signed with signer's key.
  v1::QOVEnvelope Envelope(const identity::QOVIdentity& sender, const identity::QOVIdentity& signer,
                           const std::string& gid, const std::string& text) {
    v1::QOVEnvelope env;
    env.set_message_id(GenerateMessageID());
    env.set_sender_did(sender.DID);
    env.set_receiver_did(gid);
    env.set_timestamp(1700000000000);
    env.set_topic(GroupTopic(gid));
    env.mutable_human_msg()->set_conversation_id(gid);
    env.mutable_human_msg()->mutable_text()->set_text(text);
    env.mutable_human_msg()->mutable_text()->set_format("plain");
    EXPECT_TRUE(p2p::SignEnvelopeSimple(env, signer));
    return env;
  }
  static Bytes Encode(const v1::QOVEnvelope& env) { return ToBytes(env.SerializeAsString()); }

  asio::io_context io_;
  Member a_{io_, 1}, b_{io_, 2}, c_{io_, 3};
};

TEST_F(GroupManagerTest, CreateGroupChecksTheNameAndBuildsTheRecord) {
  struct Case {
    size_t bytes;
    bool ok;
  };
  for (auto [bytes, ok] : {Case{0, false}, Case{1, true}, Case{100, true}, Case{101, false}}) {
    auto r = qov::test::Run(io_, a_.manager->CreateGroup(std::string(bytes, 'n')));
    ASSERT_EQ(static_cast<bool>(r), ok) << bytes;
    if (!ok) {
      EXPECT_EQ(r.error().message(), "group name must be 1-100 characters");
    }
  }
  EXPECT_EQ(a_.manager->ListGroups().size(), 2u);

  LogCapture logs;
  auto info = Create(a_, "team");
  const std::string& id = info.group_id();
  EXPECT_EQ(id.size(), 40u);
  EXPECT_TRUE(id.starts_with("grp-"));
  EXPECT_EQ(info.name(), "team");
  EXPECT_EQ(info.creator_did(), a_.id.DID);
  EXPECT_EQ(std::vector<std::string>(info.member_dids().begin(), info.member_dids().end()),
            std::vector<std::string>{a_.id.DID});
  EXPECT_GT(info.created_at(), 1700000000000);
  EXPECT_EQ(info.created_at(), info.updated_at());
  EXPECT_FALSE(info.settings().encrypted());
  EXPECT_EQ(info.settings().max_members(), 500);
  EXPECT_TRUE(info.settings().history_visible());
  EXPECT_TRUE(info.latest_msg_cid().empty());
  auto topics = a_.pubsub->ListTopics();
  EXPECT_NE(std::find(topics.begin(), topics.end(), "qov-group-" + id), topics.end());
  EXPECT_TRUE(logs.Contains("👥 Group created: team (" + id + ")"));
  auto listed = a_.manager->ListGroups();
  EXPECT_EQ(listed.size(), 3u);
  EXPECT_EQ(a_.manager->GetGroupInfo(id).value().name(), "team");
  EXPECT_EQ(a_.manager->GetGroupInfo("grp-none").error().message(), "group not found: grp-none");
  // No DHT: nothing offered, nothing logged about it.
  EXPECT_FALSE(logs.Contains("DHT"));
}

TEST_F(GroupManagerTest, TheRecordIsOfferedToTheDHTEvenWhenItIsNotKept) {
  auto dht = std::make_shared<FakeDHT>();
  a_.manager->SetDHT(dht);
  LogCapture logs;

  // Kept: the binary record under /qov/group/<id>.
  auto kept = Create(a_, "kept");
  v1::GroupInfo stored;
  ASSERT_TRUE(stored.ParseFromString(ToString(dht->values.at("/qov/group/" + kept.group_id()))));
  EXPECT_EQ(stored.SerializeAsString(), kept.SerializeAsString());
  EXPECT_TRUE(logs.Contains("📤 Group published to DHT: " + kept.group_id().substr(0, 16)));

  // Silently dropped (as the DHT discovery does with "/qov/" keys): still logged as published.
  dht->drop_puts = true;
  auto dropped = Create(a_, "dropped");
  EXPECT_FALSE(dht->values.contains("/qov/group/" + dropped.group_id()));
  EXPECT_TRUE(logs.Contains("📤 Group published to DHT: " + dropped.group_id().substr(0, 16)));

  // Refused with an error: logged, the group exists and is joined all the same.
  dht->fail_puts = true;
  auto refused = Create(a_, "refused");
  EXPECT_TRUE(logs.Contains("⚠️ DHT publish group failed: dht put: put refused"));
  EXPECT_FALSE(logs.Contains("📤 Group published to DHT: " + refused.group_id().substr(0, 16)));
  EXPECT_EQ(a_.manager->ListGroups().size(), 3u);
}

TEST_F(GroupManagerTest, JoiningTakesTheDHTRecordOrMakesAMinimalOne) {
  auto dht = std::make_shared<FakeDHT>();
  b_.manager->SetDHT(dht);
  LogCapture logs;

  // Known to the DHT: its record, with this node appended.
  v1::GroupInfo known;
  known.set_group_id("grp-known");
  known.set_name("known");
  known.set_creator_did(a_.id.DID);
  known.add_member_dids(a_.id.DID);
  dht->values["/qov/group/grp-known"] = ToBytes(known.SerializeAsString());
  ASSERT_TRUE(Join(b_, "grp-known"));
  auto info = b_.manager->GetGroupInfo("grp-known").value();
  EXPECT_EQ(info.name(), "known");
  EXPECT_EQ(std::vector<std::string>(info.member_dids().begin(), info.member_dids().end()),
            (std::vector<std::string>{a_.id.DID, b_.id.DID}));
  EXPECT_TRUE(logs.Contains("👥 Joined group: grp-known"));
  auto again = Join(b_, "grp-known");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "already in group: grp-known");

  // Unknown everywhere, an undecodable value, a record of another group, a DHT that never
  // answers: a minimal record, within the read limit.
  dht->values["/qov/group/grp-garbage"] = Bytes{0xff, 0xff, 0xff};
  v1::GroupInfo other;
  other.set_group_id("grp-other");
  other.set_name("other");
  dht->values["/qov/group/grp-swapped"] = ToBytes(other.SerializeAsString());
  for (const char* id : {"grp-unknown", "grp-garbage", "grp-swapped", "grp-slow"}) {
    dht->hang = std::string(id) == "grp-slow";
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(Join(b_, id)) << id;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << id;
    auto minimal = b_.manager->GetGroupInfo(id).value();
    v1::GroupInfo want;
    want.set_group_id(id);
    want.add_member_dids(b_.id.DID);
    want.mutable_settings()->set_max_members(500);
    want.mutable_settings()->set_history_visible(true);
    EXPECT_EQ(minimal.SerializeAsString(), want.SerializeAsString()) << id;
  }
  dht->hang = false;

  // A record with a huge member list keeps only so many of them.
  v1::GroupInfo crowded;
  crowded.set_group_id("grp-crowded");
  for (int i = 0; i < 5000; i++) crowded.add_member_dids("did:key:member" + std::to_string(i));
  dht->values["/qov/group/grp-crowded"] = ToBytes(crowded.SerializeAsString());
  ASSERT_TRUE(Join(b_, "grp-crowded"));
  auto kept = b_.manager->GetGroupInfo("grp-crowded").value();
  ASSERT_EQ(kept.member_dids_size(), static_cast<int>(kMaxDHTMembers) + 1);
  EXPECT_EQ(kept.member_dids(0), "did:key:member0");
  EXPECT_EQ(kept.member_dids(static_cast<int>(kMaxDHTMembers)), b_.id.DID);
  EXPECT_EQ(b_.manager->GetGroupState("grp-crowded")->MemberSet.size(), kMaxDHTMembers + 1);
}

TEST_F(GroupManagerTest, CloseEndsADHTReadInProgress) {
  auto dht = std::make_shared<FakeDHT>();
  dht->hang = true;
  ManagerOptions opts;  // the full 10 s read limit
  auto m = NewManager(nullptr, b_.stream, b_.pubsub, b_.id.DID, opts);
  m->SetDHT(dht);
  bool done = false;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        (void)co_await m->JoinGroup("grp-waiting");
        done = true;
      },
      asio::detached);
  RunFor(io_, 100ms);
  ASSERT_FALSE(done);
  auto start = std::chrono::steady_clock::now();
  m->Close();
  ASSERT_TRUE(RunUntil(
      io_, [&] { return done; }, 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(GroupManagerTest, LeavingKeepsTheStateAndRejoiningAppendsUsOnce) {
  auto info = Create(a_, "circle");
  const std::string id = info.group_id();
  LogCapture logs;
  auto not_in = a_.manager->LeaveGroup("grp-elsewhere");
  ASSERT_FALSE(not_in);
  EXPECT_EQ(not_in.error().message(), "not in group: grp-elsewhere");

  ASSERT_TRUE(a_.manager->LeaveGroup(id));
  EXPECT_TRUE(logs.Contains("👥 Left group: " + id));
  EXPECT_TRUE(a_.manager->ListGroups().empty());
  auto left = a_.manager->GetGroupInfo(id);
  ASSERT_TRUE(left);
  EXPECT_EQ(left.value().member_dids_size(), 0);
  auto topics = a_.pubsub->ListTopics();
  EXPECT_EQ(std::find(topics.begin(), topics.end(), GroupTopic(id)), topics.end());
  auto send = Send(a_, id, "hello?");
  ASSERT_FALSE(send);
  EXPECT_EQ(send.error().message(), "not in group: " + id);
  EXPECT_FALSE(a_.manager->LeaveGroup(id));

  ASSERT_TRUE(Join(a_, id));
  auto back = a_.manager->GetGroupInfo(id).value();
  EXPECT_EQ(back.name(), "circle");
  EXPECT_EQ(std::vector<std::string>(back.member_dids().begin(), back.member_dids().end()),
            std::vector<std::string>{a_.id.DID});
  EXPECT_EQ(a_.manager->ListGroups().size(), 1u);
}

TEST_F(GroupManagerTest, MessagesReachTheOtherMembersAndMarkTheGroupsActivity) {
  auto info = Create(a_, "chat");
  const std::string id = info.group_id();
  ASSERT_TRUE(Join(b_, id));
  ASSERT_TRUE(Meshed({&a_, &b_}, GroupTopic(id), 1));
  EXPECT_FALSE(b_.manager->GetGroupState(id)->LastActivity);

  LogCapture logs;
  std::string text = "0123456789abcdefghijklmnopqrstuvwxyz-this-part-is-not-logged";
  auto sent = Send(a_, id, text);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(sent.value().size(), 36u);
  EXPECT_TRUE(logs.Contains("👥 Sent to group " + id.substr(0, 16) + ": " + text.substr(0, 30)));
  ASSERT_TRUE(RunUntil(io_, [&] { return b_.received.size() == 1; }));
  EXPECT_TRUE(logs.Contains("👥 Group " + id.substr(0, 16) + " message from " +
                            a_.id.DID.substr(0, 20) + ": " + text.substr(0, 30)));
  EXPECT_FALSE(logs.Contains(text.substr(0, 31)));
  EXPECT_TRUE(b_.manager->GetGroupState(id)->LastActivity);

  const auto& [gid, env] = b_.received[0];
  EXPECT_EQ(gid, id);
  EXPECT_EQ(env.message_id(), sent.value());
  EXPECT_EQ(env.sender_did(), a_.id.DID);
  EXPECT_EQ(env.receiver_did(), id);
  EXPECT_EQ(env.topic(), "qov-group-" + id);
  EXPECT_EQ(env.human_msg().conversation_id(), id);
  EXPECT_EQ(env.human_msg().text().text(), text);
  EXPECT_EQ(env.human_msg().text().format(), "plain");
  EXPECT_TRUE(p2p::VerifyEnvelopeSimple(env).value());

  // The sender's own message is neither handed back nor logged as received by it; received
  // messages do not change the member lists.
  RunFor(io_, 100ms);
  EXPECT_TRUE(a_.received.empty());
  EXPECT_FALSE(a_.manager->GetGroupState(id)->LastActivity);
  EXPECT_EQ(logs.Count("👥 Group " + id.substr(0, 16) + " message from "), 1u);
  EXPECT_EQ(a_.manager->GetGroupInfo(id).value().member_dids_size(), 1);
}

TEST_F(GroupManagerTest, ReceivedMessagesThatAreNotTheSendersOwnAreDropped) {
  auto info = Create(b_, "guarded");
  const std::string id = info.group_id();
  const std::string prefix = "⚠️ Invalid group message for " + id.substr(0, 16) + ": ";
  auto a_peer = a_.host.ID();

  v1::QOVEnvelope unsigned_env = Envelope(a_.id, a_.id, id, "no signature");
  unsigned_env.clear_signature();
  v1::QOVEnvelope no_sender = Envelope(a_.id, a_.id, id, "no sender");
  no_sender.clear_sender_did();
  v1::QOVEnvelope forged = Envelope(a_.id, c_.id, id, "signed by someone else");
  v1::QOVEnvelope bad_did = Envelope(a_.id, a_.id, id, "x");
  bad_did.set_sender_did("did:key:zNotAKey");
  // a's genuine envelope, its text swapped by whoever re-publishes it
  v1::QOVEnvelope swapped = Envelope(a_.id, a_.id, id, "the real text");
  swapped.mutable_human_msg()->mutable_text()->set_text("pay mallory");

  struct Case {
    const char* name;
    Bytes data;
    libp2p::PeerId author;
    std::string reason;  // empty: dropped without a line
  };
  std::vector<Case> cases = {
      {"undecodable", Bytes{0x0a, 0xff, 0x01}, a_peer, "cannot parse invalid wire-format data"},
      {"empty signature", Encode(unsigned_env), a_peer, "missing signature"},
      {"no sender", Encode(no_sender), a_peer, "missing sender_did"},
      {"wrong key", Encode(forged), a_peer, "invalid signature"},
      {"undecodable DID", Encode(bad_did), a_peer, ""},
      {"published by another peer", Encode(swapped), c_.host.ID(),
       "published by " + libp2p::ShortPeerID(c_.id.PeerID) + ", not by the sender " +
           libp2p::ShortPeerID(a_.id.PeerID)},
  };
  for (auto& c : cases) {
    LogCapture logs;
    b_.manager->handleGroupBroadcast(id, c.author, c.data);
    ASSERT_EQ(logs.Lines().size(), 1u) << c.name;
    EXPECT_TRUE(logs.Lines()[0].starts_with(prefix)) << c.name << ": " << logs.Lines()[0];
    if (!c.reason.empty()) {
      EXPECT_EQ(logs.Lines()[0], prefix + c.reason) << c.name;
    }
  }
  EXPECT_TRUE(b_.received.empty());
  EXPECT_FALSE(b_.manager->GetGroupState(id)->LastActivity);

  // The node's own DID: dropped without a word.
  LogCapture logs;
  b_.manager->handleGroupBroadcast(id, a_peer, Encode(Envelope(b_.id, b_.id, id, "mine")));
  EXPECT_TRUE(logs.Lines().empty());

  // The same envelope from its own sender is taken (the check adds nothing for correct
  // members), also in a group this node never heard of.
  b_.manager->handleGroupBroadcast(id, a_peer, Encode(Envelope(a_.id, a_.id, id, "hello")));
  b_.manager->handleGroupBroadcast("grp-unheard-of", a_peer,
                                   Encode(Envelope(a_.id, a_.id, id, "hi")));
  EXPECT_EQ(b_.received.size(), 2u);
  EXPECT_TRUE(b_.manager->GetGroupState(id)->LastActivity);
  EXPECT_FALSE(b_.manager->GetGroupState("grp-unheard-of"));
}

TEST_F(GroupManagerTest, AMembersEnvelopeRepublishedWithAnotherTextIsDroppedEverywhere) {
  // a and c both talk to b; c takes a's signed envelope and publishes it with its own text.
  FakeHost::Link(b_.host, c_.host);
  auto info = Create(a_, "relay");
  const std::string id = info.group_id();
  ASSERT_TRUE(Join(b_, id));
  ASSERT_TRUE(Join(c_, id));
  ASSERT_TRUE(Meshed({&b_}, GroupTopic(id), 2));
  ASSERT_TRUE(Meshed({&a_, &c_}, GroupTopic(id), 1));

  ASSERT_TRUE(Send(a_, id, "meet at noon"));
  ASSERT_TRUE(RunUntil(io_, [&] { return b_.received.size() == 1 && c_.received.size() == 1; }));
  LogCapture logs;
  v1::QOVEnvelope stolen = c_.received[0].second;
  stolen.mutable_human_msg()->mutable_text()->set_text("meet at midnight");
  ASSERT_TRUE(qov::test::Run(
      io_, c_.pubsub->Publish(Context::Background(), GroupTopic(id), Encode(stolen))));
  std::string refused = "⚠️ Invalid group message for " + id.substr(0, 16) + ": published by " +
                        libp2p::ShortPeerID(c_.id.PeerID);
  ASSERT_TRUE(RunUntil(io_, [&] { return logs.Count(refused) == 1; }));
  RunFor(io_, 100ms);
  EXPECT_EQ(logs.Count(refused), 1u);  // a drops what names a itself without a word
  EXPECT_EQ(b_.received.size(), 1u);
  EXPECT_TRUE(a_.received.empty());
  EXPECT_FALSE(logs.Contains("midnight"));

  // c's own message, under its own DID, is taken by both.
  ASSERT_TRUE(Send(c_, id, "own words"));
  ASSERT_TRUE(RunUntil(io_, [&] { return b_.received.size() == 2 && a_.received.size() == 1; }));
}

}  // namespace
}  // namespace qov::group
