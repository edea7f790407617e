// yamux sessions over a pipe that fails its n-th operation, for every n until an echo goes
// through: every failure point must end in clean errors, never a crash, hang or leak.
#include <gtest/gtest.h>

#include "tests/libp2p/yamux/helpers.h"
#include "tests/support/async.h"

namespace qov::libp2p::yamux {
namespace {

using namespace std::chrono_literals;

struct Outcome {
  bool echoed = false;
  bool timed_out = false;
};

asio::awaitable<Outcome> EchoOnce(test::Pair p, std::string msg) {
  auto server = [](std::shared_ptr<Session> s) -> Task<void> {
    QOV_CO_TRY(auto st, co_await s->AcceptStream());
    co_return co_await test::Echo(st);
  };
  auto client = [](std::shared_ptr<Session> c, std::string msg) -> Task<std::string> {
    QOV_CO_TRY(auto st, co_await c->OpenStream());
    co_return co_await test::RoundTrip(st, msg);
  };
  test::Detach(co_await asio::this_coro::executor, server(p.server));
  auto ctx = Context::WithTimeout(Context::Background(), 5s);
  auto r = co_await RunWithContext(ctx, client(p.client, msg));
  Outcome out;
  if (r) {
    out.echoed = r.value() == msg;
  } else {
    out.timed_out = is(r.error(), ErrorKind::kDeadlineExceeded);
  }
  co_return out;
}

class FaultTest : public ::testing::TestWithParam<size_t> {};

TEST_P(FaultTest, EveryFailurePointEndsCleanly) {
  std::string msg(GetParam(), '\0');
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<char>('a' + i % 26);
  bool succeeded = false;
  int n = 0;
  for (; n < 2000 && !succeeded; ++n) {
    SCOPED_TRACE(n);
    asio::io_context ioc;
    Config cfg;
    cfg.close_timeout = 200ms;
    auto p = test::MakePair(ioc, cfg, cfg, io::PipeOptions{.capacity = 64 * 1024, .fail_at = n});
    std::weak_ptr<Session> wc = p.client, ws = p.server;
    auto out = qov::test::Run(ioc, EchoOnce(p, msg), std::chrono::seconds(30));
    EXPECT_FALSE(out.timed_out);
    succeeded = out.echoed;
    p.client->Close();
    p.server->Close();
    p = {};
    test::Drain(ioc, 2s);
    // Nothing keeps a session alive once its connection is gone.
    EXPECT_TRUE(wc.expired());
    EXPECT_TRUE(ws.expired());
  }
  EXPECT_TRUE(succeeded);
  RecordProperty("failure_points", n);
  EXPECT_GT(n, 5);  // the early failure points were really hit
}

// A short message, and one past the initial window so window updates are in play too.
INSTANTIATE_TEST_SUITE_P(Sizes, FaultTest, ::testing::Values(23, 600 * 1024));

}  // namespace
}  // namespace qov::libp2p::yamux
