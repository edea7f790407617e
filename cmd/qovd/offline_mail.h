// The offline-mail callback: what the node does with each batch of envelopes that its mailbox
// client pulled from the mail server.
#pragma once

#include "pkg/a2a/task.h"
#include "pkg/mailbox/client.h"

namespace qov::cmd {

// Logs "📬 Received <n> offline messages" for each non-empty batch. Agent-to-agent tasks in
// the batch go, in order, to the task service (held weakly), which runs its update callback;
// "📥 A2A Task received (offline): <task ID> (state: <name>)" once it took one. The mailbox
// client hands over only mail whose signature checked out, so the sender DID is the author.
mailbox::MailHandler NewOfflineMailHandler(std::weak_ptr<a2a::A2ATaskService> tasks = {});

}  // namespace qov::cmd
