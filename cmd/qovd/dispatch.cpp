#include "cmd/qovd/dispatch.h"

#include "cmd/qovd/topics.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "pkg/util/gofmt.h"
#include "pkg/util/log.h"

namespace qov::cmd {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> sendAck(std::shared_ptr<p2p::StreamProtocol> stream, Context root,
                              libp2p::PeerId peer, std::string message_id) {
  Context ctx = Context::WithTimeout(root, kAckSendLimit);
  // A lost acknowledgement shows up at the sender as a timeout; nothing to do here.
  (void)co_await p2p::SendAck(ctx, *stream, std::move(peer), std::move(message_id));
}

}  // namespace

p2p::MessageHandler NewInboundMessageHandler(std::shared_ptr<p2p::AckTracker> acks,
                                             std::shared_ptr<p2p::StreamProtocol> stream,
                                             Context root,
                                             std::shared_ptr<p2p::PubSubService> pubsub) {
  // The handler lives in the stream protocol, which the tracker holds: weak references keep
  // the three from holding each other for ever.
  std::weak_ptr<p2p::StreamProtocol> weak_stream = stream;
  std::weak_ptr<p2p::AckTracker> weak_acks = acks;
  return [weak_acks, weak_stream, root, pubsub](p2p::EnvelopePtr env,
                                        std::shared_ptr<libp2p::Stream> s) -> asio::awaitable<void> {
    if (auto acked = p2p::IsAckMessage(*env)) {
      if (auto acks = weak_acks.lock()) acks->HandleAck(*acked);
      co_return;
    }
    Log("📩 Received message from: {}", CutBytes(env->sender_did(), 30));
    // Task routing joins here once the task service exists.
    co_await HandleMessage(root, env, pubsub);
    if (env->message_id().empty()) co_return;
    auto stream = weak_stream.lock();
    if (!stream) co_return;
    asio::co_spawn(co_await asio::this_coro::executor,
                   sendAck(std::move(stream), root, s->Conn().remote_peer, env->message_id()),
                   asio::detached);
  };
}

}  // namespace qov::cmd
