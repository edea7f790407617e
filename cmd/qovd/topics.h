// The node's topic traffic: the "qov-global" broadcast handler, the "qov-discovery" handler,
// and the re-publication of an inbound envelope on the topic it names.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "pkg/discovery/gossip.h"
#include "pkg/p2p/pubsub.h"
#include "pkg/p2p/stream.h"
#include "pkg/util/context.h"

namespace qov::cmd {

inline constexpr const char* kGlobalTopic = "qov-global";

// Logs "📢 Broadcast from <short peer ID>: <n> bytes" for each message; the bytes are not
// decoded.
p2p::PubSubHandler NewBroadcastHandler();

// Hands each "qov-discovery" message, with the peer that delivered it, to the gossip discovery.
p2p::PubSubHandler NewDiscoveryTopicHandler(std::shared_ptr<discovery::GossipDiscovery> gossip);

// When the envelope names a topic, publishes its protobuf encoding (as received, signature
// included) there. Encoding and publishing errors are ignored.
boost::asio::awaitable<void> HandleMessage(Context ctx, p2p::EnvelopePtr env,
                                           std::shared_ptr<p2p::PubSubService> ps);

}  // namespace qov::cmd
