// Runs coroutines to completion in tests.
#pragma once

#include <chrono>
#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace qov::test {

// Runs aw on ioc until it finishes, rethrowing what it threw, and aborts the test process if it
// takes longer than the limit. Works for any T, including Result<T> (which co_spawn cannot
// hand to a completion handler itself because it has no default value).
template <class T>
T Run(boost::asio::io_context& ioc, boost::asio::awaitable<T> aw,
      std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::optional<T> result;
  std::exception_ptr error;
  bool done = false;
  auto wrapper = [](boost::asio::awaitable<T> a, std::optional<T>* out) -> boost::asio::awaitable<void> {
    out->emplace(co_await std::move(a));
  };
  boost::asio::co_spawn(ioc, wrapper(std::move(aw), &result), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < until) {
    if (ioc.stopped()) ioc.restart();
    ioc.run_one_for(std::chrono::milliseconds(50));
  }
  if (!done) std::terminate();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

inline void Run(boost::asio::io_context& ioc, boost::asio::awaitable<void> aw,
                std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto wrapper = [](boost::asio::awaitable<void> a) -> boost::asio::awaitable<int> {
    co_await std::move(a);
    co_return 0;
  };
  Run(ioc, wrapper(std::move(aw)), limit);
}

}  // namespace qov::test
