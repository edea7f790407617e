// Runs coroutines to completion in tests.
#pragma once

#include <chrono>
#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace qov::test {

// Runs aw on ioc until it finishes (and ioc has no other work left that blocks it); rethrows
// what it threw. Fails the process if it does not finish within the limit.
template <class T>
T Run(boost::asio::io_context& ioc, boost::asio::awaitable<T> aw,
      std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::optional<T> result;
  std::exception_ptr error;
  bool done = false;
  boost::asio::co_spawn(ioc, std::move(aw), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) result.emplace(std::move(v));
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
