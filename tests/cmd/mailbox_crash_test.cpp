// Durability of the mail server daemon: it is killed (SIGKILL) while peers store in a loop; after
// a restart on the same mail directory, every store that had been answered "ok" is fetched.
#include <signal.h>

#include <set>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/p2p/sign.h"
#include "tests/cmd/mailbox_daemons.h"

namespace qov {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class MailboxCrash : public test::MailDaemons {};

// Six writers stay below the mailbox limit even if the kill came late.
constexpr int kWriters = 6;
constexpr int kPerWriter = 150;

struct StoreRun {
  std::set<std::string> acked;  // answered "ok"
  int writers_done = 0;
  bool killed = false;
};

// Stores "w<writer>-<n>" one after another until a store fails or the run is long enough.
asio::awaitable<void> writer(std::shared_ptr<mailbox::MailboxClient> c,
                             const identity::QOVIdentity* me, int w, StoreRun* run) {
  for (int n = 0; n < kPerWriter; n++) {
    mailbox::Envelope e;
    e.set_message_id(fmt::format("w{}-{}", w, n));
    e.set_sender_did(c->MyDID());
    e.mutable_agent_msg()->set_text(std::string(200, 'x'));
    (void)p2p::SignEnvelopeSimple(e, *me);  // pulled mail must verify
    auto r = co_await c->Deliver(Context::Background(), c->MyDID(), std::move(e));
    if (!r) break;
    run->acked.insert(fmt::format("w{}-{}", w, n));
  }
  run->writers_done++;
}

TEST_F(MailboxCrash, EveryStoreAnsweredOkSurvivesSIGKILL) {
  auto m = Start("m", MailConfig("m"));
  std::string addr = ReadyAddr(*m);
  ASSERT_FALSE(addr.empty()) << m->Stderr();
  auto me = identity::NewIdentity().value();
  mailbox::ClientTimings quick;
  quick.exchange = 5s;
  auto client = Peer(me, addr, quick);

  StoreRun run;
  for (int w = 0; w < kWriters; w++) {
    asio::co_spawn(io_, writer(client, &me, w, &run), asio::detached);
  }
  // Kill it mid-stream, once a good number of stores were answered.
  auto until = std::chrono::steady_clock::now() + 60s;
  while (run.writers_done < kWriters && std::chrono::steady_clock::now() < until) {
    io_.run_for(2ms);
    if (!run.killed && run.acked.size() >= 300) {
      m->Signal(SIGKILL);
      run.killed = true;
    }
  }
  ASSERT_TRUE(run.killed) << "only " << run.acked.size() << " stores answered\n" << m->Stderr();
  ASSERT_EQ(run.writers_done, kWriters);
  EXPECT_EQ(m->Wait(), 128 + SIGKILL);

  // The same node (same data and mail directories, so the same peer ID) on a new port.
  auto again = Start("m", MailConfig("m"));
  std::string addr2 = ReadyAddr(*again);
  ASSERT_FALSE(addr2.empty()) << again->Stderr();
  ASSERT_EQ(PeerOf(addr2), PeerOf(addr));
  Reconnect(*client, 0, addr2);
  std::set<std::string> fetched;
  client->OnMail([&fetched](std::vector<mailbox::Envelope> envs) -> asio::awaitable<void> {
    for (const auto& e : envs) fetched.insert(e.message_id());
    co_return;
  });
  for (int pulls = 0; pulls < 10; pulls++) {
    // Each batch is acknowledged before the next pull starts.
    auto got = test::Run(io_, client->PullAndHandle(Context::Background()));
    ASSERT_TRUE(got) << got.error().message();
    if (got.value() == 0) break;
  }
  for (const auto& id : run.acked)
    EXPECT_TRUE(fetched.contains(id)) << id << " was answered ok but is gone";
  again->Signal(SIGTERM);
  EXPECT_EQ(again->Wait(), 0);
}

}  // namespace
}  // namespace qov
