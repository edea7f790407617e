// Context: cancellation plus an optional deadline, derived from a parent (cancelling a parent
// cancels every child). Safe to use from any thread; Wait() resumes on the awaiting
// coroutine's executor.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "pkg/util/error.h"

namespace qov {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root of every tree: never done.
  static Context Background();
  static Context WithCancel(const Context& parent);
  static Context WithTimeout(const Context& parent, Clock::duration timeout);
  static Context WithDeadline(const Context& parent, Clock::time_point deadline);

  // Cancels this context and its children; later calls do nothing.
  void Cancel() const;
  // True once cancelled (here or in an ancestor) or past the deadline.
  bool Done() const;
  // "context canceled" (kCanceled) or "context deadline exceeded" (kDeadlineExceeded); only
  // meaningful once Done().
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Completes when the context is done. Cancel-safe (for use with awaitable operators).
  boost::asio::awaitable<void> Wait() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

Error CanceledError();
Error DeadlineExceededError();

// Runs op until it finishes or ctx is done, whichever comes first; in the second case op is
// cancelled and ctx.Err() is returned.
template <class T>
boost::asio::awaitable<Result<T>> RunWithContext(const Context& ctx,
                                                  boost::asio::awaitable<Result<T>> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (ctx.Done()) co_return ctx.Err();
  auto r = co_await (std::move(op) || ctx.Wait());
  if (r.index() == 1) co_return ctx.Err();
  co_return std::move(std::get<0>(r));
}

}  // namespace qov
