// Starting a component's background task.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace qov {

// Runs task on ex and keeps owner alive until it ends. An exception (a bug) ends only that
// task and is logged as "<who>: task failed: <reason>".
void SpawnTask(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task,
               std::shared_ptr<const void> owner, std::string who);

}  // namespace qov
