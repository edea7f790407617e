#include "cmd/qovd/dispatch.h"

#include "cmd/qovd/topics.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "pkg/a2a/task.h"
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

struct Collaborators {
  std::weak_ptr<p2p::AckTracker> acks;
  std::weak_ptr<p2p::StreamProtocol> stream;
  Context root;
  std::shared_ptr<p2p::PubSubService> pubsub;
  std::weak_ptr<a2a::A2ATaskService> tasks;
};

// An agent-to-agent task goes to the task service, and only from the connection's own node:
// the envelope's signature covers its ID, sender and time, not the task it carries.
asio::awaitable<void> routeTask(std::shared_ptr<const Collaborators> with, p2p::EnvelopePtr env,
                                libp2p::PeerId remote) {
  auto tasks = with->tasks.lock();
  if (!tasks) co_return;
  const v1::A2ATask& task = env->agent_msg().a2a_task();
  auto named = a2a::resolvePeerID(env->sender_did());
  if (!named || named.value() != remote) {
    LogLimited("⚠️ A2A Task {} refused: sender {} is not the connection's peer {}",
               LogSafe(CutBytes(task.task_id(), 20)), LogSafe(CutBytes(env->sender_did(), 20)),
               libp2p::ShortPeerID(remote.ToBase58()));
    co_return;
  }
  if (co_await tasks->HandleIncomingA2ATask(task, a2a::OriginOf(*env))) {
    Log("🤖 A2A Task received: {} (state: {})", LogSafe(CutBytes(task.task_id(), 20)),
        a2a::StateName(task.state()));
  }
}

// A free coroutine, with its arguments by value: g++ 12 mishandles coroutine lambdas' captures
// and temporaries next to a co_await in one expression.
asio::awaitable<void> handleInbound(std::shared_ptr<const Collaborators> with, p2p::EnvelopePtr env,
                                    std::shared_ptr<libp2p::Stream> s) {
  if (auto acked = p2p::IsAckMessage(*env)) {
    if (auto acks = with->acks.lock()) acks->HandleAck(*acked);
    co_return;
  }
  Log("📩 Received message from: {}", LogSafe(CutBytes(env->sender_did(), 30)));
  if (env->has_agent_msg() && env->agent_msg().has_a2a_task()) {
    co_await routeTask(with, env, s->Conn().remote_peer);
  }
  co_await HandleMessage(with->root, env, with->pubsub, s->Conn().remote_peer);
  if (env->message_id().empty()) co_return;
  auto stream = with->stream.lock();
  if (!stream) co_return;
  auto ex = co_await asio::this_coro::executor;
  auto ack = sendAck(std::move(stream), with->root, s->Conn().remote_peer, env->message_id());
  asio::co_spawn(ex, std::move(ack), asio::detached);
}

}  // namespace

p2p::MessageHandler NewInboundMessageHandler(std::shared_ptr<p2p::AckTracker> acks,
                                             std::shared_ptr<p2p::StreamProtocol> stream,
                                             Context root,
                                             std::shared_ptr<p2p::PubSubService> pubsub,
                                             std::shared_ptr<a2a::A2ATaskService> tasks) {
  // The handler lives in the stream protocol, which the tracker holds: weak references keep
  // the three from holding each other for ever.
  auto with = std::make_shared<const Collaborators>(
      Collaborators{acks, stream, std::move(root), std::move(pubsub), tasks});
  return [with](p2p::EnvelopePtr env, std::shared_ptr<libp2p::Stream> s) {
    return handleInbound(with, std::move(env), std::move(s));
  };
}

}  // namespace qov::cmd
