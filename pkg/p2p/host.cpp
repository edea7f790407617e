#include "pkg/p2p/host.h"

#include <fmt/format.h>

#include "pkg/libp2p/network/socket_states.h"
#include "pkg/libp2p/protocol/dcutr/dcutr.h"
#include "pkg/libp2p/relay/relay.h"
#include "pkg/libp2p/transport/tcp/tcp.h"
#include "pkg/util/file.h"
#include "pkg/util/gofmt.h"
#include "pkg/util/log.h"

namespace qov::p2p {

using namespace libp2p;

Host::Host(std::shared_ptr<host::BasicHost> h, Context ctx)
    : host_(std::move(h)),
      ctx_(std::move(ctx)),
      identify_(identify::Service::New(*host_)),
      ping_(std::make_unique<ping::Service>(*host_)),
      autonat_(autonat::Service::New(*host_, autonat::Config())) {
  // One line whenever AutoNAT changes its mind about our reachability.
  std::weak_ptr<autonat::Service> weak = autonat_;
  host_->Subscribe([weak, self = host_->ID()](const HostEvent& e) {
    if (e.kind != HostEvent::kReachabilityChanged || e.peer != self) return;
    if (auto a = weak.lock()) Log("🌐 Reachability: {}", ReachabilityName(a->Current()));
  });
}

Host::~Host() { (void)Close(); }

Result<std::shared_ptr<Host>> NewHost(Context parent, asio::any_io_executor ex,
                                      std::optional<HostConfig> given) {
  HostConfig cfg = given.value_or(HostConfig{});
  Context ctx = Context::WithCancel(parent);
  auto fail = [&](Error e) -> Result<std::shared_ptr<Host>> {
    ctx.Cancel();
    return e;
  };

  host::HostOptions opts;
  auto listen = Multiaddr::FromString(fmt::format("/ip4/0.0.0.0/tcp/{}", cfg.ListenPort));
  if (!listen) return fail(wrap("create libp2p host", listen.error()));
  // Relayed connections are accepted on every host: a node behind NAT is reached through the
  // relays it reserved on.
  opts.listen = {listen.value(), Multiaddr::FromString("/p2p-circuit").value()};
  if (cfg.HostKey) opts.key = cfg.HostKey;
  if (!cfg.AnnounceAddresses.empty()) {
    std::vector<Multiaddr> announce;
    for (const auto& text : cfg.AnnounceAddresses) {
      auto a = Multiaddr::FromString(text);
      if (!a) return fail(wrap(fmt::format("parse announce address {}", Quote(text)), a.error()));
      announce.push_back(a.value());
    }
    opts.addrs_factory = [announce](std::vector<Multiaddr> own) {
      own.insert(own.end(), announce.begin(), announce.end());
      return own;
    };
  }
  // Secure channels TLS 1.3 and Noise, offered in that order.
  opts.security = {"/tls/1.0.0", "/noise"};
  // Limits far above normal use that one host's flood of connections still meets.
  opts.limits = network::LimitConfig::ForOpenFiles(OpenFileLimit());
  // Reactor state for as many sockets as the inbound limit allows, so that a flood up to it
  // leaves no such state scattered over the heap.
  network::ReserveSocketStates(ex, static_cast<size_t>(std::min<int64_t>(
                                       opts.limits.system.conns_inbound + 512,
                                       static_cast<int64_t>(OpenFileLimit() / 2))));
  auto circuit = std::make_shared<relay::Transport>(ex);
  // Dials leave from the listening port: a NAT then maps the port peers observe us at, which
  // AutoNAT tests and hole punching offers.
  tcp::Config tcp_cfg;
  tcp_cfg.dial_from_listen_port = true;
  opts.transports = {std::make_shared<tcp::Transport>(ex, tcp_cfg), circuit};
  opts.conn_manager = host::ConnManagerConfig{.low = 512, .high = 1024, .grace = std::chrono::seconds(60)};
  auto h = host::NewBasicHost(ex, std::move(opts));
  if (!h) return fail(wrap("create libp2p host", h.error()));
  circuit->Attach(h.value());
  auto host = std::make_shared<Host>(h.value(), ctx);
  if (cfg.RelayClient) host->EnableAutoRelay(cfg.RelayPeers);
  host->EnableHolePunching();
  return host;
}

void Host::EnableHolePunching() {
  if (!dcutr_) dcutr_ = dcutr::Service::New(*host_);
}

void Host::EnableAutoRelay(std::vector<PeerAddrInfo> relays) {
  if (auto_relay_) return;
  relay::AutoRelayConfig rc;
  rc.static_relays = std::move(relays);
  auto_relay_ = relay::AutoRelay::New(host_, std::move(rc));
  // Reservations follow AutoNAT's verdict.
  std::weak_ptr<autonat::Service> weak = autonat_;
  auto_relay_->SetReachabilitySource([weak] {
    auto a = weak.lock();
    return a ? a->Current() : Reachability::kUnknown;
  });
  auto_relay_->SetReachability(autonat_->Current());
}

Task<void> Host::ConnectString(Context ctx, std::string addr) {
  auto ma = Multiaddr::FromString(addr);
  if (!ma) co_return wrap("parse multiaddr", ma.error());
  auto info = AddrInfoFromMultiaddr(ma.value());
  if (!info) co_return wrap("parse peer info", info.error());
  co_return co_await host_->Connect(ctx, info.value());
}

Task<void> Host::Connect(Context ctx, PeerAddrInfo info) {
  return host_->Connect(std::move(ctx), std::move(info));
}

void Host::SetStreamHandler(QovStreamHandler handler) {
  // The host closes each stream once its handler returns.
  host_->SetStreamHandler(kQovProtocol, std::move(handler),
                          host::StreamHandlerOptions{.allow_limited = true});
}

Task<std::shared_ptr<Stream>> Host::NewQovStream(Context ctx, PeerId peer) {
  return host_->NewStream(std::move(ctx), std::move(peer), {kQovProtocol},
                          host::NewStreamOptions{.allow_limited = true});
}

std::string Host::String() const {
  return fmt::format("QOV Host [{}]", ShortPeerID(host_->ID().ToBase58()));
}

Result<void> Host::Close() {
  ctx_.Cancel();
  if (dcutr_) dcutr_->Close();
  if (auto_relay_) auto_relay_->Close();
  if (autonat_) autonat_->Close();
  if (identify_) identify_->Close();
  if (ping_) ping_->Close();
  host_->Close();
  return Ok();
}

}  // namespace qov::p2p
