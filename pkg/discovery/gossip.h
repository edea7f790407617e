// GossipDiscovery: identity records and agent cards spread over the "qov-discovery" topic.
// Every node announces its own record at start and every 10 minutes, caches what it hears for
// 30 minutes under the DHT's "/qov/" keys, and answers lookups from that cache; a lookup that
// misses is asked on the topic, and whoever holds the key answers.
//
// Records from the topic are taken only when the DID, the peer ID, the cache key and the
// message's author (whose signature the pubsub router checked) agree: a did:key DID names its
// peer ID, so nobody can point another node's DID at itself, and an announcement is taken only
// from the peer it describes, whichever neighbour relayed it. Answers are taken only for keys
// this node is asking about. The node's own entries are never replaced from the network.
//
// Everything the network fills is bounded: the cache in entries and bytes (the node's own
// entries are never evicted), each record, each capability list, the seen-announcement marks;
// messages are read with bounded nesting and sizes.
//
// Thread-safe: HandleMessage runs on the topic's reader, lookups and announcements on their
// callers; each map has its own lock, never held across a co_await.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "pkg/discovery/expiring_map.h"
#include "pkg/discovery/records.h"
#include "pkg/identity/did.h"
#include "pkg/libp2p/multiformats/peer_id.h"
#include "pkg/proto/qov/v1/qov.pb.h"
#include "pkg/util/bytes.h"
#include "pkg/util/context.h"

namespace qov::p2p {
class PubSubService;
}

namespace qov::discovery {

inline constexpr const char* kDiscoveryTopic = "qov-discovery";

// The publishing side of the publish/subscribe service.
class PubSubAdapter {
 public:
  virtual ~PubSubAdapter() = default;
  virtual boost::asio::awaitable<Result<void>> Publish(Context ctx, std::string topic, Bytes data) = 0;
  virtual boost::asio::awaitable<Result<void>> PublishJSON(Context ctx, std::string topic,
                                                           nlohmann::ordered_json value) = 0;
};
std::shared_ptr<PubSubAdapter> AdaptPubSub(std::shared_ptr<p2p::PubSubService> ps);

struct GossipStats {
  int64_t AnnounceSent = 0, AnnounceRecv = 0, QuerySent = 0, QueryRecv = 0, ResponseSent = 0,
          ResponseRecv = 0, CacheHits = 0, CacheMisses = 0;
};

struct GossipOptions {
  std::chrono::milliseconds entry_ttl = std::chrono::minutes(30);
  std::chrono::milliseconds query_timeout = std::chrono::seconds(5);
  std::chrono::milliseconds response_publish_timeout = std::chrono::seconds(3);
  std::chrono::milliseconds announce_interval = std::chrono::minutes(10);
  std::chrono::milliseconds prune_interval = std::chrono::minutes(5);
  size_t max_cache_entries = 20000;
  size_t max_cache_bytes = 64 << 20;
  // A record or answer larger than this is not taken.
  size_t max_record_bytes = kMaxRecordBytes;
  // Peers kept per capability; past it the oldest other than this node leaves.
  size_t max_capability_peers = 1000;
  size_t max_seen_announces = 20000;
  // The wall clock; tests move it.
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
};

struct PendingSlot;

// A cache value: the bytes answers carry, or for a "/qov/cap/" key the list of peers itself,
// kept as a list (its bytes, the JSON array of the peer ID texts, are written when read).
struct CacheValue {
  Bytes bytes;
  std::vector<std::string> peers;
  bool is_list = false;

  Bytes Encoded() const;
  // What the value is charged against the cache's byte bound.
  size_t Charge() const;
};

class GossipDiscovery : public std::enable_shared_from_this<GossipDiscovery> {
 public:
  using Time = std::chrono::system_clock::time_point;

  GossipDiscovery(std::shared_ptr<PubSubAdapter> pubsub, libp2p::PeerId self, GossipOptions opts);

  // The "qov-discovery" subscription's handler: from is the neighbour that delivered the
  // message, author the peer that signed it. Messages on any other topic are ignored.
  boost::asio::awaitable<void> HandleMessage(libp2p::PeerId from, libp2p::PeerId author,
                                             std::string topic, Bytes data);

  // Errors: "marshal identity: ...", the publishing error.
  boost::asio::awaitable<Result<void>> AnnounceIdentity(Context ctx, const identity::QOVIdentity& id);
  // Errors: "marshal card: ...", the publishing error.
  boost::asio::awaitable<Result<void>> AnnounceAgentCard(Context ctx, const v1::AgentCard& card,
                                                         std::string peer_id);
  // Announces every announce_interval, counted from the start (a tick that falls due during a
  // slow announcement is kept, one at most), until ctx ends.
  boost::asio::awaitable<void> StartAnnounceLoop(Context ctx, identity::QOVIdentity id);
  // Runs PruneCache every prune_interval until ctx ends.
  boost::asio::awaitable<void> StartPruneLoop(Context ctx);

  // Errors: "query timeout for peer <id>", "publish query: ...", the context's error.
  boost::asio::awaitable<Result<v1::AgentIdentity>> DiscoverByPeerID(Context ctx, std::string peer_id);
  // Errors: "query timeout for DID <did>", then as DiscoverByPeerID.
  boost::asio::awaitable<Result<v1::AgentIdentity>> DiscoverByDID(Context ctx, std::string did);
  // Adds the peer to the capability's list and announces a record carrying only them.
  boost::asio::awaitable<Result<void>> RegisterCapability(Context ctx, std::string capability,
                                                          std::string peer_id);

  std::vector<std::string> GetCachedPeers() const;
  size_t CacheSize() const;
  // What the cache entries are charged against max_cache_bytes.
  size_t CacheBytes() const;
  std::map<std::string, std::string> DebugDumpCache() const;
  // The unexpired value under key, leaving the cache as it is.
  std::optional<Bytes> PeekCache(const std::string& key) const;
  // Deletes expired cache entries (counted) and stale seen-announcement marks (not counted).
  size_t PruneCache();
  GossipStats GetStats() const;

 private:
  using Slot = std::shared_ptr<PendingSlot>;

  void handleAnnounce(const nlohmann::json& payload, const std::string& author,
                      const libp2p::PeerId& from);
  boost::asio::awaitable<void> handleQuery(const nlohmann::json& payload);
  void handleResponse(const nlohmann::json& payload, const std::string& author);
  // The first answer for key; nothing after query_timeout without one.
  boost::asio::awaitable<Result<std::optional<Bytes>>> lookup(Context ctx, const std::string& key);

  // A value this node writes itself; its own keys are pinned: never evicted, never replaced
  // from the network.
  void putLocal(const std::string& key, Bytes value);
  // A value learned from the network; false (nothing stored) for this node's own keys and for
  // values over max_record_bytes.
  bool putLearned(const std::string& key, Bytes value);
  bool isOwnKey(const std::string& key) const;
  // The unexpired value, removing an expired entry; nothing when absent or expired.
  std::optional<Bytes> cacheGet(const std::string& key);
  // local: this node's own writing, always stored (and pinned when it adds itself); what is
  // learned is stored only when the peer was new to the list.
  void addCapabilityPeer(const std::string& capability, const std::string& peer_id, bool local);
  nlohmann::ordered_json message(const char* type, nlohmann::ordered_json payload) const;
  void count(int64_t GossipStats::*counter);
  Time now() const { return opts_.now(); }

  std::shared_ptr<PubSubAdapter> pubsub_;
  libp2p::PeerId self_;
  std::string self_text_;
  std::string self_did_;  // the did:key DID of self_, empty when it has none
  GossipOptions opts_;

  mutable std::mutex cache_mu_;
  ExpiringMap<CacheValue> cache_;
  std::mutex seen_mu_;
  ExpiringMap<bool> seen_;  // the mark's expiry is the time until which a repeat is ignored
  std::mutex pending_mu_;
  std::map<std::string, Slot> pending_;
  mutable std::shared_mutex stats_mu_;
  GossipStats stats_;
};

std::shared_ptr<GossipDiscovery> NewGossipDiscovery(std::shared_ptr<PubSubAdapter> pubsub,
                                                    libp2p::PeerId self, GossipOptions opts = {});

}  // namespace qov::discovery
