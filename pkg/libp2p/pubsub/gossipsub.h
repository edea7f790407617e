// The GossipSub router's bookkeeping (libp2p/specs pubsub/gossipsub/gossipsub-v1.0.md and
// gossipsub-v1.1.md), for /meshsub/1.1.0, /meshsub/1.0.0 and /floodsub/1.0.0 peers: topic
// membership of peers, the mesh with GRAFT/PRUNE and backoff, fanout, the message and seen
// caches, IHAVE/IWANT gossip with the v1.1 spam limits, flood publishing, and the per-peer
// outbox that piggybacks control messages on the next RPC to that peer.
//
// A plain state machine: inputs are peers coming and going, decoded RPCs, validation results,
// our own joins, leaves and publications, and the clock (Heartbeat); outputs are the RPC pending
// for each peer (TakePending) and the messages accepted for local delivery. Not thread-safe;
// the driver (router.h) runs it on the network thread. Peer scoring is not implemented: a peer
// that sends invalid messages or malformed RPCs is graylisted for a while instead.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pkg/libp2p/pubsub/cache.h"
#include "pkg/libp2p/pubsub/codec.h"

namespace qov::libp2p::pubsub {

inline constexpr std::string_view kGossipSubID11 = "/meshsub/1.1.0";
inline constexpr std::string_view kGossipSubID10 = "/meshsub/1.0.0";
inline constexpr std::string_view kFloodSubID = "/floodsub/1.0.0";

enum class PeerKind { kFloodSub, kGossipSub10, kGossipSub11 };
std::optional<PeerKind> KindOfProtocol(std::string_view protocol);

struct Config {
  // Mesh degree: desired, low and high water marks, gossip emission, outbound quota, and the
  // peers kept first when pruning an oversubscribed mesh.
  int D = 6;
  int Dlo = 4;
  int Dhi = 12;
  int Dlazy = 6;
  int Dout = 2;
  double gossip_factor = 0.25;
  Clock::duration heartbeat_interval = std::chrono::seconds(1);
  Clock::duration fanout_ttl = std::chrono::seconds(60);
  size_t history_length = 5;
  size_t history_gossip = 3;
  Clock::duration seen_ttl = std::chrono::minutes(2);
  size_t max_seen = 1 << 20;
  Clock::duration prune_backoff = std::chrono::minutes(1);
  Clock::duration unsubscribe_backoff = std::chrono::seconds(10);
  // A backoff a peer asks for in a PRUNE is capped here.
  Clock::duration max_backoff = std::chrono::hours(1);
  // IWANT: times one peer is served one message. IHAVE: IDs asked of one peer, and IHAVE
  // messages taken from it, per heartbeat; the IDs put in one IHAVE.
  int gossip_retransmission = 3;
  size_t max_ihave_length = 5000;
  int max_ihave_messages = 10;
  bool flood_publish = true;
  // Topics one peer may be known in; further subscriptions are ignored.
  size_t max_peer_topics = 1024;
  // Outbox bound per peer: messages and gossip beyond it are dropped for that peer (control
  // that keeps the mesh consistent is always kept).
  size_t max_pending_bytes = 16 << 20;
  // Graylisting: each invalid message or malformed RPC adds one; RPCs are ignored while the
  // count is above the threshold; the count halves at every heartbeat.
  double graylist_threshold = 16;
  RPCLimits limits;
};

// A received message that passed the structural checks and awaits its signature check.
struct Candidate {
  MessagePtr msg;
  Authored info;
  PeerId received_from;
};

struct Stats {
  uint64_t accepted = 0;
  uint64_t duplicates = 0;
  uint64_t invalid = 0;           // bad signature or failed checks
  uint64_t unsubscribed = 0;      // for a topic we have not joined
  uint64_t graylisted_rpcs = 0;   // ignored whole
  uint64_t dropped_outbound = 0;  // not queued because a peer's outbox was full
  uint64_t iwant_served = 0;
};

class GossipSub {
 public:
  GossipSub(Config cfg, PeerId self, uint64_t seed);

  const Config& config() const { return cfg_; }
  const PeerId& self() const { return self_; }

  // A peer with a pubsub stream. `outbound`: we dialed the connection (for the outbound mesh
  // quota). Adding a known peer changes nothing.
  void AddPeer(const PeerId& p, PeerKind kind, bool outbound);
  // Queues our subscriptions for p: the first RPC on every stream we open to it.
  void Greet(const PeerId& p);
  void RemovePeer(const PeerId& p);
  bool HasPeer(const PeerId& p) const { return peers_.contains(p); }

  // Our own subscription to a topic starts (announce, build the mesh, GRAFT) or ends
  // (announce, PRUNE the mesh with the unsubscribe backoff).
  void Join(const std::string& topic, Clock::time_point now);
  void Leave(const std::string& topic, Clock::time_point now);
  bool Joined(const std::string& topic) const { return joined_.contains(topic); }

  // A decoded RPC from p: subscriptions and control are applied now; the messages that are new,
  // in a joined topic and well-formed come back for their signature check. Nothing comes back,
  // and nothing is applied, while p is graylisted.
  std::vector<Candidate> HandleRPC(const PeerId& p, pb::RPC rpc, Clock::time_point now);
  // A frame from p that did not decode.
  void ReportMalformed(const PeerId& p);
  bool Graylisted(const PeerId& p) const;

  // The signature checked out: remember, cache and forward the message. True when it is to be
  // delivered to our subscribers (false if its topic was left meanwhile or it is a duplicate).
  bool Accept(const Candidate& c, Clock::time_point now);
  // The signature did not check out: dropped, counted against the peer that sent it.
  void Reject(const Candidate& c);

  // Our own message (already signed; id from MessageID): cached and sent to every peer in the
  // topic (flood publishing) or to floodsub peers plus the mesh or fanout.
  void Publish(MessagePtr msg, const std::string& id, Clock::time_point now);

  void Heartbeat(Clock::time_point now);

  // Peers whose outbox gained something since the last call.
  std::vector<PeerId> TakeDirty();
  // The RPC pending for p (empty when none), removing it from the outbox.
  pb::RPC TakePending(const PeerId& p);
  bool HasPending(const PeerId& p) const;
  // Rough wire size of what is pending for p.
  size_t PendingBytes(const PeerId& p) const;

  // Peers known to be in the topic (gossipsub and floodsub).
  std::vector<PeerId> TopicPeers(const std::string& topic) const;
  std::vector<PeerId> MeshPeers(const std::string& topic) const;
  std::vector<PeerId> FanoutPeers(const std::string& topic) const;
  bool InBackoff(const std::string& topic, const PeerId& p, Clock::time_point now) const;
  const Stats& stats() const { return stats_; }
  size_t SeenSize() const { return seen_.Size(); }
  size_t CacheSize() const { return mcache_.Size(); }

 private:
  struct Peer {
    PeerKind kind;
    bool outbound = false;
    std::set<std::string> topics;
    int ihaves = 0;    // IHAVE messages taken this heartbeat
    size_t asked = 0;  // message IDs asked for this heartbeat
  };
  struct Outbox {
    pb::RPC rpc;
    size_t bytes = 0;
  };

  bool isGossip(const PeerId& p) const;
  Outbox& outbox(const PeerId& p);
  bool room(const PeerId& p, size_t bytes);
  void sendSubscription(const PeerId& p, const std::string& topic, bool subscribe);
  void sendMessage(const PeerId& p, const MessagePtr& msg);
  void sendGraft(const PeerId& p, const std::string& topic);
  void sendPrune(const PeerId& p, const std::string& topic, Clock::duration backoff);
  void sendIHave(const PeerId& p, const std::string& topic, const std::vector<std::string>& ids);
  void sendIWant(const PeerId& p, const std::vector<std::string>& ids);

  void handleSubscriptions(const PeerId& p, Peer& peer, const pb::RPC& rpc);
  void handleIHave(const PeerId& p, Peer& peer, const pb::ControlMessage& c);
  void handleIWant(const PeerId& p, const pb::ControlMessage& c);
  void handleGraft(const PeerId& p, Peer& peer, const pb::ControlMessage& c, Clock::time_point now);
  void handlePrune(const PeerId& p, const pb::ControlMessage& c, Clock::time_point now);
  void forget(const PeerId& p, const std::string& topic);
  void addBackoff(const std::string& topic, const PeerId& p, Clock::time_point until);

  // Gossipsub peers in the topic that pass `ok`, in random order.
  template <class Pred>
  std::vector<PeerId> pick(const std::string& topic, size_t n, Pred ok);
  void maintainMesh(const std::string& topic, Clock::time_point now);
  void maintainFanout(const std::string& topic, Clock::time_point now);
  void emitGossip(const std::string& topic, const std::set<PeerId>& exclude);

  Config cfg_;
  PeerId self_;
  std::mt19937_64 rng_;
  std::unordered_map<PeerId, Peer> peers_;
  std::map<std::string, std::set<PeerId>> topics_;  // topic -> peers in it
  std::set<std::string> joined_;
  std::map<std::string, std::set<PeerId>> mesh_;
  std::map<std::string, std::set<PeerId>> fanout_;
  std::map<std::string, Clock::time_point> last_pub_;
  std::map<std::string, std::map<PeerId, Clock::time_point>> backoff_;
  std::unordered_map<PeerId, double> invalid_;
  std::unordered_set<std::string> validating_;
  MessageCache mcache_;
  SeenCache seen_;
  std::unordered_map<PeerId, Outbox> out_;
  std::vector<PeerId> dirty_;
  Stats stats_;
};

}  // namespace qov::libp2p::pubsub
