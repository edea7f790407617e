/*
 * Keeps a tree of cancellation states. Each derived context registers its state with its parent,
 * and Finish marks a state done, wakes its waiters and then does the same for its children. No
 * timer runs in the background for a deadline: it is noticed when Done, Err or a pending Wait
 * looks at the clock, and that call then finishes the subtree.
 */
#include "pkg/util/context.h"

#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qov {

namespace asio = boost::asio;

struct Context::State {
  std::mutex mu;
  bool cancelled = false;
  bool expired = false;  // ended by its deadline
  std::optional<Clock::time_point> deadline;
  // Weak, so a parent does not keep abandoned children alive.
  std::vector<std::weak_ptr<State>> children;
  size_t children_prune_at = 16;
  std::map<uint64_t, std::function<void()>> waiters;
  uint64_t next_waiter = 1;

  // Marks this state and its subtree done; runs waiters outside the lock.
  void Finish(bool by_deadline) {
    std::vector<std::function<void()>> run;
    std::vector<std::shared_ptr<State>> kids;
    {
      std::lock_guard lock(mu);
      // The first ending wins: a Cancel after the deadline was recorded does not change the error,
      // nor the other way round.
      if (cancelled) return;
      cancelled = true;
      expired = by_deadline;
      for (auto& [id, fn] : waiters) run.push_back(std::move(fn));
      waiters.clear();
      for (auto& w : children) {
        if (auto c = w.lock()) kids.push_back(std::move(c));
      }
      children.clear();
    }
    // mu is released by now, so a waiter may lock this state again, and no child's lock is taken
    // while the parent's is held.
    for (auto& fn : run) fn();
    for (auto& k : kids) k->Finish(by_deadline);
  }

  // Takes no lock: the deadline is set before the state is shared and does not change afterwards.
  bool PastDeadline() const { return deadline && Clock::now() >= *deadline; }
};

Error CanceledError() { return Error("context canceled", ErrorKind::kCanceled); }
Error DeadlineExceededError() {
  return Error("context deadline exceeded", ErrorKind::kDeadlineExceeded);
}

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel(const Context& parent) {
  // The maximum time point means no deadline of its own; the parent's still applies.
  return WithDeadline(parent, Clock::time_point::max());
}

Context Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto child = std::make_shared<State>();
  auto& p = *parent.state_;
  bool parent_done = false, parent_expired = false;
  {
    std::lock_guard lock(p.mu);
    child->deadline = p.deadline;
    // A child can only shorten the deadline: asking for 30 s under a parent with 10 s left keeps
    // the 10 s.
    if (deadline != Clock::time_point::max() && (!child->deadline || deadline < *child->deadline)) {
      child->deadline = deadline;
    }
    if (p.cancelled) {
      parent_done = true;
      parent_expired = p.expired;
    } else {
      if (p.children.size() >= p.children_prune_at) {
        std::erase_if(p.children, [](auto& w) { return w.expired(); });
        // Doubling the survivors spreads the cost of pruning: 40 live children put the next sweep
        // at 80.
        p.children_prune_at = std::max<size_t>(16, p.children.size() * 2);
      }
      p.children.push_back(child);
    }
  }
  // A finished parent will not run Finish on new children, so the child takes over its ending
  // here, outside the parent's lock.
  if (parent_done) child->Finish(parent_expired);
  return Context(std::move(child));
}

void Context::Cancel() const { state_->Finish(false); }

bool Context::Done() const {
  {
    std::lock_guard lock(state_->mu);
    if (state_->cancelled) return true;
  }
  if (state_->PastDeadline()) {
    state_->Finish(true);
    return true;
  }
  return false;
}

Error Context::Err() const {
  // Records a deadline that has passed but that no one has noticed yet, so that expired is right
  // below.
  Done();
  std::lock_guard lock(state_->mu);
  return state_->expired ? DeadlineExceededError() : CanceledError();
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

asio::awaitable<void> Context::Wait() const {
  if (Done()) co_return;
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex);
  auto state = state_;
  timer->expires_at(state->deadline.value_or(Clock::time_point::max()));
  uint64_t id = 0;
  {
    std::lock_guard lock(state->mu);
    if (!state->cancelled) {
      id = state->next_waiter++;
      // The cancel is posted to the coroutine's executor because Finish may run on another thread,
      // and a timer must not be used from two at once.
      state->waiters.emplace(id, [timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
    }
  }
  // Ids start at 1, so 0 means the context ended before a waiter was registered.
  if (id == 0) co_return;
  // as_tuple returns the abort error of a cancelled timer as a value instead of throwing, so the
  // waiter is still removed below.
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  {
    std::lock_guard lock(state->mu);
    state->waiters.erase(id);
  }
  if (state->PastDeadline()) state->Finish(true);
}

}  // namespace qov
