// The agent card service's view of the gossip discovery: card announcements and record lookups
// by DID and by peer ID, and the peers whose records are cached. The daemon passes the
// GossipDiscovery (AdaptGossip); tests pass their own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "pkg/proto/qov/v1/qov.pb.h"
#include "pkg/util/context.h"

namespace qov::discovery {
class GossipDiscovery;
}

namespace qov::a2a {

class GossipDiscoveryProvider {
 public:
  virtual ~GossipDiscoveryProvider() = default;
  virtual boost::asio::awaitable<Result<void>> AnnounceAgentCard(Context ctx, v1::AgentCard card,
                                                                 std::string peer_id) = 0;
  virtual boost::asio::awaitable<Result<v1::AgentIdentity>> DiscoverByDID(Context ctx,
                                                                          std::string did) = 0;
  virtual boost::asio::awaitable<Result<v1::AgentIdentity>> DiscoverByPeerID(
      Context ctx, std::string peer_id) = 0;
  // Peer ID texts whose records are cached, in no particular order.
  virtual std::vector<std::string> GetCachedPeers() const = 0;
};

std::shared_ptr<GossipDiscoveryProvider> AdaptGossip(
    std::shared_ptr<discovery::GossipDiscovery> gossip);

}  // namespace qov::a2a
