// The node assembly: creates the networked components in their fixed order, wires them,
// prints the ready banner, and undoes it all at shutdown. The entry routine owns the Node.
// The assembly itself runs on the network thread, as do all the components it creates; the
// entry routine only waits for it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "cmd/qovd/config.h"
#include "pkg/a2a/card.h"
#include "pkg/a2a/task.h"
#include "pkg/discovery/dht.h"
#include "pkg/discovery/gossip.h"
#include "pkg/group/manager.h"
#include "pkg/identity/did.h"
#include "pkg/mailbox/client.h"
#include "pkg/mailbox/persistent.h"
#include "pkg/p2p/ack.h"
#include "pkg/p2p/host.h"
#include "pkg/p2p/pubsub.h"
#include "pkg/p2p/stream.h"
#include "pkg/peerstore/persistent.h"
#include "pkg/util/context.h"

namespace qov::api {
class APIServer;
}

namespace qov::cmd {

// Stop operations run last-registered first at the end of shutdown; each named one logs
// "🛑 Stopped <name>" once it has run, so a shutdown's log shows the order.
class StopList {
 public:
  void Add(std::function<void()> stop) { stops_.push_back({"", std::move(stop)}); }
  void Add(std::string name, std::function<void()> stop) {
    stops_.push_back({std::move(name), std::move(stop)});
  }
  void RunReverse();

 private:
  std::vector<std::pair<std::string, std::function<void()>>> stops_;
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

  // The assembled components, and the thread they live on (for in-process tests).
  boost::asio::io_context& network() { return io_; }
  std::shared_ptr<discovery::DHTDiscovery> dht() const { return dht_; }
  std::shared_ptr<discovery::GossipDiscovery> gossip() const { return gossip_; }
  std::shared_ptr<p2p::Host> host() const { return host_; }
  std::shared_ptr<p2p::PubSubService> pubsub() const { return pubsub_; }
  std::shared_ptr<a2a::AgentCardService> cards() const { return cards_; }
  std::shared_ptr<a2a::A2ATaskService> tasks() const { return tasks_; }
  std::shared_ptr<group::Manager> groups() const { return groups_; }
  std::shared_ptr<peerstore::PersistentPeerstore> peerCache() const { return peers_; }

 private:
  boost::asio::awaitable<void> assemble();
  boost::asio::awaitable<void> connectBootstrapPeers();
  void printReadyBanner();
  // Runs fn on the network thread and waits for it.
  void onNetwork(std::function<void()> fn);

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

  std::shared_ptr<peerstore::PersistentPeerstore> peers_;  // absent when it cannot be opened
  std::shared_ptr<p2p::Host> host_;
  std::shared_ptr<p2p::PubSubService> pubsub_;
  std::shared_ptr<discovery::DHTDiscovery> dht_;
  std::shared_ptr<discovery::GossipDiscovery> gossip_;
  std::shared_ptr<p2p::StreamProtocol> stream_;
  std::shared_ptr<p2p::AckTracker> acks_;
  std::shared_ptr<mailbox::PersistentMailServer> mail_server_;  // when mail_server is set
  std::shared_ptr<mailbox::MailboxClient> mailbox_;
  std::shared_ptr<a2a::AgentCardService> cards_;
  std::shared_ptr<a2a::A2ATaskService> tasks_;
  std::shared_ptr<group::Manager> groups_;
  std::shared_ptr<api::APIServer> api_;
  std::vector<libp2p::PeerAddrInfo> bootstrap_;  // custom peers first, then the public ones
};

// Logs the message and ends the process with status 1, skipping every shutdown step.
[[noreturn]] void Fatal(const std::string& message);

}  // namespace qov::cmd
