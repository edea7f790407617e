#include "cmd/qovd/node.h"

#include <cstdio>
#include <cstdlib>

#include "pkg/util/log.h"

namespace qov::cmd {

void StopList::RunReverse() {
  for (auto it = stops_.rbegin(); it != stops_.rend(); ++it) (*it)();
  stops_.clear();
}

[[noreturn]] void Fatal(const std::string& message) {
  Log("{}", message);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

Node::Node(Config cfg, StopList& stops) : cfg_(std::move(cfg)), stops_(stops) {}

Node::~Node() {
  work_.reset();
  io_.stop();
  if (network_thread_.joinable()) network_thread_.join();
  workers_.join();
}

void Node::startNetworkThread() {
  work_.emplace(io_.get_executor());
  network_thread_ = std::thread([this] { io_.run(); });
}

void Node::OpenPeerCache() {
  // The persistent peer cache is opened here once it exists.
}

void Node::Assemble(identity::QOVIdentity id, Context root) {
  identity_ = std::move(id);
  root_ = std::move(root);
  startNetworkThread();
  // The networked components are created here, in order: host, cached-peer restoration,
  // publish/subscribe, bootstrap list, DHT discovery, stream protocol with its pool and the
  // acknowledgement tracker, A2A services, inbound handlers, topic subscriptions, gossip
  // discovery, mail server and client, group manager, HTTP API, ready banner, health loop.
}

void Node::Shutdown() {
  // The mail server is closed here once it exists.
  root_.Cancel();
  // The connected peers are saved into the peer cache here once it exists.
}

}  // namespace qov::cmd
