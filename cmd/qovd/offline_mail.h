// The offline-mail callback: what the node does with each batch of envelopes that its mailbox
// client pulled from the mail server.
#pragma once

#include "pkg/mailbox/client.h"

namespace qov::cmd {

// Logs "📬 Received <n> offline messages" for each non-empty batch. Agent-to-agent tasks in
// the batch are routed to the task service once the node has one.
mailbox::MailHandler NewOfflineMailHandler();

}  // namespace qov::cmd
