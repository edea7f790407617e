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

// Hands each "qov-discovery" message, with the peer that delivered it and its verified author,
// to the gossip discovery.
p2p::PubSubHandler NewDiscoveryTopicHandler(std::shared_ptr<discovery::GossipDiscovery> gossip);

// Whether an inbound envelope may be re-published on the topic it names: only when its sender
// is the peer at the other end of the connection (its signature covers the ID, sender and time,
// not the payload, so anyone holding a signed envelope could otherwise swap the payload and
// have it published under our name) and only on a topic this node has already joined (network
// input never makes the node join a topic).
bool MayRepublish(const p2p::Envelope& env, const libp2p::PeerId& remote,
                  const std::vector<std::string>& joined_topics);

// When the envelope names a topic and MayRepublish allows it, publishes its protobuf encoding
// (as received, signature included) there. Encoding and publishing errors are ignored.
boost::asio::awaitable<void> HandleMessage(Context ctx, p2p::EnvelopePtr env,
                                           std::shared_ptr<p2p::PubSubService> ps,
                                           libp2p::PeerId remote);

}  // namespace qov::cmd
