// A mail server daemon stopped while a peer keeps storing: from the shutdown line on, stores are
// refused (the mailbox protocol is gone before the store closes), the daemon exits with status 0,
// and every store it answered "ok" is there after a restart.
#include <signal.h>

#include <set>

#include <fmt/format.h>

#include "pkg/p2p/sign.h"
#include "tests/cmd/mailbox_daemons.h"

namespace qov {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

class MailShutdown : public test::MailDaemons {};

TEST_F(MailShutdown, StoresDuringShutdownAreRefusedAndAnsweredOnesKept) {
  auto m = Start("m", MailConfig("m"));
  std::string addr = ReadyAddr(*m);
  ASSERT_FALSE(addr.empty()) << m->Stderr();
  auto me = identity::NewIdentity().value();
  mailbox::ClientTimings quick;
  quick.exchange = 3s;
  auto client = Peer(me, addr, quick);

  auto store = [&](int n) {
    mailbox::Envelope e;
    e.set_message_id(fmt::format("s-{}", n));
    e.set_sender_did(me.DID);
    e.mutable_agent_msg()->set_text("hello");
    (void)p2p::SignEnvelopeSimple(e, me);
    return test::Run(io_, client->Deliver(Context::Background(), me.DID, std::move(e)));
  };
  std::set<std::string> acked;
  int n = 0;
  for (; n < 5; n++) {
    auto r = store(n);
    ASSERT_TRUE(r) << r.error().message();
    acked.insert(fmt::format("s-{}", n));
  }

  m->Signal(SIGTERM);
  ASSERT_TRUE(m->WaitStdout("🛑 Shutting down..."));
  // The daemon pauses a second before it stops its host: stores in that window reach a node
  // that no longer serves mail.
  bool refused = false;
  for (auto until = std::chrono::steady_clock::now() + 800ms;
       std::chrono::steady_clock::now() < until; n++) {
    auto r = store(n);
    if (r) {
      acked.insert(fmt::format("s-{}", n));
    } else {
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
  ASSERT_EQ(m->Wait(), 0) << m->Stderr();
  EXPECT_TRUE(m->Stdout().ends_with("👋 QOV Node stopped\n"));

  auto again = Start("m", MailConfig("m"));
  std::string addr2 = ReadyAddr(*again);
  ASSERT_FALSE(addr2.empty()) << again->Stderr();
  Reconnect(*client, 0, addr2);
  std::set<std::string> fetched;
  client->OnMail([&fetched](std::vector<mailbox::Envelope> envs) -> asio::awaitable<void> {
    for (const auto& e : envs) fetched.insert(e.message_id());
    co_return;
  });
  auto got = test::Run(io_, client->PullAndHandle(Context::Background()));
  ASSERT_TRUE(got) << got.error().message();
  for (const auto& id : acked) EXPECT_TRUE(fetched.contains(id)) << id << " was answered ok";
  again->Signal(SIGTERM);
  EXPECT_EQ(again->Wait(), 0);
}

}  // namespace
}  // namespace qov
