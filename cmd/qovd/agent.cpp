/*
 * Answers a fresh task in one pass: the callback hands an update to answer(), which drops what is
 * not fresh, builds the reply from the first message, adds it to the task and then completes the
 * task.
 */
#include "cmd/qovd/agent.h"

#include <fmt/format.h>

#include "pkg/util/gofmt.h"
#include "pkg/util/log.h"

namespace qov::cmd {

namespace {

boost::asio::awaitable<void> answer(std::weak_ptr<a2a::A2ATaskService> weak, v1::A2ATask task,
                                    std::string sender_did) {
  // A record that already holds a second message or has left PENDING stops here, so two nodes with
  // this agent do not keep answering each other.
  if (task.history_size() != 1 || task.state() != v1::A2A_TASK_STATE_PENDING) co_return;
  auto tasks = weak.lock();
  // The strong reference lasts until the coroutine ends, keeping the service alive across the
  // co_await below.
  if (!tasks) co_return;
  Log("🤖 A2A Task processing: {} (from {})", LogSafe(CutBytes(task.task_id(), 20)),
      LogSafe(CutBytes(sender_did, 20)));
  v1::A2AMessage reply = tasks->CreateMessage("agent", BuiltInReply(task));
  // A reply that would pass the task's bounds is refused; the task is completed all the same.
  (void)tasks->AddMessage(Context::Background(), task.task_id(), std::move(reply));
  auto done = co_await tasks->CompleteTask(Context::Background(), task.task_id());
  if (!done) Log("❌ CompleteTask failed: {}", LogSafe(done.error().message()));
}

}  // namespace

std::string BuiltInReply(const v1::A2ATask& task) {
  std::string_view text;
  if (task.history_size() > 0 && task.history(0).parts_size() > 0 &&
      task.history(0).parts(0).has_text_part()) {
    text = task.history(0).parts(0).text_part().text();
  }
  return fmt::format("收到你的消息：「{}」。我是 Quillo，已处理完成！", text);
}

a2a::TaskUpdateCallback NewBuiltInAgent(std::weak_ptr<a2a::A2ATaskService> tasks) {
  return [tasks](v1::A2ATask task, std::string sender_did) {
    return answer(tasks, std::move(task), std::move(sender_did));
  };
}

}  // namespace qov::cmd
