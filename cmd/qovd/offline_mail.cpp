/*
 * Feeds pulled envelopes to the task service one after another. The returned handler hands its
 * batch to a coroutine, which owns it and holds the service only weakly.
 */
#include "cmd/qovd/offline_mail.h"

#include "pkg/util/gofmt.h"
#include "pkg/util/log.h"

namespace qov::cmd {

namespace {

boost::asio::awaitable<void> handleOfflineMail(std::weak_ptr<a2a::A2ATaskService> weak,
                                               std::vector<mailbox::Envelope> envs) {
  Log("📬 Received {} offline messages", envs.size());
  for (const auto& env : envs) {
    if (!env.has_agent_msg() || !env.agent_msg().has_a2a_task()) continue;
    auto tasks = weak.lock();
    if (!tasks) co_return;
    // The strong pointer keeps the service alive across the await; once a later lock fails, the
    // rest of the batch is left.
    const v1::A2ATask& task = env.agent_msg().a2a_task();
    if (co_await tasks->HandleIncomingA2ATask(task, a2a::OriginOf(env))) {
      Log("📥 A2A Task received (offline): {} (state: {})", LogSafe(CutBytes(task.task_id(), 20)),
          a2a::StateName(task.state()));
    }
  }
}

}  // namespace

mailbox::MailHandler NewOfflineMailHandler(std::weak_ptr<a2a::A2ATaskService> tasks) {
  return [tasks](std::vector<mailbox::Envelope> envs) {
    return handleOfflineMail(tasks, std::move(envs));
  };
}

}  // namespace qov::cmd
