// The pieces qov-hostile-peer attacks a daemon with: a peer (our host with a key of its own,
// on loopback) that joins the discovery topic and asks the daemon for keys, opens raw pubsub,
// envelope and mailbox streams, and reports what it saw as JSON lines on standard output.
//
// Everything runs on one io_context thread. Every wait is bounded by a context.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "pkg/identity/did.h"
#include "pkg/libp2p/pubsub/pubsub.h"
#include "pkg/mailbox/records.h"
#include "pkg/p2p/host.h"
#include "pkg/proto/qov/v1/qov.pb.h"
#include "pkg/util/context.h"

namespace qov::hostile {

namespace asio = boost::asio;
using Json = nlohmann::json;
using libp2p::PeerId;
using libp2p::Task;
using Envelope = v1::QOVEnvelope;
using namespace std::chrono_literals;

inline constexpr const char* kDiscoveryTopic = "qov-discovery";
inline constexpr const char* kGlobalTopic = "qov-global";

// One line of JSON on standard output, flushed.
void Emit(const Json& line);

// The daemon under attack: "<multiaddr>/p2p/<peer id>", and the DID its peer ID names.
struct Target {
  std::string addr;
  PeerId peer;
  std::string peer_text;
  std::string did;
};
Result<Target> ParseTarget(const std::string& addr);

// What the daemon answered on the discovery topic, key by key: the value of its latest answer
// as text, or nothing when it did not answer.
using Answers = std::map<std::string, std::optional<std::string>>;
Json AnswersJSON(const Answers& a);

// A discovery message as nodes write it.
Json DiscoveryMessage(const std::string& type, const std::string& sender, Json payload);
// An identity record, in the plain JSON form nodes announce.
Json IdentityRecord(const identity::QOVIdentity& id, const std::string& name);
// An envelope from id, signed with id's key.
Envelope SignedEnvelope(const identity::QOVIdentity& id, std::string message_id, std::string text);

class Peer {
 public:
  // A peer with id's key (a fresh identity when absent), listening on loopback.
  static Result<std::unique_ptr<Peer>> New(asio::any_io_executor ex,
                                           std::optional<identity::QOVIdentity> id = {});
  ~Peer();

  const identity::QOVIdentity& Id() const { return id_; }
  p2p::Host& Host() { return *host_; }
  std::string Addr() const;
  // The name in the record this peer announces for itself before it first asks.
  void SetName(std::string name) { name_ = std::move(name); }

  Task<void> Connect(const Target& t);
  // One ping round trip on a fresh stream.
  Task<std::chrono::microseconds> Ping(const Target& t);

  // Joins (and reads) a topic through our router, once.
  Result<void> Join(const std::string& topic);
  // Waits until the router knows peer in topic (its subscription came).
  Task<void> WaitTopicPeer(const std::string& topic, const PeerId& peer,
                           std::chrono::milliseconds limit);
  // Publishes data on a joined topic, signed with our key.
  Task<void> Publish(const std::string& topic, Bytes data);
  Task<void> PublishJSON(const std::string& topic, const Json& value);
  // Whether the router knows peer in topic.
  bool KnowsInTopic(const std::string& topic, const PeerId& peer) const;

  // Asks the daemon for each key on the discovery topic, then for its own DID key. The daemon
  // handles the topic's messages one at a time in order and answers in that order, so once
  // the last answer is in, every earlier question has been answered or passed over. Fails when
  // that last answer does not come within the limit.
  Task<Answers> Ask(const Target& t, std::vector<std::string> keys,
                    std::chrono::milliseconds limit = 20s);
  // Messages received on a topic since the peer joined it, oldest first.
  const std::vector<libp2p::pubsub::Message>& Inbox(const std::string& topic);
  // Waits until a message on topic satisfies pred (searching from index `from`).
  Task<void> WaitMessage(const std::string& topic, size_t from,
                         std::function<bool(const libp2p::pubsub::Message&)> pred,
                         std::chrono::milliseconds limit);

  // Sends one envelope on a fresh "/qov/1.0.0" stream and waits (up to limit) for the
  // daemon's acknowledgement of its ID; false when none came.
  Task<bool> SendEnvelope(const Target& t, Envelope env, std::chrono::milliseconds limit);

  // One mailbox exchange on a fresh stream.
  Task<mailbox::MailboxResponse> Mail(const Target& t, mailbox::MailboxRequest req);
  // Writes a raw mailbox frame body and reports whether any response came before the stream
  // ended.
  Task<bool> MailRaw(const Target& t, std::string body);

 private:
  Peer() = default;
  asio::awaitable<void> readTopic(std::string topic,
                                  std::shared_ptr<libp2p::pubsub::Subscription> sub);
  asio::awaitable<void> serveEnvelope(std::shared_ptr<libp2p::Stream> s);
  void wake();
  Task<void> waitFor(std::function<bool()> done, Context ctx);

  identity::QOVIdentity id_;
  std::string name_ = "hostile-peer asker";
  std::shared_ptr<p2p::Host> host_;
  Context life_ = Context::WithCancel(Context::Background());
  std::shared_ptr<libp2p::pubsub::Router> router_;
  std::map<std::string, std::shared_ptr<libp2p::pubsub::Topic>> topics_;
  std::map<std::string, std::shared_ptr<libp2p::pubsub::Subscription>> subs_;
  std::map<std::string, std::vector<libp2p::pubsub::Message>> inbox_;
  std::vector<std::string> acks_;  // IDs the daemon acknowledged
  bool announced_ = false;         // our own record, the key of Ask's closing question
  size_t lasts_asked_ = 0;         // closing questions asked, and answered
  size_t lasts_answered_ = 0;
  size_t scanned_ = 0;  // discovery messages Ask has looked at
  std::unique_ptr<asio::steady_timer> wake_;
};

// Opens a raw pubsub stream to the daemon and writes frames on it, so that messages can carry
// any author: each is signed by the key it names.
class RawPubSub {
 public:
  static Task<std::unique_ptr<RawPubSub>> Open(Peer& from, const Target& t);
  // Writes one RPC holding the messages.
  Task<void> Send(std::vector<libp2p::pubsub::pb::Message> msgs);
  void Close();

 private:
  std::shared_ptr<libp2p::Stream> s_;
};

// A message on topic authored and signed by id.
libp2p::pubsub::pb::Message AuthoredMessage(const identity::QOVIdentity& id,
                                            const std::string& topic, const std::string& data);

}  // namespace qov::hostile
