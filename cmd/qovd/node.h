// The node assembly: creates the networked components in their fixed order, wires them,
// prints the ready banner, and undoes it all at shutdown. The entry routine owns the Node.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "cmd/qovd/config.h"
#include "pkg/identity/did.h"
#include "pkg/util/context.h"

namespace qov::cmd {

// Stop operations run last-registered first at the end of shutdown.
class StopList {
 public:
  void Add(std::function<void()> stop) { stops_.push_back(std::move(stop)); }
  void RunReverse();

 private:
  std::vector<std::function<void()>> stops_;
};

class Node {
 public:
  Node(Config cfg, StopList& stops);
  ~Node();

  // Start-up step 5: the peer cache (joins with the peerstore).
  void OpenPeerCache();
  // Start-up step 9: every networked component, the ready banner and the health loop.
  // Fatal failures log and end the process with status 1.
  void Assemble(identity::QOVIdentity id, Context root);
  // Shutdown step 2: mail server, root context, peer cache.
  void Shutdown();

  boost::asio::io_context& io() { return io_; }

 private:
  void startNetworkThread();

  Config cfg_;
  identity::QOVIdentity identity_;
  Context root_ = Context::Background();
  StopList& stops_;

  // One network thread owns every socket and protocol state machine; the worker pool takes
  // CPU-heavy and blocking work.
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread network_thread_;
  boost::asio::thread_pool workers_{2};
};

// Logs the message and ends the process with status 1, skipping every shutdown step.
[[noreturn]] void Fatal(const std::string& message);

}  // namespace qov::cmd
