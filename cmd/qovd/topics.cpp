/*
 * Topic handlers that plug into pub/sub, plus a relay path in which an inbound envelope passes
 * MayRepublish before HandleMessage serializes and publishes it; a refused envelope is dropped
 * without a log line or an error.
 */
#include "cmd/qovd/topics.h"

#include <algorithm>

#include "pkg/identity/did.h"
#include "pkg/util/log.h"

namespace qov::cmd {

p2p::PubSubHandler NewBroadcastHandler() {
  return [](libp2p::PeerId from, libp2p::PeerId, std::string, Bytes data) -> boost::asio::awaitable<void> {
    Log("📢 Broadcast from {}: {} bytes", libp2p::ShortPeerID(from.ToBase58()), data.size());
    co_return;
  };
}

p2p::PubSubHandler NewDiscoveryTopicHandler(std::shared_ptr<discovery::GossipDiscovery> gossip) {
  // The captured shared_ptr keeps the discovery object alive for as long as the handler exists.
  return [gossip](libp2p::PeerId from, libp2p::PeerId author, std::string topic, Bytes data) {
    return gossip->HandleMessage(std::move(from), std::move(author), std::move(topic), std::move(data));
  };
}

bool MayRepublish(const p2p::Envelope& env, const libp2p::PeerId& remote,
                  const std::vector<std::string>& joined_topics) {
  if (env.topic().empty()) return false;
  // The DID yields a public key and the key a peer ID, compared as base58 text. An envelope naming
  // peer A but delivered by peer B fails here, as does a DID that yields no key.
  auto key = identity::PublicKeyFromDID(env.sender_did());
  if (!key) return false;
  auto sender = identity::PeerIDFromEd25519PublicKey(key.value());
  if (!sender || sender.value() != remote.ToBase58()) return false;
  return std::find(joined_topics.begin(), joined_topics.end(), env.topic()) != joined_topics.end();
}

boost::asio::awaitable<void> HandleMessage(Context ctx, p2p::EnvelopePtr env,
                                           std::shared_ptr<p2p::PubSubService> ps,
                                           libp2p::PeerId remote) {
  // The null test must precede ps->ListTopics() below; env itself must be non-null.
  if (!ps || env->topic().empty()) co_return;
  if (!MayRepublish(*env, remote, ps->ListTopics())) co_return;
  std::string bytes;
  if (!env->SerializeToString(&bytes)) co_return;
  (void)co_await ps->Publish(std::move(ctx), env->topic(), ToBytes(bytes));
}

}  // namespace qov::cmd
