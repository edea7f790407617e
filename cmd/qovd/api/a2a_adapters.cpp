/*
 * Lets the API handlers reach the card and task services through provider interfaces, without
 * depending on the service classes. Calls are forwarded with their arguments and results
 * unchanged, and an adapter's only state is a shared pointer to its service. Where a service
 * method returns its result directly, the adapter turns it into an awaitable.
 */
#include "cmd/qovd/api/a2a_adapters.h"

#include "pkg/a2a/card.h"
#include "pkg/a2a/task.h"

namespace qov::api {

namespace {

// One object carries both interfaces. AdaptCardService returns it as an A2AProvider, and the
// publish handler finds A2ACardPublisher by dynamic_cast, so without that second base publishing
// would answer "publish not supported".
class CardProvider final : public A2AProvider, public A2ACardPublisher {
 public:
  explicit CardProvider(std::shared_ptr<a2a::AgentCardService> svc) : svc_(std::move(svc)) {}

  asio::awaitable<Result<std::vector<v1::AgentCard>>> DiscoverByCapability(
      Context ctx, std::string capability) override {
    // Not a coroutine itself: it hands on the service's awaitable, so no extra frame is created.
    return svc_->DiscoverByCapability(std::move(ctx), std::move(capability));
  }
  asio::awaitable<Result<v1::AgentCard>> DiscoverCard(Context ctx, std::string did) override {
    return svc_->DiscoverCard(std::move(ctx), std::move(did));
  }
  std::optional<v1::AgentCard> GetMyCard() const override { return svc_->GetMyCard(); }
  std::vector<v1::AgentCard> ListCachedCards() const override { return svc_->ListCachedCards(); }
  asio::awaitable<Result<std::vector<v1::AgentCard>>> MatchAgents(
      std::vector<std::string> capabilities) override {
    return svc_->MatchAgents(std::move(capabilities));
  }
  asio::awaitable<Result<v1::AgentCard>> PublishCard(Context ctx, v1::AgentCard card) override {
    return svc_->PublishCard(std::move(ctx), std::move(card));
  }

 private:
  std::shared_ptr<a2a::AgentCardService> svc_;
};

// Methods using co_return wrap direct calls, which therefore run only once the awaitable is
// awaited. CancelTask and CompleteTask pass on awaitables the service already returns.
class TaskProvider final : public A2ATaskProvider {
 public:
  explicit TaskProvider(std::shared_ptr<a2a::A2ATaskService> svc) : svc_(std::move(svc)) {}

  asio::awaitable<Result<void>> AddArtifact(Context ctx, std::string task_id,
                                            v1::A2AArtifact artifact) override {
    // The ID and artifact are by-value parameters, so they live in this coroutine's frame while
    // the service uses them.
    co_return svc_->AddArtifact(std::move(ctx), task_id, artifact);
  }
  asio::awaitable<Result<void>> AddMessage(Context ctx, std::string task_id,
                                           v1::A2AMessage message) override {
    co_return svc_->AddMessage(std::move(ctx), task_id, std::move(message));
  }
  asio::awaitable<Result<void>> CancelTask(Context ctx, std::string task_id) override {
    return svc_->CancelTask(std::move(ctx), std::move(task_id));
  }
  asio::awaitable<Result<void>> CompleteTask(Context ctx, std::string task_id) override {
    return svc_->CompleteTask(std::move(ctx), std::move(task_id));
  }
  asio::awaitable<Result<v1::A2ATask>> GetTask(Context ctx, std::string task_id) override {
    co_return svc_->GetTask(std::move(ctx), task_id);
  }
  asio::awaitable<std::vector<v1::A2ATask>> ListTasks(Context ctx, std::string context_id,
                                                      int limit) override {
    co_return svc_->ListTasks(std::move(ctx), context_id, limit);
  }
  asio::awaitable<Result<v1::A2ATask>> SendMessage(Context ctx, v1::A2AMessage message,
                                                   std::string receiver_did) override {
    co_return svc_->SendMessage(std::move(ctx), std::move(message), std::move(receiver_did));
  }

 private:
  std::shared_ptr<a2a::A2ATaskService> svc_;
};

}  // namespace

std::shared_ptr<A2ATaskProvider> AdaptTaskService(std::shared_ptr<a2a::A2ATaskService> svc) {
  // The provider shares ownership, so the service lives at least as long as the provider does.
  return std::make_shared<TaskProvider>(std::move(svc));
}

std::shared_ptr<A2AProvider> AdaptCardService(std::shared_ptr<a2a::AgentCardService> svc) {
  return std::make_shared<CardProvider>(std::move(svc));
}

}  // namespace qov::api
