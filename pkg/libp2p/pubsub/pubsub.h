// GossipSub over a libp2p host (/meshsub/1.1.0 and /meshsub/1.0.0, with /floodsub/1.0.0 peers
// served too): the public face of the router. Join a topic for a Topic handle; Subscribe on it
// for a Subscription whose Next yields messages with the peer that delivered them; Publish
// signs with the host's key and floods to the topic's peers. Signing is strict both ways: what
// we publish carries from, an 8-byte seqno and the author's signature; a received message
// without a valid one is dropped and never forwarded.
//
// Everything runs on the host's executor (the network thread) and is not thread-safe;
// signature checks of received messages may run on a worker executor (Options). The router
// stops when the context given to New is cancelled or Close is called; Next then fails.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "pkg/libp2p/core/host.h"
#include "pkg/libp2p/pubsub/gossipsub.h"

namespace qov::libp2p::pubsub {

struct Options {
  Config config;
  // The host's key: what we publish is signed with it. Required.
  std::optional<crypto::Ed25519PrivateKey> signing_key;
  // Where received signatures are checked besides the network thread: a frame of several
  // messages is shared between the two. Inline on the network thread when absent.
  std::optional<asio::any_io_executor> verify_executor;
  // Messages a subscription holds for a slow reader; more are dropped for it.
  size_t subscription_buffer = 4096;
  // The protocols we speak, preferred first.
  std::vector<std::string> protocols = {std::string(kGossipSubID11), std::string(kGossipSubID10),
                                        std::string(kFloodSubID)};
  // Randomness of mesh and gossip choices; a random seed when absent.
  std::optional<uint64_t> seed;
  // Bound on opening a stream to a peer.
  std::chrono::milliseconds open_timeout{std::chrono::seconds(30)};
  // Publish waits while a peer with a stream has more than this pending (a peer whose write
  // has not finished within publish_stall is no longer waited for), so that a publisher goes at
  // the pace of its peers instead of queueing seconds of messages.
  size_t publish_high_water = 64 << 10;
  std::chrono::milliseconds publish_stall{500};
};

struct Message {
  MessagePtr raw;
  std::string id;
  PeerId from;           // the author
  PeerId received_from;  // the neighbour that delivered it (our own ID for our messages)
  const std::string& Topic() const { return raw->topic(); }
  BytesView Data() const { return AsBytes(raw->data()); }
};

class Router;
class Topic;

class Subscription {
 public:
  // The next message (ours included). Errors: "subscription cancelled" (kCanceled) after
  // Cancel, Close of the router or its context; ctx.Err() when ctx ends first. One call at a
  // time; safe to cancel through ctx.
  Task<Message> Next(Context ctx);
  // Ends the subscription; the topic is left when it was the last one. Idempotent.
  void Cancel();
  const std::string& TopicName() const { return topic_; }
  bool Cancelled() const { return cancelled_; }

  struct Private {};
  Subscription(Private, std::weak_ptr<Router> r, std::string topic, asio::any_io_executor ex,
               size_t buffer);

 private:
  friend class Router;
  void push(const Message& m);
  void wake();

  std::weak_ptr<Router> router_;
  std::string topic_;
  size_t buffer_;
  std::deque<Message> queue_;
  asio::steady_timer waiter_;
  bool cancelled_ = false;
  uint64_t dropped_ = 0;
};

class Topic {
 public:
  // Errors: "topic is closed", "router closed".
  Result<std::shared_ptr<Subscription>> Subscribe();
  // Signs and sends data; waits while a peer's stream is congested (Options::
  // publish_high_water). Errors: "topic is closed", "router closed", kLimit "message too large
  // (N bytes)", ctx.Err().
  Task<void> Publish(Context ctx, Bytes data);
  std::vector<PeerId> ListPeers() const;
  // Errors: "cannot close topic: outstanding subscriptions".
  Result<void> Close();
  const std::string& Name() const { return name_; }

  struct Private {};
  Topic(Private, std::weak_ptr<Router> r, std::string name)
      : router_(std::move(r)), name_(std::move(name)) {}

 private:
  friend class Router;
  std::weak_ptr<Router> router_;
  std::string name_;
  bool closed_ = false;
};

class Router : public std::enable_shared_from_this<Router> {
 public:
  // Registers the stream handlers and the host event subscription. Errors: "signing key
  // required", "signing key does not belong to the host".
  static Result<std::shared_ptr<Router>> New(Host& host, Context ctx, Options opts);
  ~Router();

  // Errors: "topic already exists", "router closed".
  Result<std::shared_ptr<Topic>> Join(const std::string& topic);
  // Joined topics.
  std::vector<std::string> Topics() const;
  // Peers known in the topic.
  std::vector<PeerId> ListPeers(const std::string& topic) const { return state_.TopicPeers(topic); }
  const GossipSub& State() const { return state_; }
  // Stops every task, removes the handlers and ends the subscriptions. Idempotent.
  void Close();
  bool Closed() const { return closed_; }

  struct Private {};
  Router(Private, Host& host, Context ctx, Options opts);

 private:
  friend class Topic;
  friend class Subscription;
  struct Conn {
    std::shared_ptr<Stream> out;
    bool opening = false;
    int opens = 0;  // outbound streams opened; bounded so a peer cannot make us loop
    std::unique_ptr<asio::steady_timer> wake;
    std::vector<std::shared_ptr<Stream>> in;
    bool writing = false;
    Clock::time_point write_since;
  };

  void start();
  void onEvent(const HostEvent& ev);
  void spawn(asio::awaitable<void> task);
  void maybeOpen(const PeerId& p);
  asio::awaitable<void> openStream(PeerId p);
  asio::awaitable<void> writeLoop(PeerId p, std::shared_ptr<Stream> s);
  asio::awaitable<void> serveInbound(std::shared_ptr<Stream> s);
  asio::awaitable<void> readLoop(PeerId p, std::shared_ptr<Stream> s);
  asio::awaitable<void> handleFrame(PeerId p, BytesView body);
  asio::awaitable<void> verifyShared(std::vector<Candidate>& cands, std::vector<char>& ok);
  asio::awaitable<void> heartbeatLoop();
  void dropPeer(const PeerId& p);
  void flush();
  void deliver(const Message& m);
  void unsubscribe(Subscription* sub);
  Result<void> closeTopic(Topic* t);
  Task<void> publish(Context ctx, std::string topic, Bytes data);
  bool congested() const;
  Task<void> waitForRoom(Context ctx);

  Host& host_;
  Context ctx_;
  Options opts_;
  GossipSub state_;
  bool closed_ = false;
  uint64_t seqno_;
  std::unordered_map<PeerId, Conn> conns_;
  std::map<std::string, std::shared_ptr<Topic>> topics_;
  std::map<std::string, std::vector<std::shared_ptr<Subscription>>> subs_;
  // Never expires; cancelled when a write finishes, to wake publishers waiting for room.
  asio::steady_timer room_;
};

// Splits an RPC into RPCs whose frames stay within max_frame (an entry larger than that on its
// own travels alone).
std::vector<pb::RPC> SplitRPC(pb::RPC rpc, size_t max_frame);

}  // namespace qov::libp2p::pubsub
