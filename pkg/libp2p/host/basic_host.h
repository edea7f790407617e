// BasicHost: the host of our protocol suite. TCP transport; Noise (and TLS when enabled)
// security; yamux; stream handlers keyed by protocol ID with multistream-select; the
// in-memory peerstore; the connection manager and the resource manager; an address factory.
// Everything runs on the executor given to NewBasicHost (one network thread).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "pkg/libp2p/core/host.h"
#include "pkg/libp2p/crypto/keys.h"
#include "pkg/libp2p/host/conn_manager.h"
#include "pkg/libp2p/host/observed_addrs.h"
#include "pkg/libp2p/host/peerstore.h"
#include "pkg/libp2p/network/resource_manager.h"
#include "pkg/libp2p/network/swarm.h"

namespace qov::libp2p::host {

using AddrsFactory = std::function<std::vector<Multiaddr>(std::vector<Multiaddr>)>;

struct HostOptions {
  std::optional<crypto::Ed25519PrivateKey> key;  // a fresh random key when absent
  std::vector<Multiaddr> listen;                  // e.g. /ip4/0.0.0.0/tcp/4001
  AddrsFactory addrs_factory;                     // identity when empty
  ConnManagerConfig conn_manager;
  network::LimitConfig limits = network::LimitConfig::Infinite();
  // Secure channels in preference order: "/noise" and "/tls/1.0.0" where available.
  std::vector<std::string> security = {"/noise"};
  std::chrono::milliseconds negotiation_timeout{std::chrono::seconds(10)};
  // Transports to dial and listen with (TCP for the node). Required.
  std::vector<std::shared_ptr<Transport>> transports;
  // Distinct observers (peers on distinct IPs) that must report the same address of ours
  // before Addrs() lists it.
  size_t observed_addr_threshold = 2;
  // Protocols served and opened on limited (relayed) connections without an opt-in of their
  // own: identify, identify push, ping and hole punching, which a relayed connection exists for.
  std::vector<std::string> limited_protocols = {"/ipfs/id/1.0.0", "/ipfs/id/push/1.0.0",
                                                "/ipfs/ping/1.0.0", "/libp2p/dcutr"};
};

// allow_limited: the protocol is also served on limited (relayed) connections.
struct StreamHandlerOptions {
  bool allow_limited = false;
};
// allow_limited: the stream may run on a limited (relayed) connection when that is the only
// one to the peer; without it such a stream is refused (kNotSupported) unless its protocol
// accepts limited connections (HostOptions::limited_protocols, or a handler set with
// allow_limited).
struct NewStreamOptions {
  bool allow_limited = false;
};

class BasicHost final : public Host, public std::enable_shared_from_this<BasicHost> {
 public:
  // Use NewBasicHost.
  BasicHost(asio::any_io_executor ex, crypto::Ed25519PrivateKey key, HostOptions opts);
  ~BasicHost() override;

  asio::any_io_executor Executor() const override { return ex_; }
  const PeerId& ID() const override { return id_; }
  const crypto::PublicKey& PublicKey() const override { return pub_; }
  std::vector<Multiaddr> Addrs() const override;
  Peerstore& Peers() override { return peers_; }

  void SetStreamHandler(const std::string& protocol, StreamHandler handler) override;
  void SetStreamHandler(const std::string& protocol, StreamHandler handler,
                        StreamHandlerOptions options);
  void RemoveStreamHandler(const std::string& protocol) override;
  std::vector<std::string> Protocols() const override;

  Task<void> Connect(Context ctx, PeerAddrInfo info) override;
  Task<std::shared_ptr<Stream>> NewStream(Context ctx, PeerId p,
                                          std::vector<std::string> protocols) override;
  Task<std::shared_ptr<Stream>> NewStream(Context ctx, PeerId p, std::vector<std::string> protocols,
                                          NewStreamOptions options);

  std::vector<PeerId> ConnectedPeers() const override { return swarm_->Peers(); }
  Connectedness ConnectednessTo(const PeerId& p) const override;
  std::vector<ConnInfo> ConnsToPeer(const PeerId& p) const override;
  void ClosePeer(const PeerId& p) override { swarm_->ClosePeer(p); }

  void Subscribe(EventHandler handler) override { subscribers_.push_back(std::move(handler)); }
  void Emit(const HostEvent& event) override;
  // A confirmed observed address joins Addrs() (kLocalAddrsUpdated); it leaves when the
  // connections that reported it are gone.
  void AddObservedAddr(const Multiaddr& observed, const ConnInfo& conn) override;
  std::vector<Multiaddr> ObservedAddrs() const override;
  // Every current observation with its observer count and the listen address it maps.
  std::vector<ObservedAddrManager::Observation> Observations() const { return observed_.All(); }

  void Close() override;

  network::Swarm& Network() { return *swarm_; }
  const crypto::Ed25519PrivateKey& PrivateKey() const override { return key_; }
  // Listen addresses as bound (0.0.0.0 not expanded).
  std::vector<Multiaddr> ListenAddrs() const { return swarm_->ListenAddrs(); }
  // Keeps a peer's connections out of the connection manager's trimming.
  void Protect(const PeerId& p, bool on);
  // Relayed addresses ("<relay addr>/p2p/<relay>/p2p-circuit") that Addrs() lists after the
  // others while the relays keep our reservations; the caller emits kLocalAddrsUpdated.
  void SetRelayAddrs(std::vector<Multiaddr> addrs) { relay_addrs_ = std::move(addrs); }
  // Whether inbound streams of the protocol are served on limited connections.
  bool AllowsLimited(const std::string& protocol) const { return limited_ok_.contains(protocol); }

 private:
  friend Result<std::shared_ptr<BasicHost>> NewBasicHost(asio::any_io_executor, HostOptions);
  Result<void> start();
  void onInboundStream(std::shared_ptr<network::Connection> conn,
                       std::shared_ptr<MuxedStream> stream);
  asio::awaitable<void> serveStream(std::shared_ptr<network::Connection> conn,
                                    std::shared_ptr<MuxedStream> stream);
  void trimConnections();
  // Drops the observations of closed connections.
  void pruneObserved();

  asio::any_io_executor ex_;
  crypto::Ed25519PrivateKey key_;
  crypto::PublicKey pub_;
  PeerId id_;
  HostOptions opts_;
  MemoryPeerstore peers_;
  std::shared_ptr<network::ResourceManager> resources_;
  std::shared_ptr<network::Swarm> swarm_;
  std::map<std::string, StreamHandler> handlers_;
  std::vector<EventHandler> subscribers_;
  ObservedAddrManager observed_{opts_.observed_addr_threshold};
  std::set<PeerId> protected_;
  std::set<std::string> limited_ok_;
  std::vector<Multiaddr> relay_addrs_;
  bool closed_ = false;
};

// Creates the host and starts listening. Errors: "listen <addr>: ...".
Result<std::shared_ptr<BasicHost>> NewBasicHost(asio::any_io_executor ex, HostOptions opts);

// The host's listen addresses with 0.0.0.0 replaced by every IPv4 address of the machine's
// interfaces (loopback included).
std::vector<Multiaddr> ExpandUnspecified(const std::vector<Multiaddr>& listen);

}  // namespace qov::libp2p::host
