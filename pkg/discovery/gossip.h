// GossipDiscovery: identity records and agent cards spread over the "qov-discovery" topic.
// Every node announces its own record at start and every 10 minutes, caches what it hears for
// 30 minutes under the DHT's "/qov/" keys, and answers lookups from that cache; a lookup that
// misses is asked on the topic, and whoever holds the key answers for everyone to cache.
//
// Records from the topic are taken only when the DID, the peer ID and the cache key agree: a
// did:key DID names its peer ID, so nobody can point another node's DID at itself, and a card
// relayed through the mesh is filed under its author, not under the neighbour that delivered
// it. The cache and the seen-announcement marks are bounded and pruned on a schedule.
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
  size_t max_seen_announces = 20000;
  // The wall clock; tests move it.
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
};

struct PendingSlot;

class GossipDiscovery : public std::enable_shared_from_this<GossipDiscovery> {
 public:
  using Time = std::chrono::system_clock::time_point;

  GossipDiscovery(std::shared_ptr<PubSubAdapter> pubsub, libp2p::PeerId self, GossipOptions opts);

  // The "qov-discovery" subscription's handler; messages on any other topic are ignored.
  boost::asio::awaitable<void> HandleMessage(libp2p::PeerId from, std::string topic, Bytes data);

  // Errors: "marshal identity: ...", the publishing error.
  boost::asio::awaitable<Result<void>> AnnounceIdentity(Context ctx, const identity::QOVIdentity& id);
  // Errors: "marshal card: ...", the publishing error.
  boost::asio::awaitable<Result<void>> AnnounceAgentCard(Context ctx, const v1::AgentCard& card,
                                                         std::string peer_id);
  // Announces every announce_interval until ctx ends.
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
  std::map<std::string, std::string> DebugDumpCache() const;
  // The unexpired value under key, leaving the cache as it is.
  std::optional<Bytes> PeekCache(const std::string& key) const;
  // Deletes expired cache entries (counted) and stale seen-announcement marks (not counted).
  size_t PruneCache();
  GossipStats GetStats() const;

 private:
  using Slot = std::shared_ptr<PendingSlot>;

  void handleAnnounce(const nlohmann::json& payload, const std::string& sender,
                      const libp2p::PeerId& from);
  boost::asio::awaitable<void> handleQuery(const nlohmann::json& payload);
  void handleResponse(const nlohmann::json& payload);
  // The first answer for key; nothing after query_timeout without one.
  boost::asio::awaitable<Result<std::optional<Bytes>>> lookup(Context ctx, const std::string& key);

  void cachePut(const std::string& key, Bytes value);
  // The unexpired value, removing an expired entry; nothing when absent or expired.
  std::optional<Bytes> cacheGet(const std::string& key);
  void addCapabilityPeer(const std::string& capability, const std::string& peer_id,
                         bool store_unchanged);
  nlohmann::ordered_json message(const char* type, nlohmann::ordered_json payload) const;
  void count(int64_t GossipStats::*counter);
  Time now() const { return opts_.now(); }

  std::shared_ptr<PubSubAdapter> pubsub_;
  libp2p::PeerId self_;
  std::string self_text_;
  GossipOptions opts_;

  mutable std::mutex cache_mu_;
  ExpiringMap<Bytes> cache_;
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
