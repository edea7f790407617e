// The node's peer-to-peer host: our BasicHost built from the node's settings, plus the few
// conveniences the rest of the node uses (connect by multiaddr text, the "/qov/1.0.0"
// envelope protocol, connection queries, a printable name). Call it on the network thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/libp2p/host/basic_host.h"
#include "pkg/libp2p/protocol/autonat/autonat.h"
#include "pkg/libp2p/protocol/dcutr/dcutr.h"
#include "pkg/libp2p/protocol/identify/identify.h"
#include "pkg/libp2p/protocol/ping/ping.h"
#include "pkg/libp2p/relay/auto_relay.h"
#include "pkg/util/context.h"

namespace qov::p2p {

namespace asio = boost::asio;

inline constexpr const char* kQovProtocol = "/qov/1.0.0";

struct HostConfig {
  int64_t ListenPort = 4001;
  std::optional<libp2p::crypto::Ed25519PrivateKey> HostKey;  // fresh random key when absent
  bool RelayEnabled = false;
  bool RelayClient = false;
  std::vector<libp2p::PeerAddrInfo> RelayPeers;
  std::vector<std::string> AnnounceAddresses;
};

class Host {
 public:
  using QovStreamHandler = std::function<asio::awaitable<void>(std::shared_ptr<libp2p::Stream>)>;

  Host(std::shared_ptr<libp2p::host::BasicHost> host, Context ctx);
  ~Host();

  libp2p::host::BasicHost& Libp2pHost() { return *host_; }
  std::shared_ptr<libp2p::host::BasicHost> Libp2pHostPtr() { return host_; }
  const libp2p::PeerId& ID() const { return host_->ID(); }
  std::vector<libp2p::Multiaddr> Addrs() const { return host_->Addrs(); }

  // "<multiaddr>/p2p/<id>". Errors: "parse multiaddr: ...", "parse peer info: ...", or the
  // connection's own error as it is.
  libp2p::Task<void> ConnectString(Context ctx, std::string addr);
  libp2p::Task<void> Connect(Context ctx, libp2p::PeerAddrInfo info);
  // Handles "/qov/1.0.0"; each inbound stream runs the handler on its own task and is closed
  // when the handler returns.
  void SetStreamHandler(QovStreamHandler handler);
  // Both run over relayed (limited) connections too: a node behind NAT is reached that way.
  libp2p::Task<std::shared_ptr<libp2p::Stream>> NewQovStream(Context ctx, libp2p::PeerId peer);

  // Keeps relay reservations while the node is not publicly reachable (see relay::AutoRelay);
  // candidates are relays (the configured ones first) and connected peers that speak the hop
  // protocol. Called by NewHost when RelayClient is set.
  void EnableAutoRelay(std::vector<libp2p::PeerAddrInfo> relays);
  // Null unless enabled; reachability reaches it through SetReachability or its source.
  std::shared_ptr<libp2p::relay::AutoRelay> AutoRelay() const { return auto_relay_; }

  // Hole punching over relayed connections (/libp2p/dcutr): a peer that reached us through a
  // relay, or that we reached through one, is dialed directly as well. Called by NewHost.
  void EnableHolePunching();

  // Whether other peers can dial us, as AutoNAT (client and server, both running) measures
  // it; each change is a kReachabilityChanged host event and one log line.
  libp2p::Reachability Reachability() const { return autonat_->Current(); }

  std::vector<libp2p::PeerId> GetConnectedPeers() const { return host_->ConnectedPeers(); }
  bool IsConnected(const libp2p::PeerId& p) const {
    return host_->ConnectednessTo(p) == libp2p::Connectedness::kConnected;
  }
  // "QOV Host [<peer.ID 12*abcdef>]".
  std::string String() const;
  Result<void> Close();

 private:
  std::shared_ptr<libp2p::host::BasicHost> host_;
  Context ctx_;
  std::shared_ptr<libp2p::identify::Service> identify_;
  std::unique_ptr<libp2p::ping::Service> ping_;
  std::shared_ptr<libp2p::autonat::Service> autonat_;
  std::shared_ptr<libp2p::relay::AutoRelay> auto_relay_;
  std::shared_ptr<libp2p::dcutr::Service> dcutr_;
};

// Builds the host: TCP on all IPv4 interfaces at ListenPort and the circuit relay transport
// (dialing through relays, accepting relayed connections; never relaying for others), TLS 1.3
// then Noise, yamux, identify and ping, auto-relay when RelayClient is set, the connection manager (512/1024, 60 s grace), a resource manager without limits, and
// an address factory that adds the announce addresses after our own. Errors: "parse announce
// address \"...\": ...", "create libp2p host: ...".
Result<std::shared_ptr<Host>> NewHost(Context ctx, asio::any_io_executor ex,
                                      std::optional<HostConfig> cfg);

}  // namespace qov::p2p
