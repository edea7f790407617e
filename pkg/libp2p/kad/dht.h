// One Kademlia DHT on a host (libp2p/specs kad-dht/README.md): "/ipfs/kad/1.0.0" for the
// wide-area network or "/ipfs/lan/kad/1.0.0" for the local one (dual.h holds both).
//
// Modes: a client asks but answers nothing, and its protocol is not registered with the host,
// so identify does not advertise it; a server answers and stores records for others; automatic
// is a server while the host has an address this DHT accepts (a public one for the wide-area
// DHT, a private or loopback one for the local DHT) and a client otherwise.
//
// The routing table is filled with peers that identify says speak the protocol, with peers that
// answer our requests, and with bootstrap peers; only peers with an address that the DHT's
// filter accepts are kept. Records pass the validators (validator.h) both ways: what we store
// for others, what we put, and what we accept from a get.
//
// Everything runs on the host's executor; nothing is thread-safe. Operations take a Context;
// cancelling it ends the operation with the context's error. Close before the host goes.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/libp2p/core/host.h"
#include "pkg/libp2p/kad/addr_filter.h"
#include "pkg/libp2p/kad/codec.h"
#include "pkg/libp2p/kad/handler.h"
#include "pkg/libp2p/kad/lookup.h"
#include "pkg/libp2p/kad/query.h"
#include "pkg/libp2p/kad/record_store.h"
#include "pkg/libp2p/kad/routing_table.h"
#include "pkg/libp2p/kad/validator.h"

namespace qov::libp2p::kad {

inline constexpr std::string_view kProtocolID = "/ipfs/kad/1.0.0";
inline constexpr std::string_view kLANProtocolID = "/ipfs/lan/kad/1.0.0";

// The numbers of the node's configuration.
enum class Mode { kAuto = 0, kClient = 1, kServer = 2, kAutoServer = 3 };

struct Config {
  std::string protocol = std::string(kProtocolID);
  Mode mode = Mode::kAuto;
  std::vector<PeerAddrInfo> bootstrap_peers;
  AddrFilter filter;
  std::shared_ptr<const Validator> validator;  // the standard validators when absent
  size_t k = 20;
  size_t alpha = 10;      // requests in flight per lookup
  size_t resiliency = 3;  // valid answers that end a value lookup
  std::chrono::steady_clock::duration peer_timeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration query_timeout = std::chrono::seconds(60);
  std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration refresh_interval = std::chrono::minutes(10);
  std::chrono::steady_clock::duration request_idle = std::chrono::seconds(10);  // inbound
  Limits limits;
  StoreConfig store;
};

// What a lookup cost, for benchmarks.
struct LookupStats {
  int hops = 0;      // answers between our first request and the answer that ended it
  size_t asked = 0;  // peers asked
};

class DHT : public std::enable_shared_from_this<DHT> {
 public:
  static Result<std::shared_ptr<DHT>> New(Host& host, Config config);
  ~DHT();
  DHT(const DHT&) = delete;
  DHT& operator=(const DHT&) = delete;

  // Connects the bootstrap peers this DHT accepts, looks up our own ID, and starts refreshing
  // the table every refresh_interval. Errors: "no bootstrap peer reachable" (kNotFound) when
  // the table is still empty afterwards.
  Task<void> Bootstrap(Context ctx);
  // The addresses of p: the host's when connected, else a lookup. kNotFound "peer not found".
  Task<PeerAddrInfo> FindPeer(Context ctx, PeerId p, LookupStats* stats = nullptr);
  // The k closest peers to key that answered. kNotFound "no peers in routing table".
  Task<std::vector<PeerId>> GetClosestPeers(Context ctx, Bytes key);
  // Validates the record, keeps it and sends it to the k closest peers. Errors: the
  // validator's (kInvalidArgument, e.g. for a "/qov/" key), kNotFound "no peer stored the
  // record".
  Task<void> PutValue(Context ctx, std::string key, Bytes value);
  // The best valid value of key among ours and those of the closest peers; the peers that
  // gave a worse one are sent the best. kNotFound "value not found".
  Task<Bytes> GetValue(Context ctx, std::string key);
  // Announces us as a provider of key (a multihash) to the k closest peers.
  Task<void> Provide(Context ctx, Bytes key);
  // Up to max providers of key, ours first. An empty list is not an error.
  Task<std::vector<PeerAddrInfo>> FindProviders(Context ctx, Bytes key, size_t max);
  // Stops answering and every running operation. Idempotent.
  void Close();

  bool IsServer() const { return server_; }
  const RoutingTable& Table() const { return table_; }
  const Config& config() const { return config_; }

 private:
  struct Private {};

 public:
  DHT(Private, Host& host, Config config);

 private:
  void start();
  void onEvent(const HostEvent& ev);
  void updateMode();
  void setServer(bool on);
  // Adds p to the table when its known addresses pass our filter.
  void consider(const PeerId& p, bool useful);
  void spawn(asio::awaitable<void> task);
  asio::awaitable<void> refreshLoop();
  asio::awaitable<void> refreshOnce();
  Task<void> connectBootstrap(Context ctx, PeerAddrInfo info, std::shared_ptr<size_t> reached);

  // A lookup toward target; ask builds each request. On each answer, closer peers that pass
  // the filter go to the peerstore and the query; answering peers join the table.
  Task<void> lookup(Context ctx, Query& q, Message request, OnAnswerFn extra);
  Query newQuery(const KadKey& target, size_t quorum, std::vector<PeerId> extra_seeds = {});
  std::vector<PeerId> keepUsable(const std::vector<PeerInfo>& peers);
  Task<Message> request(Context ctx, PeerId p, Message m);
  asio::awaitable<void> sendCorrection(PeerId p, std::string key, Bytes value);

  Host& host_;
  Config config_;
  Context ctx_;
  bool closed_ = false;
  bool server_ = false;
  bool refreshing_ = false;
  RoutingTable table_;
  RecordStore store_;
  std::unique_ptr<Handler> handler_;
};

}  // namespace qov::libp2p::kad
