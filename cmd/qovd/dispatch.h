// What happens to traffic that arrives from other nodes: the inbound message handler of the
// "/qov/1.0.0" stream protocol.
#pragma once

#include <memory>

#include "pkg/a2a/task.h"
#include "pkg/p2p/ack.h"
#include "pkg/p2p/pubsub.h"
#include "pkg/p2p/stream.h"
#include "pkg/util/context.h"

namespace qov::cmd {

inline constexpr std::chrono::seconds kAckSendLimit{5};

// For each verified envelope: an acknowledgement goes to the tracker's HandleAck and nothing
// else happens; any other envelope is logged ("📩 Received message from: <first 30 bytes of
// the sender DID>") and, when it has a message ID, acknowledged to the connection's remote peer
// (what the secure channel proved, not what the envelope claims) on a task of its own, within
// kAckSendLimit and the root context. An envelope that names a topic is first re-published
// there when its sender is the connection's peer and the topic is already joined (HandleMessage,
// topics.h). Before both, an agent-to-agent task goes to the task service, when the sender DID
// names the connection's peer ("🤖 A2A Task received: <task ID> (state: <name>)" once the
// service took it, after its update callback ran); any other sender is logged and refused.
p2p::MessageHandler NewInboundMessageHandler(std::shared_ptr<p2p::AckTracker> acks,
                                             std::shared_ptr<p2p::StreamProtocol> stream,
                                             Context root,
                                             std::shared_ptr<p2p::PubSubService> pubsub = nullptr,
                                             std::shared_ptr<a2a::A2ATaskService> tasks = nullptr);

}  // namespace qov::cmd
