// An in-memory discovery topic: every node's publications reach every other node's
// HandleMessage on the same io_context, with the publisher as author and delivering peer (or a
// relay in between), and a wall clock the tests move.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "pkg/discovery/gossip.h"
#include "pkg/identity/did.h"
#include "pkg/util/plain_json.h"

namespace qov::discovery::test {

namespace asio = boost::asio;

struct Bus {
  asio::io_context& io;
  std::vector<std::pair<libp2p::PeerId, std::weak_ptr<GossipDiscovery>>> members{};
  std::vector<nlohmann::json> published{};
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();

  void Deliver(const libp2p::PeerId& from, Bytes data, const std::string& topic = kDiscoveryTopic) {
    Relay(from, from, std::move(data), topic);
  }
  // A message signed by author that reaches every member but via through via (the author
  // too: pubsub hands a node its own message when a neighbour relays it back late).
  void Relay(const libp2p::PeerId& author, const libp2p::PeerId& via, Bytes data,
             const std::string& topic = kDiscoveryTopic) {
    for (auto& [id, weak] : members) {
      if (id == via) continue;
      if (auto node = weak.lock()) {
        asio::co_spawn(io, node->HandleMessage(via, author, topic, data), asio::detached);
      }
    }
  }
  void Advance(std::chrono::milliseconds d) { now += d; }
};

class BusAdapter : public PubSubAdapter {
 public:
  BusAdapter(Bus& bus, libp2p::PeerId self) : bus_(bus), self_(std::move(self)) {}
  asio::awaitable<Result<void>> Publish(Context, std::string topic, Bytes data) override {
    if (fail) co_return Error("topic closed");
    bus_.published.push_back(nlohmann::json::parse(data.begin(), data.end()));
    bus_.Deliver(self_, std::move(data), topic);
    co_return Ok();
  }
  asio::awaitable<Result<void>> PublishJSON(Context ctx, std::string topic,
                                            nlohmann::ordered_json value) override {
    co_return co_await Publish(std::move(ctx), std::move(topic), ToBytes(DumpJSON(value)));
  }
  bool fail = false;

 private:
  Bus& bus_;
  libp2p::PeerId self_;
};

struct Member {
  identity::QOVIdentity id;
  libp2p::PeerId peer;
  std::shared_ptr<BusAdapter> adapter;
  std::shared_ptr<GossipDiscovery> node;
};

inline libp2p::PeerId PeerOf(const identity::QOVIdentity& id) {
  return libp2p::PeerId::Decode(id.PeerID).value();
}

// A node with a fresh identity on the bus; short lookups unless opts says otherwise.
inline Member Join(Bus& bus, GossipOptions opts = {}) {
  Member m;
  m.id = identity::NewIdentity().value();
  m.id.Name = "node";
  m.peer = PeerOf(m.id);
  m.adapter = std::make_shared<BusAdapter>(bus, m.peer);
  if (opts.query_timeout == std::chrono::seconds(5)) opts.query_timeout = std::chrono::milliseconds(300);
  opts.now = [&bus] { return bus.now; };
  m.node = NewGossipDiscovery(m.adapter, m.peer, opts);
  bus.members.emplace_back(m.peer, m.node);
  return m;
}

}  // namespace qov::discovery::test
