// Small card and task providers for the API tests: they keep their records in maps and remember
// what they were asked, so that a test sees exactly what the API handed them.
#pragma once

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cmd/qovd/api/providers.h"

namespace qov::test {

namespace asio = boost::asio;

// Keeps agent cards and tasks in memory behind the API's provider interfaces, so handlers can run
// without a network. FakeCards logs discovery and match calls in asked, answers them from known
// and by_capability, and fills mine when a card is published, which GetMyCard then returns.
// ReadOnlyCards implements the lookup interface but not the publisher one. FakeTasks creates tasks
// in SendMessage, and its other methods find them again by the ID given there. Apart from
// saw_cancel, the members are plain containers without a lock, so a test should touch them only
// while no request is using them.
class FakeCards : public api::A2AProvider, public api::A2ACardPublisher {
 public:
  std::string did = "did:key:zFake";
  std::optional<v1::AgentCard> mine;
  std::map<std::string, v1::AgentCard> known;  // by DID
  std::map<std::string, std::vector<v1::AgentCard>> by_capability;
  std::vector<std::string> asked;          // "did:<x>", "cap:<x>", "match:<a,b>", "list"
  std::optional<v1::AgentCard> published;  // as PublishCard received it
  std::atomic<bool> saw_cancel{false};

  asio::awaitable<Result<std::vector<v1::AgentCard>>> DiscoverByCapability(
      Context ctx, std::string capability) override {
    asked.push_back("cap:" + capability);
    auto it = by_capability.find(capability);
    // A missing key is an error, whereas a key mapped to an empty vector is a successful answer
    // with no cards, so a test can set up either outcome.
    if (it == by_capability.end()) co_return Error("no agents found for capability: " + capability);
    co_return it->second;
  }
  asio::awaitable<Result<v1::AgentCard>> DiscoverCard(Context ctx, std::string d) override {
    asked.push_back("did:" + d);
    // A reserved DID: it never reaches the lookup in known, even if a test stores a card under it.
    if (d == "wait-for-client") {
      // Holds the request until its context ends (the client went away).
      co_await ctx.Wait();
      // Set only after the wait has returned, so a test that sees true knows the context really
      // ended. It is atomic because the test may poll it from another thread.
      saw_cancel = true;
      co_return ctx.Err();
    }
    auto it = known.find(d);
    if (it == known.end()) co_return Error("card not found: " + d);
    co_return it->second;
  }
  std::optional<v1::AgentCard> GetMyCard() const override { return mine; }
  std::vector<v1::AgentCard> ListCachedCards() const override {
    std::vector<v1::AgentCard> out;
    for (const auto& [k, v] : known) out.push_back(v);
    return out;
  }
  asio::awaitable<Result<std::vector<v1::AgentCard>>> MatchAgents(
      std::vector<std::string> caps) override {
    std::string joined;
    // Puts a comma before each capability once joined has text, so {"a","b"} is recorded as
    // "match:a,b".
    for (const auto& c : caps) joined += (joined.empty() ? "" : ",") + c;
    asked.push_back("match:" + joined);
    std::vector<v1::AgentCard> out;
    for (const auto& [k, card] : known) {
      // A card must offer every requested capability. With caps empty nothing clears the flag, so
      // all known cards match.
      bool all = true;
      for (const auto& c : caps) {
        bool has = false;
        for (const auto& cc : card.capabilities()) has = has || cc == c;
        all = all && has;
      }
      if (all) out.push_back(card);
    }
    co_return out;
  }
  asio::awaitable<Result<v1::AgentCard>> PublishCard(Context, v1::AgentCard card) override {
    // Stored before the changes below, so published shows what the API sent while mine and the
    // answer carry the new DID and time. A card created at 100 comes back updated at 101, and
    // published keeps its own value.
    published = card;
    card.set_did(did);
    card.set_updated_at(card.created_at() + 1);
    mine = card;
    co_return card;
  }
};

// A card provider that cannot publish.
class ReadOnlyCards : public api::A2AProvider {
 public:
  asio::awaitable<Result<std::vector<v1::AgentCard>>> DiscoverByCapability(Context,
                                                                           std::string) override {
    // Finding nothing is a success here, unlike FakeCards, which answers an unknown capability
    // with an error.
    co_return std::vector<v1::AgentCard>{};
  }
  asio::awaitable<Result<v1::AgentCard>> DiscoverCard(Context, std::string d) override {
    co_return Error("card not found: " + d);
  }
  std::optional<v1::AgentCard> GetMyCard() const override { return std::nullopt; }
  std::vector<v1::AgentCard> ListCachedCards() const override { return {}; }
  asio::awaitable<Result<std::vector<v1::AgentCard>>> MatchAgents(
      std::vector<std::string>) override {
    co_return std::vector<v1::AgentCard>{};
  }
};

class FakeTasks : public api::A2ATaskProvider {
 public:
  std::map<std::string, v1::A2ATask> tasks;
  std::vector<std::pair<std::string, v1::A2AMessage>> sent;  // receiver, first message
  int next = 0;

  asio::awaitable<Result<void>> AddArtifact(Context, std::string id, v1::A2AArtifact a) override {
    auto it = tasks.find(id);
    if (it == tasks.end()) co_return Error("task not found: " + id);
    *it->second.add_artifacts() = a;
    co_return Ok();
  }
  asio::awaitable<Result<void>> AddMessage(Context, std::string id, v1::A2AMessage m) override {
    auto it = tasks.find(id);
    if (it == tasks.end()) co_return Error("task not found: " + id);
    *it->second.add_history() = m;
    co_return Ok();
  }
  asio::awaitable<Result<void>> CancelTask(Context, std::string id) override {
    auto it = tasks.find(id);
    if (it == tasks.end()) co_return Error("task not found: " + id);
    // Completion is the one state that blocks cancelling. Cancelling a task twice succeeds, and
    // CompleteTask checks no state at all.
    if (it->second.state() == v1::A2A_TASK_STATE_COMPLETED) {
      co_return Error("task not cancelable: A2A_TASK_STATE_COMPLETED");
    }
    it->second.set_state(v1::A2A_TASK_STATE_CANCELED);
    co_return Ok();
  }
  asio::awaitable<Result<void>> CompleteTask(Context, std::string id) override {
    auto it = tasks.find(id);
    if (it == tasks.end()) co_return Error("task not found: " + id);
    it->second.set_state(v1::A2A_TASK_STATE_COMPLETED);
    co_return Ok();
  }
  asio::awaitable<Result<v1::A2ATask>> GetTask(Context, std::string id) override {
    auto it = tasks.find(id);
    if (it == tasks.end()) co_return Error("task not found: " + id);
    co_return it->second;
  }
  asio::awaitable<std::vector<v1::A2ATask>> ListTasks(Context, std::string context_id,
                                                      int limit) override {
    std::vector<v1::A2ATask> out;
    for (const auto& [k, t] : tasks) {
      // An empty context_id selects all tasks. The filter runs before the limit, so skipped tasks
      // do not use it up.
      if (!context_id.empty() && t.context_id() != context_id) continue;
      // Zero or a negative limit means no limit. Tasks come in string order of their IDs, so
      // "task-10" precedes "task-2".
      if (limit > 0 && static_cast<int>(out.size()) == limit) break;
      out.push_back(t);
    }
    co_return out;
  }
  asio::awaitable<Result<v1::A2ATask>> SendMessage(Context, v1::A2AMessage m,
                                                   std::string receiver) override {
    sent.emplace_back(receiver, m);
    v1::A2ATask t;
    // The counter is raised before use, so the first task is "task-1".
    t.set_task_id("task-" + std::to_string(++next));
    t.set_state(v1::A2A_TASK_STATE_PENDING);
    *t.add_history() = m;
    tasks[t.task_id()] = t;
    co_return t;
  }
};

}  // namespace qov::test
