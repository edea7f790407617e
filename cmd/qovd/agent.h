// The node's built-in agent: the task service's update callback. Every fresh task that reaches
// the node (one message, pending) is answered at once with a fixed reply and completed, which
// reports it back to the node that created it; later updates pass through unanswered.
#pragma once

#include <memory>
#include <string>

#include "pkg/a2a/task.h"

namespace qov::cmd {

// "收到你的消息：「<text>」。我是 Quillo，已处理完成！" with the text of the first part of the
// first message when that part is a text part, else with nothing between the brackets.
std::string BuiltInReply(const v1::A2ATask& task);

// Logs "🤖 A2A Task processing: <task ID> (from <DID>)" (20 bytes of each), adds the reply as an
// "agent" message and completes the task; a failed completion logs "❌ CompleteTask failed: ...".
// Holds the service weakly (the service holds the callback).
a2a::TaskUpdateCallback NewBuiltInAgent(std::weak_ptr<a2a::A2ATaskService> tasks);

}  // namespace qov::cmd
