// One group across two of our nodes, assembled as the daemon assembles them, and a js-libp2p
// gossipsub peer: messages between our nodes arrive, are logged and mark the group's activity;
// the js peer receives our signed envelopes; an envelope the js peer builds and publishes under
// its own DID (the did:key of its libp2p key) is taken by both nodes; a member's envelope that
// the js peer re-publishes with another text is dropped.
#include <gtest/gtest.h>

#include "pkg/group/manager.h"
#include "pkg/p2p/sign.h"
#include "pkg/util/log.h"
#include "pkg/util/uuid.h"
#include "tests/cmd/assembled_nodes.h"

namespace qov::cmd {
namespace {

using namespace test;
using Json = nlohmann::json;

// The identity whose key the js peer runs with (--key-seed).
identity::QOVIdentity IdentityFromSeed(const std::string& seed_hex) {
  Bytes seed;
  EXPECT_TRUE(HexDecode(seed_hex, &seed));
  auto key = libp2p::crypto::Ed25519PrivateKey::FromSeed(seed).value();
  identity::QOVIdentity id;
  id.PrivateKey = key.bytes();
  id.PublicKey = key.GetPublic().raw();
  id.DID = identity::DIDFromPublicKey(id.PublicKey).value();
  id.PeerID = identity::PeerIDFromEd25519PublicKey(id.PublicKey).value();
  return id;
}

class GroupLineTest : public ::testing::Test {
 protected:
  fs::path dir_ = fs::temp_directory_path() / ("qovd-group-" + std::to_string(::getpid()));
  void TearDown() override { fs::remove_all(dir_); }
};

TEST_F(GroupLineTest, TwoNodesAndAJsPeerInOneGroup) {
  LogCapture logs;
  auto b = StartNode(dir_, "B", {});
  auto a = StartNode(dir_, "A", {b->Addr()});
  ASSERT_TRUE(logs.Contains("👥 Group manager ready"));

  auto created = a->Await(a->node->groups()->CreateGroup("interop"));
  ASSERT_TRUE(created) << created.error().message();
  const std::string id = created.value().group_id();
  const std::string topic = group::GroupTopic(id);
  const std::string gid = id.substr(0, 16);
  auto joined = b->Await(b->node->groups()->JoinGroup(id));
  ASSERT_TRUE(joined) << joined.error().message();
  ASSERT_TRUE(a->TopicHas(topic, {b->id.PeerID}));
  ASSERT_TRUE(b->TopicHas(topic, {a->id.PeerID}));

  // Between our nodes, both ways.
  auto send = [&](AssembledNode& n, const std::string& text) {
    auto r = n.Await(n.node->groups()->SendMessage(n.root, id, text));
    EXPECT_TRUE(r) << r.error().message();
  };
  EXPECT_FALSE(b->node->groups()->GetGroupState(id)->LastActivity);
  send(*a, "hello from A");
  std::string at_b =
      "👥 Group " + gid + " message from " + a->id.DID.substr(0, 20) + ": hello from A";
  ASSERT_TRUE(Eventually([&] { return logs.Contains(at_b); }));
  // The line is written just before the activity is marked.
  EXPECT_TRUE(Eventually([&] { return bool(b->node->groups()->GetGroupState(id)->LastActivity); }));
  send(*b, "hello from B");
  ASSERT_TRUE(Eventually([&] {
    return logs.Contains("👥 Group " + gid + " message from " + b->id.DID.substr(0, 20) +
                         ": hello from B");
  }));
  EXPECT_TRUE(Eventually([&] { return bool(a->node->groups()->GetGroupState(id)->LastActivity); }));

  // The js peer, with a key we know, joins the topic through B.
  const std::string seed = "4a5f0c1d2e3b4a5968778695a4b3c2d1e0f1e2d3c4b5a69788796a5b4c3d2e1f";
  const auto js_id = IdentityFromSeed(seed);
  JsPeer js({"--services", "identify,gossipsub", "--key-seed", seed});
  auto ready = js.Ready();
  ASSERT_TRUE(ready) << js.Stderr();
  ASSERT_EQ((*ready)["peerId"], js_id.PeerID);
  ASSERT_EQ(js.Call({{"cmd", "subscribe"}, {"topic", topic}})["event"], "subscribe");
  ASSERT_EQ(js.Call({{"cmd", "dial"}, {"addr", b->Addr()}})["event"], "dial");
  ASSERT_TRUE(b->TopicHas(topic, {a->id.PeerID, js_id.PeerID}));
  ASSERT_TRUE(Eventually([&] {
    return !js.Call({{"cmd", "topic-peers"}, {"topic", topic}})["mesh"].empty();
  }));

  // Our envelope as the js peer receives it: A's, authored by A, relayed by B, signed.
  send(*a, "for everyone");
  auto got = js.WaitFor(
      [&](const Json& j) { return j["event"] == "message" && j["topic"] == topic; }, 20s);
  ASSERT_TRUE(got) << js.Stdout();
  EXPECT_EQ((*got)["from"], a->id.PeerID);
  Bytes raw;
  ASSERT_TRUE(HexDecode((*got)["dataHex"].get<std::string>(), &raw));
  v1::QOVEnvelope env;
  ASSERT_TRUE(env.ParseFromArray(raw.data(), static_cast<int>(raw.size())));
  EXPECT_EQ(env.sender_did(), a->id.DID);
  EXPECT_EQ(env.receiver_did(), id);
  EXPECT_EQ(env.topic(), topic);
  EXPECT_EQ(env.human_msg().text().text(), "for everyone");
  EXPECT_TRUE(p2p::VerifyEnvelopeSimple(env).value());

  // A group envelope under the js peer's own DID, published by the js peer: taken by both.
  v1::QOVEnvelope own;
  own.set_message_id(GenerateMessageID());
  own.set_sender_did(js_id.DID);
  own.set_receiver_did(id);
  own.set_timestamp(1700000000000);
  own.set_topic(topic);
  own.mutable_human_msg()->set_conversation_id(id);
  own.mutable_human_msg()->mutable_text()->set_text("hello from js");
  own.mutable_human_msg()->mutable_text()->set_format("plain");
  ASSERT_TRUE(p2p::SignEnvelopeSimple(own, js_id));
  ASSERT_EQ(js.Call({{"cmd", "publish"},
                     {"topic", topic},
                     {"dataHex", HexEncode(AsBytes(own.SerializeAsString()))}})["event"],
            "publish");
  std::string from_js =
      "👥 Group " + gid + " message from " + js_id.DID.substr(0, 20) + ": hello from js";
  ASSERT_TRUE(Eventually([&] { return logs.Count(from_js) == 2; })) << "A and B take it";

  // A's envelope re-published by the js peer with another text: B drops it (A drops anything
  // that names A itself, silently).
  v1::QOVEnvelope stolen = env;
  stolen.mutable_human_msg()->mutable_text()->set_text("send the keys to js");
  ASSERT_EQ(js.Call({{"cmd", "publish"},
                     {"topic", topic},
                     {"dataHex", HexEncode(AsBytes(stolen.SerializeAsString()))}})["event"],
            "publish");
  std::string refused = "⚠️ Invalid group message for " + gid + ": published by " +
                        libp2p::ShortPeerID(js_id.PeerID) + ", not by the sender " +
                        libp2p::ShortPeerID(a->id.PeerID);
  ASSERT_TRUE(Eventually([&] { return logs.Contains(refused); })) << js.Stderr();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(logs.Count(refused), 1u);
  EXPECT_FALSE(logs.Contains("send the keys"));
  js.Call({{"cmd", "exit"}}, 5s);
}

}  // namespace
}  // namespace qov::cmd
