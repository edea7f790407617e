/*
 * Checks how cancellation and deadlines pass from a context to those derived from it, and how
 * RunWithContext ends an operation when its context does. Coroutines are driven by test::Run on an
 * io_context local to each test.
 */
#include "pkg/util/context.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "tests/support/async.h"

namespace qov {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
  Context root = Context::WithCancel(Context::Background());
  Context child = Context::WithCancel(root);
  // Its own hour is far off, so it can only be done because the cancellation came down from child.
  Context grandchild = Context::WithTimeout(child, 1h);
  child.Cancel();
  EXPECT_FALSE(root.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(is(grandchild.Err(), ErrorKind::kCanceled));
  EXPECT_EQ(grandchild.Err().message(), "context canceled");
  // A child made from a cancelled parent starts cancelled.
  EXPECT_TRUE(Context::WithCancel(child).Done());
}

TEST(Context, DeadlineIsInheritedAndExpires) {
  Context parent = Context::WithTimeout(Context::Background(), 20ms);
  Context child = Context::WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline().has_value());
  // The child asks for an hour but is held to the parent's 20 ms, which is why the wait below ends
  // quickly.
  EXPECT_LE(*child.Deadline(), *parent.Deadline());
  asio::io_context ioc;
  test::Run(ioc, child.Wait());
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err().message(), "context deadline exceeded");
  EXPECT_TRUE(is(parent.Err(), ErrorKind::kDeadlineExceeded));
}

TEST(Context, RunWithContextCancelsTheOperation) {
  asio::io_context ioc;
  Context ctx = Context::WithCancel(Context::Background());
  bool finished = false;
  // The coroutine reads its captures from the lambda object, so slow must stay alive until the run
  // ends. The same goes for canceller.
  auto slow = [&]() -> asio::awaitable<Result<int>> {
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    co_await t.async_wait(asio::use_awaitable);
    finished = true;
    co_return 1;
  };
  auto canceller = [&]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
    co_await t.async_wait(asio::use_awaitable);
    ctx.Cancel();
  };
  // Only queued here. It starts once Run drives ioc, and cancels ctx 10 ms later while slow is
  // still waiting on its one-hour timer.
  asio::co_spawn(ioc, canceller(), asio::detached);
  auto r = test::Run(ioc, RunWithContext<int>(ctx, slow()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrorKind::kCanceled));
  EXPECT_FALSE(finished);

  // A finished operation wins over a context that is still live.
  auto fast = []() -> asio::awaitable<Result<int>> { co_return 7; };
  // Uses the background context because ctx is already cancelled by now.
  auto r2 = test::Run(ioc, RunWithContext<int>(Context::Background(), fast()));
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2.value(), 7);
}

}  // namespace
}  // namespace qov
