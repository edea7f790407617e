// The two caches of a pubsub router (gossipsub-v1.0.md, "Message Cache"): the message cache of
// recent messages in history windows, served to IWANT and advertised by IHAVE, and the seen
// cache of message IDs that keeps a message from being handled twice. Pure code: no I/O.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/libp2p/multiformats/peer_id.h"
#include "pkg/libp2p/pubsub/pb/rpc.pb.h"

namespace qov::libp2p::pubsub {

using Clock = std::chrono::steady_clock;
using MessagePtr = std::shared_ptr<const pb::Message>;

class MessageCache {
 public:
  // history: windows kept; gossip: the most recent windows advertised by IHAVE (<= history).
  // retransmissions: how often one peer is served one message through IWANT.
  MessageCache(size_t history, size_t gossip, int retransmissions);

  void Put(const std::string& id, MessagePtr msg);
  bool Has(const std::string& id) const { return entries_.contains(id); }
  // The message for an IWANT from `peer`, or null when it is not cached or the peer has asked
  // for it too often already.
  MessagePtr GetForPeer(const std::string& id, const PeerId& peer);
  // IDs of the topic's messages in the gossip windows, newest window first.
  std::vector<std::string> GossipIDs(const std::string& topic) const;
  // Starts a new window and forgets the messages of the oldest.
  void Shift();
  size_t Size() const { return entries_.size(); }

 private:
  struct Entry {
    MessagePtr msg;
    std::unordered_map<PeerId, int> served;
  };
  struct Ref {
    std::string id;
    std::string topic;
  };
  size_t gossip_;
  int retransmissions_;
  std::deque<std::vector<Ref>> windows_;  // front: the current window
  std::unordered_map<std::string, Entry> entries_;
};

// Message IDs seen within the last `ttl`, at most `max_entries` of them (the oldest go first when
// full, so a flood of messages cannot grow it without bound).
class SeenCache {
 public:
  SeenCache(Clock::duration ttl, size_t max_entries) : ttl_(ttl), max_(max_entries) {}
  // False when the ID was already there.
  bool Add(const std::string& id, Clock::time_point now);
  bool Has(const std::string& id) const { return ids_.contains(id); }
  void Expire(Clock::time_point now);
  size_t Size() const { return ids_.size(); }

 private:
  void evictOldest();
  Clock::duration ttl_;
  size_t max_;
  std::unordered_map<std::string, Clock::time_point> ids_;
  std::deque<std::pair<Clock::time_point, std::string>> order_;
};

}  // namespace qov::libp2p::pubsub
