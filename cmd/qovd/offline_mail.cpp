#include "cmd/qovd/offline_mail.h"

#include "pkg/util/log.h"

namespace qov::cmd {

namespace {

boost::asio::awaitable<void> handleOfflineMail(std::vector<mailbox::Envelope> envs) {
  Log("📬 Received {} offline messages", envs.size());
  co_return;
}

}  // namespace

mailbox::MailHandler NewOfflineMailHandler() { return handleOfflineMail; }

}  // namespace qov::cmd
