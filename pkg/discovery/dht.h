// DHTDiscovery: the node's handle on the dual Kademlia DHT and its small directory of "/qov/"
// records (identities, DID to peer ID, usernames, capability lists). Every record written or
// fetched is also kept in a local cache that answers later reads first. The cache is bounded in
// entries and bytes: what this node wrote itself stays, what was fetched is evicted oldest first.
//
// The DHT keeps the standard record validation, which accepts only the "pk" and "ipns"
// namespaces, so it refuses the "/qov/" keys: writes are attempted briefly and a refusal is
// logged as cache-only mode, never reported. The records reach other nodes through the gossip
// discovery, which also answers DIDs the DHT cannot resolve.
//
// Runs on the host's executor, like the DHT; the cache and the counters have their own locks.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/discovery/gossip.h"
#include "pkg/libp2p/kad/dual.h"
#include "pkg/p2p/host.h"

namespace qov::discovery {

struct DHTConfig {
  libp2p::kad::Mode Mode = libp2p::kad::Mode::kAuto;
  std::vector<libp2p::PeerAddrInfo> BootstrapPeers;
};

struct Stats {
  int64_t PutCount = 0, GetCount = 0, QueryCount = 0, CacheHits = 0;
};

class DHTDiscovery {
 public:
  DHTDiscovery(std::shared_ptr<libp2p::kad::Dual> dht, p2p::Host& host, libp2p::kad::Mode mode)
      : dht_(std::move(dht)), host_(host), mode_(mode) {}

  // Starts both halves' bootstrap, waits bootstrap_wait and logs how many peers the host is
  // connected to. "bootstrap DHT: ..." when the bootstrap fails within bootstrap_wait (it goes
  // on in the background otherwise); never waits longer than bootstrap_wait.
  boost::asio::awaitable<Result<void>> Bootstrap(Context ctx);
  // "serialize identity: ..." only.
  boost::asio::awaitable<Result<void>> RegisterIdentity(Context ctx, const identity::QOVIdentity& id);
  boost::asio::awaitable<Result<void>> RegisterUsername(Context ctx, std::string username,
                                                        std::string value);
  // "resolve username: ...".
  boost::asio::awaitable<Result<std::string>> ResolveUsername(Context ctx, std::string username);
  // "get from DHT: ...", "unmarshal identity: ...".
  boost::asio::awaitable<Result<v1::AgentIdentity>> DiscoverAgentByPeerID(Context ctx,
                                                                          std::string peer_id);
  // Asks the gossip discovery when the DHT cannot answer. "resolve DID: <the DHT's error>".
  boost::asio::awaitable<Result<v1::AgentIdentity>> DiscoverAgentByDID(Context ctx, std::string did);
  boost::asio::awaitable<Result<void>> RegisterCapability(Context ctx, std::string capability,
                                                          std::string peer_id);
  // "get capability: ...".
  boost::asio::awaitable<Result<std::vector<v1::AgentIdentity>>> DiscoverByCapability(
      Context ctx, std::string capability);
  boost::asio::awaitable<Result<libp2p::PeerAddrInfo>> FindPeer(Context ctx, libp2p::PeerId peer);
  // Logs the key; nothing is announced.
  boost::asio::awaitable<Result<void>> Provide(Context ctx, std::string key);
  // The raw store: PutValue always succeeds (the caller's context bounds it); GetValue is
  // counted and bounded by 10 s.
  boost::asio::awaitable<Result<void>> PutValue(Context ctx, std::string key, Bytes value);
  boost::asio::awaitable<Result<Bytes>> GetValue(Context ctx, std::string key);

  std::vector<libp2p::PeerId> GetConnectedPeers() const { return host_.GetConnectedPeers(); }
  bool IsConnected(const libp2p::PeerId& p) const { return host_.IsConnected(p); }
  Stats GetStats() const;
  libp2p::kad::Mode mode() const { return mode_; }
  // Called once at start-up, before the component is shared.
  void SetGossipDiscovery(std::shared_ptr<GossipDiscovery> gossip) { gossip_ = std::move(gossip); }
  Result<void> Close();

  std::chrono::milliseconds bootstrap_wait = std::chrono::seconds(2);

 private:
  boost::asio::awaitable<void> putValueWithFallback(Context ctx, std::string key, Bytes value);
  // local: written by this node (never evicted, never replaced by a fetched value); fetched
  // values over kMaxRecordBytes are not kept.
  void cachePut(const std::string& key, Bytes value, bool local);
  std::optional<Bytes> cacheGet(const std::string& key, bool count_hit);
  void count(int64_t Stats::*counter);

  std::shared_ptr<libp2p::kad::Dual> dht_;
  p2p::Host& host_;
  libp2p::kad::Mode mode_;
  mutable std::mutex cache_mu_;
  ExpiringMap<Bytes> cache_{20000, 64 << 20};  // entries never expire
  mutable std::shared_mutex stats_mu_;
  Stats stats_;
  std::shared_ptr<GossipDiscovery> gossip_;
};

// Creates the dual DHT on the host with the mode and the bootstrap peers (the public ones when
// config is absent). "create dual DHT: ...".
Result<std::shared_ptr<DHTDiscovery>> NewDHTDiscovery(Context ctx, p2p::Host& host,
                                                      std::optional<DHTConfig> config);

}  // namespace qov::discovery
