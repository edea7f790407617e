// The two caches of a pubsub router: the message cache of recent messages in history windows,
// served to IWANT and advertised by IHAVE, and the seen cache of message IDs that keeps a
// message from being handled twice. Pure code: no I/O.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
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
  // IDs of the topic's messages in the gossip windows: all of them, newest window first, or a
  // random `max` of them when there are more.
  std::vector<std::string> GossipIDs(const std::string& topic, size_t max,
                                     std::mt19937_64& rng) const;
  // Starts a new window and forgets the messages of the oldest. Their memory is given back a
  // little at a time (with each Put, and at most kFreedPerShift here): a window of a burst
  // holds tens of thousands of messages, and freeing them at once stalled the router for
  // milliseconds.
  void Shift();
  size_t Size() const { return entries_.size(); }
  // Forgotten entries whose memory is not given back yet.
  size_t Retired() const { return retired_.size(); }

  static constexpr size_t kFreedPerPut = 4;
  static constexpr size_t kFreedPerShift = 2048;

 private:
  struct Entry {
    MessagePtr msg;
    // Made on the first IWANT for the message: most messages are never asked for.
    std::unique_ptr<std::unordered_map<PeerId, int>> served;
  };
  // An entry's ID (the key in entries_) and topic (in its message): both live as long as the
  // entry, which outlives every window that refers to it. Entries are keyed by node, so the key
  // does not move when the table grows.
  struct Ref {
    const std::string* id;
    const std::string* topic;
  };
  size_t gossip_;
  int retransmissions_;
  using Entries = std::unordered_map<std::string, Entry>;
  void freeRetired(size_t n);

  std::deque<std::vector<Ref>> windows_;  // front: the current window
  Entries entries_;
  std::vector<Entries::node_type> retired_;
};

// Message IDs seen within the last `ttl`, at most `max_entries` of them (when full, IDs of the
// oldest slice go first, so a flood of messages cannot grow it without bound).
//
// IDs are kept in slices, each its own set: a new slice starts every ttl/kSlices, and sooner when
// the current one holds kMinSliceIDs IDs and an kSlices-th of all. A slice leaves whole once its
// newest ID is `ttl` old, so an ID is kept for between ttl and ttl + ttl/kSlices. One big set
// would stop the router while it rehashed (tens of milliseconds at tens of thousands of IDs, far
// more at a million); no slice's set grows past an kSlices-th of the IDs or kMinSliceIDs, and a
// slice that leaves is freed a little at a time, like the message cache's windows.
class SeenCache {
 public:
  static constexpr int kSlices = 8;
  static constexpr size_t kMinSliceIDs = 4096;
  static constexpr size_t kFreedPerAdd = 8;
  static constexpr size_t kFreedPerExpire = 2048;

  SeenCache(Clock::duration ttl, size_t max_entries);
  // False when the ID was already there.
  bool Add(const std::string& id, Clock::time_point now);
  bool Has(const std::string& id) const;
  void Expire(Clock::time_point now);
  size_t Size() const { return size_; }
  // IDs forgotten whose memory is not given back yet.
  size_t Retired() const;
  size_t Slices() const { return slices_.size(); }

 private:
  struct Slice {
    Clock::time_point start, newest;
    std::unordered_set<std::string> ids;
  };
  void retireOldest();
  void freeRetired(size_t n);

  Clock::duration ttl_;
  Clock::duration slice_;
  size_t max_;
  size_t size_ = 0;
  std::deque<Slice> slices_;  // oldest first
  std::vector<std::unordered_set<std::string>> retired_;
};

}  // namespace qov::libp2p::pubsub
