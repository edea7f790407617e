/*
 * Starts a coroutine on an executor, holds its owner meanwhile, and logs a standard exception that
 * escapes it.
 */
#include "pkg/util/spawn.h"

#include <exception>

#include <boost/asio/co_spawn.hpp>

#include "pkg/util/log.h"

namespace qov {

void SpawnTask(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task,
               std::shared_ptr<const void> owner, std::string who) {
  // The owner is a parameter, not a capture: parameters live in the coroutine frame until it is
  // destroyed, while this lambda is gone once SpawnTask returns.
  auto run = [](std::shared_ptr<const void>, boost::asio::awaitable<void> t)
      -> boost::asio::awaitable<void> { co_await std::move(t); };
  boost::asio::co_spawn(ex, run(std::move(owner), std::move(task)),
                        [who = std::move(who)](std::exception_ptr e) {
                          if (!e) return;
                          try {
                            std::rethrow_exception(e);
                          } catch (const std::exception& ex) {
                            Log("{}: task failed: {}", who, ex.what());
                          }
                        });
}

}  // namespace qov
