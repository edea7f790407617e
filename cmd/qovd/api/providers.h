// What the HTTP API needs of the agent card service and of the task service. The services live
// in pkg/a2a and know nothing of the API; the daemon adapts them to these views (a2a_adapters.h),
// and tests give the API small fakes instead.
//
// Every awaitable here is awaited on the network thread, where the API's handlers run.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "pkg/proto/qov/v1/qov.pb.h"
#include "pkg/util/context.h"
#include "pkg/util/error.h"

namespace qov::api {

namespace asio = boost::asio;

// The card provider.
class A2AProvider {
 public:
  virtual ~A2AProvider() = default;
  virtual asio::awaitable<Result<std::vector<v1::AgentCard>>> DiscoverByCapability(
      Context ctx, std::string capability) = 0;
  virtual asio::awaitable<Result<v1::AgentCard>> DiscoverCard(Context ctx, std::string did) = 0;
  // The node's own card; nothing before one was published or loaded.
  virtual std::optional<v1::AgentCard> GetMyCard() const = 0;
  virtual std::vector<v1::AgentCard> ListCachedCards() const = 0;
  virtual asio::awaitable<Result<std::vector<v1::AgentCard>>> MatchAgents(
      std::vector<std::string> capabilities) = 0;
};

// Offered, besides A2AProvider, by a card provider that can publish the node's own card. The
// publish endpoint looks for it on every request.
class A2ACardPublisher {
 public:
  virtual ~A2ACardPublisher() = default;
  // Completes the card (DID, update time, signature, whatever else the provider fills in),
  // publishes it and returns it as published.
  virtual asio::awaitable<Result<v1::AgentCard>> PublishCard(Context ctx, v1::AgentCard card) = 0;
};

// The task provider.
class A2ATaskProvider {
 public:
  virtual ~A2ATaskProvider() = default;
  virtual asio::awaitable<Result<void>> AddArtifact(Context ctx, std::string task_id,
                                                    v1::A2AArtifact artifact) = 0;
  virtual asio::awaitable<Result<void>> AddMessage(Context ctx, std::string task_id,
                                                   v1::A2AMessage message) = 0;
  virtual asio::awaitable<Result<void>> CancelTask(Context ctx, std::string task_id) = 0;
  virtual asio::awaitable<Result<void>> CompleteTask(Context ctx, std::string task_id) = 0;
  virtual asio::awaitable<Result<v1::A2ATask>> GetTask(Context ctx, std::string task_id) = 0;
  // Every task when context_id is empty; at most limit of them when limit > 0.
  virtual asio::awaitable<std::vector<v1::A2ATask>> ListTasks(Context ctx, std::string context_id,
                                                              int limit) = 0;
  // Creates a task whose first message is message and sends it to receiver_did.
  virtual asio::awaitable<Result<v1::A2ATask>> SendMessage(Context ctx, v1::A2AMessage message,
                                                           std::string receiver_did) = 0;
};

// A task's first message: the role, the time now and one text part ("text/plain").
v1::A2AMessage CreateTaskMessage(const std::string& role, const std::string& text);

}  // namespace qov::api
