// Shared pieces of the pubsub tests: deterministic keys and peers, signed messages, RPC builders.
#pragma once

#include <string>
#include <vector>

#include "pkg/libp2p/pubsub/codec.h"
#include "pkg/libp2p/pubsub/gossipsub.h"

namespace qov::libp2p::pubsub::test {

// Builds deterministic input for the pubsub tests: one seed byte fixes an identity that signs
// messages, and the free functions wrap messages, topics or message IDs into a fresh RPC. The
// builders validate nothing, so tests can pass forged or oversized input through them.
struct Author {
  // Must stay declared before id, whose initializer reads it: members initialize in declaration
  // order.
  crypto::Ed25519PrivateKey key;
  PeerId id;
  explicit Author(uint8_t seed)
      : key(crypto::Ed25519PrivateKey::FromSeed(Bytes(32, seed)).value()),
        id(PeerId::FromPublicKey(key.GetPublic())) {}
  pb::Message Sign(const std::string& topic, const std::string& data, uint64_t seqno) const {
    return NewSignedMessage(key, id, topic, AsBytes(data), seqno);
  }
  // Only the key and the encoded seqno enter the ID, so the throwaway message's topic and data
  // don't matter: ID(1) matches Sign("t", "x", 1).
  std::string ID(uint64_t seqno) const { return MessageID(key.GetPublic(), AsBytes(Sign("t", "", seqno).seqno())); }
};

inline pb::RPC Subscribe(const std::vector<std::string>& topics, bool on = true) {
  pb::RPC rpc;
  for (const auto& t : topics) {
    auto* s = rpc.add_subscriptions();
    s->set_subscribe(on);
    s->set_topicid(t);
  }
  return rpc;
}

inline pb::RPC Publish(const std::vector<pb::Message>& msgs) {
  pb::RPC rpc;
  for (const auto& m : msgs) *rpc.add_publish() = m;
  return rpc;
}

inline pb::RPC Graft(const std::string& topic) {
  pb::RPC rpc;
  rpc.mutable_control()->add_graft()->set_topicid(topic);
  return rpc;
}

inline pb::RPC Prune(const std::string& topic, std::optional<uint64_t> backoff = std::nullopt) {
  pb::RPC rpc;
  auto* p = rpc.mutable_control()->add_prune();
  p->set_topicid(topic);
  // Left unset, has_backoff() stays false, which differs from an explicit 0.
  if (backoff) p->set_backoff(*backoff);
  return rpc;
}

inline pb::RPC IHave(const std::string& topic, const std::vector<std::string>& ids) {
  pb::RPC rpc;
  auto* h = rpc.mutable_control()->add_ihave();
  h->set_topicid(topic);
  for (const auto& id : ids) h->add_messageids(id);
  return rpc;
}

inline pb::RPC IWant(const std::vector<std::string>& ids) {
  pb::RPC rpc;
  auto* w = rpc.mutable_control()->add_iwant();
  // Repeats are kept: {id, id, "unknown"} gives one entry with three IDs.
  for (const auto& id : ids) w->add_messageids(id);
  return rpc;
}

}  // namespace qov::libp2p::pubsub::test
