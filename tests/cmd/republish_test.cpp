// Which inbound envelopes the node re-publishes on the topic they name.
#include <gtest/gtest.h>

#include "cmd/qovd/topics.h"
#include "pkg/identity/did.h"

namespace qov::cmd {
namespace {

// Runs MayRepublish over a table of envelopes and expects true only when the sender DID belongs to
// the remote peer of the connection and the topic is among the joined ones. Each row that expects
// false breaks just one of these conditions, so the row name printed on a failure points to the
// check that gave way.
TEST(MayRepublish, OnlyTheConnectionsOwnEnvelopesOnJoinedTopics) {
  auto alice = identity::NewIdentity().value();
  auto mallory = identity::NewIdentity().value();
  auto alice_peer = libp2p::PeerId::Decode(alice.PeerID).value();
  auto mallory_peer = libp2p::PeerId::Decode(mallory.PeerID).value();
  const std::vector<std::string> joined = {"qov-global", "qov-group-g1"};
  struct Case {
    const char* name;
    std::string sender_did;
    std::string topic;
    // Held by reference, so the decoded peer IDs must be declared before the table and outlive it.
    const libp2p::PeerId& remote;
    bool want;
  } cases[] = {
      {"own envelope, joined topic", alice.DID, "qov-group-g1", alice_peer, true},
      {"own envelope, the global topic", alice.DID, "qov-global", alice_peer, true},
      {"another node's envelope relayed by the connection", alice.DID, "qov-group-g1", mallory_peer, false},
      {"own envelope, topic not joined", alice.DID, "qov-group-fresh", alice_peer, false},
      {"no topic", alice.DID, "", alice_peer, false},
      {"anonymous", "", "qov-group-g1", alice_peer, false},
      {"sender that is not a did:key", "did:web:example.com", "qov-group-g1", alice_peer, false},
  };
  for (const auto& c : cases) {
    v1::QOVEnvelope env;
    env.set_message_id("m1");
    env.set_sender_did(c.sender_did);
    env.set_topic(c.topic);
    EXPECT_EQ(MayRepublish(env, c.remote, joined), c.want) << c.name;
  }
}

}  // namespace
}  // namespace qov::cmd
