#include "pkg/libp2p/kad/lookup.h"

#include <deque>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qov::libp2p::kad {

namespace {

using namespace asio::experimental::awaitable_operators;

// What the asking tasks hand back to the driver; they hold it by shared_ptr, so it lives as
// long as the last of them.
struct Inbox {
  explicit Inbox(asio::any_io_executor ex) : wake(ex) {}
  std::deque<std::pair<PeerId, Result<Message>>> answers;
  asio::steady_timer wake;
};

asio::awaitable<void> askOne(std::shared_ptr<Inbox> inbox, Context ctx, PeerId p, AskFn ask) {
  auto r = co_await RunWithContext(ctx, ask(ctx, p));
  inbox->answers.emplace_back(std::move(p), std::move(r));
  inbox->wake.cancel();
}

}  // namespace

Task<void> RunQuery(asio::any_io_executor ex, Context ctx, Query& q,
                    std::chrono::steady_clock::duration peer_timeout, AskFn ask,
                    OnAnswerFn on_answer, OnFailureFn on_failure) {
  auto inbox = std::make_shared<Inbox>(ex);
  Context run = Context::WithCancel(ctx);
  Result<void> out = Ok();
  // Ends: every turn either hands answers to the query, asks new peers (each peer at most
  // once), or waits for an answer or the query's next deadline; the query ends at its own.
  for (;;) {
    auto now = Query::Clock::now();
    while (!inbox->answers.empty()) {
      auto [p, r] = std::move(inbox->answers.front());
      inbox->answers.pop_front();
      if (r) {
        std::vector<PeerId> closer;
        bool has_value = on_answer(p, r.value(), closer);
        q.OnSuccess(p, closer, now, has_value);
      } else {
        on_failure(p, r.error());
        q.OnFailure(p);
      }
    }
    auto act = q.Next(now);
    if (act.kind == Query::Action::kDone) break;
    if (act.kind == Query::Action::kContact) {
      for (auto& p : act.peers) {
        asio::co_spawn(ex, askOne(inbox, Context::WithTimeout(run, peer_timeout), p, ask),
                       asio::detached);
      }
      continue;
    }
    inbox->wake.expires_at(*act.wake_at);
    auto w = co_await (inbox->wake.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx.Wait());
    if (w.index() == 1) {
      out = ctx.Err();
      break;
    }
  }
  run.Cancel();
  co_return out;
}

asio::awaitable<void> WaitAll(asio::any_io_executor ex, std::vector<asio::awaitable<void>> tasks) {
  struct State {
    explicit State(asio::any_io_executor ex) : wake(ex, asio::steady_timer::time_point::max()) {}
    size_t left = 0;
    asio::steady_timer wake;
  };
  auto st = std::make_shared<State>(ex);
  st->left = tasks.size();
  for (auto& t : tasks) {
    auto run = [](std::shared_ptr<State> st, asio::awaitable<void> t) -> asio::awaitable<void> {
      co_await std::move(t);
      st->left--;
      st->wake.cancel();
    };
    asio::co_spawn(ex, run(st, std::move(t)), asio::detached);
  }
  // Ends: every finished task wakes us and left only goes down.
  while (st->left > 0) {
    st->wake.expires_at(asio::steady_timer::time_point::max());
    co_await st->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace qov::libp2p::kad
