// PubSubService: the node's publish/subscribe topics over our GossipSub router. It joins
// topics, keeps one subscription and one reader task per topic, hands every message from
// another node to the topic's handler, publishes raw bytes or JSON, lists topics and their
// peers, and leaves topics.
//
// Operations run on the network thread (the host's executor), where the router lives; the
// service's lock guards its three maps and is never held across a co_await, and handlers run on
// the topic's reader task with no lock held, one message at a time per topic.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "pkg/libp2p/pubsub/pubsub.h"
#include "pkg/p2p/host.h"
#include "pkg/util/context.h"

namespace qov::p2p {

// Called with the peer the message came from (the neighbour that delivered it, not
// necessarily its author), the message's author (its `from`, whose signature the router
// verified), the topic and the message bytes; the reader waits for it. Whatever a message says
// about its origin, only the author is proven.
using PubSubHandler = std::function<asio::awaitable<void>(libp2p::PeerId from, libp2p::PeerId author,
                                                          std::string topic, Bytes data)>;

// Adjusts the router's options (none at start-up: every published message is signed by its
// author and every received one must carry a valid author signature).
using PubSubOption = std::function<void(libp2p::pubsub::Options&)>;

class PubSubService : public std::enable_shared_from_this<PubSubService> {
 public:
  // Fails with "already subscribed to: <topic>", "join topic: ...", "subscribe: ...". The
  // context is not used. handler may be empty: the topic is then joined and drained.
  Result<void> Subscribe(Context ctx, const std::string& topic, PubSubHandler handler);
  // Joins the topic first when needed ("join topic for publish: ..."); "publish: ...".
  libp2p::Task<void> Publish(Context ctx, std::string topic, Bytes data);
  // Writes the value as the daemon's JSON writer does everywhere (compact; <, > and & escaped
  // as \u003c, \u003e, \u0026), so that every peer sees the same bytes for the same value.
  // "marshal: ..." when the value cannot be written as JSON (a number that is not finite); then
  // as Publish.
  libp2p::Task<void> PublishJSON(Context ctx, std::string topic, nlohmann::ordered_json value);
  // Joined topics, in no particular order.
  std::vector<std::string> ListTopics() const;
  // Peers the router knows in the topic; empty for a topic not joined.
  std::vector<libp2p::PeerId> TopicPeers(const std::string& topic) const;
  // Leaves the topic; a topic never joined is not an error. "close topic: ...".
  Result<void> Unsubscribe(const std::string& topic);
  // Stops the readers, leaves every topic, and returns once every reader task has ended.
  asio::awaitable<void> Close();

  struct Private {};
  PubSubService(Private, std::shared_ptr<libp2p::pubsub::Router> ps, libp2p::Host& host);

 private:
  asio::awaitable<void> readLoop(std::string topic, std::shared_ptr<libp2p::pubsub::Subscription> sub);
  void readerDone();

  std::shared_ptr<libp2p::pubsub::Router> ps_;
  libp2p::Host& host_;
  libp2p::PeerId selfID_;
  std::map<std::string, std::shared_ptr<libp2p::pubsub::Topic>> topics_;
  std::map<std::string, std::shared_ptr<libp2p::pubsub::Subscription>> subs_;
  std::map<std::string, PubSubHandler> handlers_;
  int wg_ = 0;                    // running reader tasks
  asio::steady_timer wg_signal_;  // cancelled when wg_ drops to 0
  mutable std::shared_mutex mu_;
  Context ctx_;
};

// Creates the router on the host; it runs until ctx is cancelled. Errors: "create gossipsub:
// ...".
Result<std::shared_ptr<PubSubService>> NewPubSubService(Context ctx, Host& host,
                                                        std::vector<PubSubOption> opts = {});
// The same on any libp2p host, signing with key (which must be the host's).
Result<std::shared_ptr<PubSubService>> NewPubSubServiceOn(Context ctx, libp2p::Host& host,
                                                          libp2p::crypto::Ed25519PrivateKey key,
                                                          std::vector<PubSubOption> opts = {});

}  // namespace qov::p2p
