/*
 * Turns each published agent card into one gossip announcement whose failure is logged and goes no
 * further.
 */
#include "cmd/qovd/card_publish.h"

#include "pkg/util/log.h"

namespace qov::cmd {

namespace {

boost::asio::awaitable<void> reannounce(std::shared_ptr<discovery::GossipDiscovery> gossip,
                                        std::string peer_id, v1::AgentCard card) {
  auto r = co_await gossip->AnnounceAgentCard(Context::Background(), card, peer_id);
  if (!r) Log("⚠️ Re-announce with card failed: {}", r.error().message());
}

}  // namespace

a2a::AgentCardService::PublishCallback NewCardPublishHandler(
    std::shared_ptr<discovery::GossipDiscovery> gossip, identity::QOVIdentity id) {
  // The lambda hands copies of its captures to reannounce, whose by-value parameters keep them
  // alive while the announcement is suspended.
  return [gossip = std::move(gossip), peer_id = id.PeerID](v1::AgentCard card) {
    return reannounce(gossip, peer_id, std::move(card));
  };
}

}  // namespace qov::cmd
