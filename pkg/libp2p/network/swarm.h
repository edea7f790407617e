// The swarm: listening, dialing and the set of live connections per peer. One dial per peer
// at a time (later callers wait for the dial in flight); connections both sides opened at once
// are both kept. Runs on one executor; not thread-safe.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "pkg/libp2p/core/host.h"
#include "pkg/libp2p/core/transport.h"
#include "pkg/libp2p/network/connection.h"
#include "pkg/libp2p/network/resource_manager.h"
#include "pkg/libp2p/network/upgrader.h"
#include "pkg/util/context.h"

namespace qov::libp2p::network {

struct SwarmConfig {
  std::chrono::milliseconds dial_timeout{std::chrono::seconds(10)};  // per address
};

class Swarm : public std::enable_shared_from_this<Swarm> {
 public:
  using ConnHandler = std::function<void(const std::shared_ptr<Connection>&)>;
  using DisconnectHandler = std::function<void(const PeerId&)>;
  using InboundStreamHandler =
      std::function<void(std::shared_ptr<Connection>, std::shared_ptr<MuxedStream>)>;

  Swarm(asio::any_io_executor ex, PeerId local, std::shared_ptr<Upgrader> upgrader,
        std::vector<std::shared_ptr<Transport>> transports, Peerstore& peers,
        std::shared_ptr<ResourceManager> resources, SwarmConfig cfg = {});

  asio::any_io_executor Executor() const { return ex_; }
  const PeerId& LocalPeer() const { return local_; }

  Result<void> Listen(const Multiaddr& addr);
  std::vector<Multiaddr> ListenAddrs() const;

  // Returns a live connection to p, dialing the addresses the peerstore holds when there is
  // none. Errors: "dial to self attempted", "no addresses" (kNotFound), or the per-address
  // failures joined ("failed to dial <peer>: all dials failed: ...").
  // direct_only: a limited (relayed) connection does not do; dials only addresses that are
  // not relayed when there is no direct connection.
  Task<std::shared_ptr<Connection>> DialPeer(Context ctx, PeerId p, bool direct_only = false);

  // Dials p at every one of addrs at once, each from the port we listen on, and upgrades with
  // `initiator` as our role whatever the socket's direction: for hole punching, where the peer
  // dials us at the same moment and the two SYNs become one TCP connection that both sides
  // dialed. A connection that reaches our listener from one of addrs meanwhile (the peer's SYN
  // came first) is upgraded with the same role. Never reuses a connection or joins a dial in
  // flight. Succeeds with the first direct
  // (not relayed) connection to p that comes up, ours or one that reached our listener
  // meanwhile; the other attempts are then abandoned. Errors: "failed to dial <peer> directly:
  // all dials failed: ...", ctx's error, "no addresses" (kNotFound).
  Task<std::shared_ptr<Connection>> DialDirect(Context ctx, PeerId p, std::vector<Multiaddr> addrs,
                                               bool initiator);

  // The newest live connection, a direct one before a limited (relayed) one.
  std::shared_ptr<Connection> BestConn(const PeerId& p) const;
  std::vector<std::shared_ptr<Connection>> ConnsToPeer(const PeerId& p) const;
  std::vector<std::shared_ptr<Connection>> AllConns() const;
  std::vector<PeerId> Peers() const;
  bool IsConnected(const PeerId& p) const { return conns_.contains(p); }
  size_t NumConns() const;

  void OnConnected(ConnHandler h) { on_connected_.push_back(std::move(h)); }
  void OnDisconnected(DisconnectHandler h) { on_disconnected_.push_back(std::move(h)); }
  void SetInboundStreamHandler(InboundStreamHandler h) { inbound_stream_ = std::move(h); }

  void ClosePeer(const PeerId& p);
  void Close();

 private:
  struct PendingDial;
  struct DirectDial;
  asio::awaitable<void> directAttempt(std::shared_ptr<DirectDial> d, Multiaddr addr);
  // Hands a new direct connection to the DialDirect calls waiting for its peer.
  void notifyDirect(const std::shared_ptr<Connection>& conn);
  // Whether an inbound connection from one of addrs is in its handshake (the peer's punch
  // reached our listener: our dial from the same port to it then finds the port pair taken).
  bool handshakingFrom(const std::vector<Multiaddr>& addrs) const;
  // Lets every DialDirect in flight look again at what it waits for.
  void wakeDirect();
  // The DialDirect in flight that dials addr, if any.
  std::shared_ptr<DirectDial> directDialTo(const Multiaddr& addr) const;
  asio::awaitable<void> acceptLoop(std::shared_ptr<Listener> listener);
  asio::awaitable<void> handleInbound(std::shared_ptr<RawConn> raw, ResourceManager::AddrKey addr);
  asio::awaitable<void> streamLoop(std::shared_ptr<Connection> conn);
  Task<std::shared_ptr<Connection>> dial(Context ctx, PeerId p, bool direct_only);
  // addr: the admitted remote address of an inbound connection, released when it is removed.
  // limited: the transport connection is a relayed circuit under the relay's limits.
  Result<std::shared_ptr<Connection>> addConn(Upgraded up, bool outbound,
                                              std::optional<ResourceManager::AddrKey> addr = {},
                                              bool limited = false);
  void removeConn(const std::shared_ptr<Connection>& conn);
  // Returns freed heap to the system a moment after a burst of connections closed.
  void scheduleHeapTrim();
  std::shared_ptr<Transport> transportFor(const Multiaddr& addr) const;

  asio::any_io_executor ex_;
  PeerId local_;
  std::shared_ptr<Upgrader> upgrader_;
  std::vector<std::shared_ptr<Transport>> transports_;
  Peerstore& peers_;
  std::shared_ptr<ResourceManager> resources_;
  SwarmConfig cfg_;

  std::vector<std::shared_ptr<Listener>> listeners_;
  std::unordered_map<PeerId, std::vector<std::shared_ptr<Connection>>> conns_;
  std::unordered_map<PeerId, std::shared_ptr<PendingDial>> pending_;
  std::unordered_map<PeerId, std::vector<std::weak_ptr<DirectDial>>> direct_dials_;
  std::map<Multiaddr, int> handshaking_;  // inbound connections in their handshake, by address
  std::vector<ConnHandler> on_connected_;
  std::vector<DisconnectHandler> on_disconnected_;
  InboundStreamHandler inbound_stream_;
  std::unordered_map<const Connection*, ResourceManager::AddrKey> inbound_addrs_;
  uint64_t closed_since_trim_ = 0;
  bool trim_scheduled_ = false;
  uint64_t next_conn_id_ = 1;
  bool closed_ = false;
};

}  // namespace qov::libp2p::network
