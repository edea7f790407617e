// The card-publish callback: what the node does with each agent card it publishes.
#pragma once

#include <memory>

#include "pkg/a2a/card.h"
#include "pkg/discovery/gossip.h"
#include "pkg/identity/did.h"

namespace qov::cmd {

// Announces the card once more on the discovery topic under the identity's peer ID (no time
// limit); a failure logs "⚠️ Re-announce with card failed: <error>".
a2a::AgentCardService::PublishCallback NewCardPublishHandler(
    std::shared_ptr<discovery::GossipDiscovery> gossip, identity::QOVIdentity id);

}  // namespace qov::cmd
