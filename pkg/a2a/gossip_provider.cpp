/*
 * Forwards the card service's announcements and lookups to the gossip discovery, which the view
 * keeps alive through a shared pointer. It adds no state, lock or error handling, so results and
 * failures pass through unchanged.
 */
#include "pkg/a2a/gossip_provider.h"

#include "pkg/discovery/gossip.h"

namespace qov::a2a {

namespace {

namespace asio = boost::asio;

class GossipView final : public GossipDiscoveryProvider {
 public:
  explicit GossipView(std::shared_ptr<discovery::GossipDiscovery> g) : g_(std::move(g)) {}
  asio::awaitable<Result<void>> AnnounceAgentCard(Context ctx, v1::AgentCard card,
                                                  std::string peer_id) override {
    // A coroutine of its own, unlike the lookups below: card is passed as an lvalue and must live
    // in this frame until the announcement has finished.
    co_return co_await g_->AnnounceAgentCard(std::move(ctx), card, std::move(peer_id));
  }
  asio::awaitable<Result<v1::AgentIdentity>> DiscoverByDID(Context ctx, std::string did) override {
    return g_->DiscoverByDID(std::move(ctx), std::move(did));
  }
  asio::awaitable<Result<v1::AgentIdentity>> DiscoverByPeerID(Context ctx,
                                                              std::string peer_id) override {
    return g_->DiscoverByPeerID(std::move(ctx), std::move(peer_id));
  }
  std::vector<std::string> GetCachedPeers() const override { return g_->GetCachedPeers(); }

 private:
  std::shared_ptr<discovery::GossipDiscovery> g_;
};

}  // namespace

std::shared_ptr<GossipDiscoveryProvider> AdaptGossip(
    std::shared_ptr<discovery::GossipDiscovery> gossip) {
  return std::make_shared<GossipView>(std::move(gossip));
}

}  // namespace qov::a2a
