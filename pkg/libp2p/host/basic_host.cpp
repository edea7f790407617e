/*
 * Runs a libp2p node's connections and streams on top of a Swarm. NewBasicHost creates the host
 * and calls start(), which builds the security transports, upgrader and swarm and registers the
 * swarm callbacks. Inbound streams go through serveStream, which negotiates a protocol and runs
 * its handler; NewStream does the outbound side by dialing, opening and selecting. Both book a
 * slot with the shared ResourceManager and pass its release to a HostStream. Connection changes
 * lead to trimming or pruning of observed addresses, and then to an event for subscribers.
 */
#include "pkg/libp2p/host/basic_host.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "pkg/libp2p/host/host_stream.h"
#include "pkg/libp2p/multistream/multistream.h"
#include "pkg/libp2p/muxer/yamux/yamux.h"
#include "pkg/libp2p/network/upgrader.h"
#include "pkg/libp2p/security/noise/transport.h"
#include "pkg/libp2p/security/tls/transport.h"
#include "pkg/util/log.h"

namespace qov::libp2p::host {

// Members are initialised in declaration order, so key_, pub_ and opts_ must be declared ahead of
// the members computed from them.
BasicHost::BasicHost(asio::any_io_executor ex, crypto::Ed25519PrivateKey key, HostOptions opts)
    : ex_(ex),
      key_(std::move(key)),
      pub_(key_.GetPublic()),
      id_(PeerId::FromPublicKey(pub_)),
      opts_(std::move(opts)),
      resources_(std::make_shared<network::ResourceManager>(opts_.limits)),
      limited_ok_(opts_.limited_protocols.begin(), opts_.limited_protocols.end()) {}

// At this point weak pointers to the host no longer lock, so swarm callbacks fired by this Close
// cannot reach the half-destroyed object.
BasicHost::~BasicHost() { Close(); }

Result<std::shared_ptr<BasicHost>> NewBasicHost(asio::any_io_executor ex, HostOptions opts) {
  crypto::Ed25519PrivateKey key;
  if (opts.key) {
    key = *opts.key;
  } else {
    QOV_TRY(key, crypto::Ed25519PrivateKey::Generate());
  }
  auto h = std::make_shared<BasicHost>(ex, std::move(key), std::move(opts));
  // Must follow make_shared: start() uses weak_from_this(), which is empty until a shared_ptr owns
  // the host.
  QOV_TRY(h->start());
  return h;
}

Result<void> BasicHost::start() {
  std::vector<std::string> muxer_ids = {std::string(yamux::kProtocolID)};
  std::vector<std::shared_ptr<SecurityTransport>> security;
  for (const auto& id : opts_.security) {
    if (id == noise::kProtocolID) {
      security.push_back(std::make_shared<noise::Transport>(key_, muxer_ids));
    } else if (id == tls::kProtocolID) {
      security.push_back(std::make_shared<tls::Transport>(key_, muxer_ids));
    } else {
      return Error("unsupported security transport " + id, ErrorKind::kNotSupported);
    }
  }
  auto upgrader = std::make_shared<network::Upgrader>(
      std::move(security), std::vector<std::shared_ptr<Muxer>>{yamux::NewMuxer(ex_)});
  if (opts_.transports.empty()) return Error("no transports", ErrorKind::kInvalidArgument);
  swarm_ = std::make_shared<network::Swarm>(ex_, id_, std::move(upgrader), opts_.transports,
                                            peers_, resources_);
  // The host owns the swarm and the swarm keeps these callbacks, so capturing a strong pointer
  // would form a cycle that keeps both alive.
  std::weak_ptr<BasicHost> weak = weak_from_this();
  swarm_->SetInboundStreamHandler([weak](auto conn, auto stream) {
    if (auto self = weak.lock()) self->onInboundStream(std::move(conn), std::move(stream));
    else stream->Reset();
  });
  swarm_->OnConnected([weak](const std::shared_ptr<network::Connection>& c) {
    if (auto self = weak.lock()) {
      self->trimConnections();
      self->Emit(HostEvent{HostEvent::kConnected, c->RemotePeer()});
    }
  });
  swarm_->OnDisconnected([weak](const PeerId& p) {
    if (auto self = weak.lock()) {
      self->pruneObserved();
      self->Emit(HostEvent{HostEvent::kDisconnected, p});
    }
  });
  for (const auto& addr : opts_.listen) {
    if (auto r = swarm_->Listen(addr); !r) {
      // One address that cannot be listened on fails the whole start, and earlier ones may already
      // be open, so the swarm is closed before returning.
      swarm_->Close();
      return wrap("listen " + addr.ToString(), r.error());
    }
  }
  return Ok();
}

std::vector<Multiaddr> ExpandUnspecified(const std::vector<Multiaddr>& listen) {
  std::vector<Multiaddr> out;
  std::vector<std::string> ips;
  bool need = false;
  for (auto& a : listen) {
    if (a.ToString().starts_with("/ip4/0.0.0.0/")) need = true;
  }
  if (need) {
    ifaddrs* ifs = nullptr;
    if (getifaddrs(&ifs) == 0) {
      for (ifaddrs* i = ifs; i != nullptr; i = i->ifa_next) {
        // ifa_addr can be null for an interface without an address, so it is tested before the
        // family is read.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
        uint32_t ip = ntohl(sin->sin_addr.s_addr);
        std::string text = fmt::format("{}.{}.{}.{}", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255);
        if (std::find(ips.begin(), ips.end(), text) == ips.end()) ips.push_back(text);
      }
      freeifaddrs(ifs);
    }
  }
  for (auto& a : listen) {
    std::string text = a.ToString();
    if (!text.starts_with("/ip4/0.0.0.0/")) {
      out.push_back(a);
      continue;
    }
    // The prefix is cut without its closing slash, so rest begins with one, as in /tcp/4001, and
    // can follow an IP directly.
    std::string rest = text.substr(std::string("/ip4/0.0.0.0").size());
    for (auto& ip : ips) {
      if (auto m = Multiaddr::FromString("/ip4/" + ip + rest)) out.push_back(m.value());
    }
  }
  return out;
}

std::vector<Multiaddr> BasicHost::Addrs() const {
  if (!swarm_) return {};
  auto listen = swarm_->ListenAddrs();
  // Listening for relayed connections ("/p2p-circuit") is no address of ours by itself; the
  // relayed addresses come from the reservations.
  std::erase_if(listen, [](const Multiaddr& a) { return a.First(multiaddr_code::kP2pCircuit).has_value(); });
  auto own = ExpandUnspecified(listen);
  for (auto& a : observed_.Confirmed()) {
    if (std::find(own.begin(), own.end(), a) == own.end()) own.push_back(a);
  }
  // The factory sees interface and observed addresses only. Relay addresses are added after it, so
  // it can neither drop nor rewrite them.
  auto out = opts_.addrs_factory ? opts_.addrs_factory(std::move(own)) : own;
  for (auto& a : relay_addrs_) {
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  return out;
}

void BasicHost::SetStreamHandler(const std::string& protocol, StreamHandler handler) {
  // A second registration for the same protocol replaces the first; streams already being served
  // run on their own copy of the old handler.
  handlers_[protocol] = std::move(handler);
  Emit(HostEvent{HostEvent::kProtocolsUpdated, id_});
}

void BasicHost::SetStreamHandler(const std::string& protocol, StreamHandler handler,
                                 StreamHandlerOptions options) {
  // NewStream reads the same set, so this also lets outbound streams of the protocol use limited
  // connections.
  if (options.allow_limited) limited_ok_.insert(protocol);
  SetStreamHandler(protocol, std::move(handler));
}

void BasicHost::RemoveStreamHandler(const std::string& protocol) {
  // The event is sent only if a handler was really removed; an unknown protocol changes nothing.
  if (handlers_.erase(protocol) > 0) Emit(HostEvent{HostEvent::kProtocolsUpdated, id_});
}

std::vector<std::string> BasicHost::Protocols() const {
  std::vector<std::string> out;
  for (auto& [p, h] : handlers_) out.push_back(p);
  return out;
}

void BasicHost::onInboundStream(std::shared_ptr<network::Connection> conn,
                                std::shared_ptr<MuxedStream> stream) {
  if (closed_) {
    stream->Reset();
    return;
  }
  asio::co_spawn(ex_, serveStream(std::move(conn), std::move(stream)), asio::detached);
}

asio::awaitable<void> BasicHost::serveStream(std::shared_ptr<network::Connection> conn,
                                             std::shared_ptr<MuxedStream> stream) {
  // The coroutine runs detached, so it must keep the host alive itself while it is suspended and
  // later uses handlers_.
  auto self = shared_from_this();
  const PeerId peer = conn->RemotePeer();
  if (auto r = resources_->OpenStream(peer, true); !r) {
    stream->Reset();
    co_return;
  }
  auto res = resources_;
  // Captures the manager rather than the host, so a stream that outlives the host can still give
  // its slot back. Until HostStream receives this function, each early exit below has to call it.
  auto release = [res, peer] { res->CloseStream(peer, true); };
  // A peer that never finishes negotiating does not hold the task forever.
  Context ctx = Context::WithTimeout(Context::Background(), opts_.negotiation_timeout);
  // The echo waits for the handler's first message, to leave with it.
  Bytes answer;
  auto offered = Protocols();
  if (conn->IsLimited()) {
    // Protocols not allowed on limited connections are left out of the offer, so the peer cannot
    // negotiate them here.
    std::erase_if(offered, [this](const std::string& p) { return !limited_ok_.contains(p); });
  }
  auto chosen = co_await RunWithContext<std::string>(
      ctx, multistream::Negotiate(*stream, offered, &answer));
  if (!chosen) {
    release();
    stream->Reset();
    co_return;
  }
  auto it = handlers_.find(chosen.value());
  if (it == handlers_.end()) {  // removed while negotiating
    release();
    stream->Reset();
    co_return;
  }
  // Copied because the entry may be replaced or removed while the handler is suspended, which
  // would destroy the function object it is running from.
  StreamHandler handler = it->second;
  stream = multistream::AnswerLazily(std::move(stream), std::move(answer), ex_);
  auto s = std::make_shared<HostStream>(stream, chosen.value(), conn->Info(), release);
  // An exception from a handler is logged and resets its own stream, instead of escaping from the
  // detached coroutine.
  try {
    co_await handler(s);
  } catch (const std::exception& e) {
    Log("❌ stream handler {} failed: {}", chosen.value(), e.what());
    s->Reset();
  }
  s->Close();
}

Task<void> BasicHost::Connect(Context ctx, PeerAddrInfo info) {
  auto self = shared_from_this();
  // DialPeer is given only the peer id, so the supplied addresses must be in the peerstore, which
  // the swarm was built with, before the dial.
  if (!info.addrs.empty()) peers_.AddAddrs(info.id, info.addrs, Peerstore::kTempAddrTTL);
  QOV_CO_TRY(co_await swarm_->DialPeer(ctx, info.id));
  co_return Ok();
}

Task<std::shared_ptr<Stream>> BasicHost::NewStream(Context ctx, PeerId p,
                                                   std::vector<std::string> protocols) {
  return NewStream(std::move(ctx), std::move(p), std::move(protocols), NewStreamOptions{});
}

Task<std::shared_ptr<Stream>> BasicHost::NewStream(Context ctx, PeerId p,
                                                   std::vector<std::string> protocols,
                                                   NewStreamOptions options) {
  auto self = shared_from_this();
  if (protocols.empty()) co_return Error("no protocols given", ErrorKind::kInvalidArgument);
  QOV_CO_TRY(auto conn, co_await swarm_->DialPeer(ctx, p));
  // Narrows the request to protocols permitted on a limited connection. If A and B are asked for
  // and only B is permitted, B alone is tried on this connection; if neither is, a direct
  // connection is required. With options.allow_limited the list is used as it stands.
  if (conn->IsLimited() && !options.allow_limited) {
    auto accepted = protocols;
    std::erase_if(accepted, [this](const std::string& id) { return !limited_ok_.contains(id); });
    if (accepted.empty()) {
      // A direct connection, if the peer has addresses for one.
      auto direct = co_await swarm_->DialPeer(ctx, p, true);
      if (!direct) {
        co_return Error::WithCause(
            fmt::format("new stream to {}: only a limited (relayed) connection, which the "
                        "protocol does not accept ({})",
                        p.ToBase58(), direct.error().message()),
            Error("limited connection", ErrorKind::kNotSupported));
      }
      conn = direct.value();
    } else {
      protocols = std::move(accepted);
    }
  }
  // The slot is taken before the stream is opened, so a refusal by the resource limits leaves
  // nothing to undo. Each failure after this point must call release.
  QOV_CO_TRY(resources_->OpenStream(p, false));
  auto res = resources_;
  auto release = [res, p] { res->CloseStream(p, false); };
  auto opened = co_await RunWithContext<std::shared_ptr<MuxedStream>>(ctx, conn->OpenStream());
  // No stream exists yet on this path, so there is a slot to return but nothing to reset.
  if (!opened) {
    release();
    co_return opened.error();
  }
  std::shared_ptr<MuxedStream> muxed = opened.value();
  std::string chosen;
  // SelectLazy is not awaited, so a single protocol costs no wait for the peer here. With several,
  // the peer's answer is needed to learn which one was chosen. The narrowing above can also bring
  // a longer list down to one.
  if (protocols.size() == 1) {
    auto lazy = multistream::SelectLazy(muxed, protocols[0]);
    if (!lazy) {
      release();
      muxed->Reset();
      co_return lazy.error();
    }
    muxed = lazy.value();
    chosen = protocols[0];
  } else {
    auto sel = co_await RunWithContext<std::string>(ctx, multistream::SelectOneOf(*muxed, protocols));
    if (!sel) {
      release();
      muxed->Reset();
      co_return sel.error();
    }
    chosen = sel.value();
  }
  co_return std::shared_ptr<Stream>(std::make_shared<HostStream>(muxed, chosen, conn->Info(), release));
}

Connectedness BasicHost::ConnectednessTo(const PeerId& p) const {
  return swarm_->IsConnected(p) ? Connectedness::kConnected : Connectedness::kNotConnected;
}

std::vector<ConnInfo> BasicHost::ConnsToPeer(const PeerId& p) const {
  std::vector<ConnInfo> out;
  for (auto& c : swarm_->ConnsToPeer(p)) out.push_back(c->Info());
  return out;
}

void BasicHost::Emit(const HostEvent& event) {
  // Handlers may subscribe more handlers; iterate over a copy.
  auto subs = subscribers_;
  for (auto& s : subs) s(event);
}

void BasicHost::AddObservedAddr(const Multiaddr& observed, const ConnInfo& conn) {
  if (closed_ || !swarm_ || observed.empty()) return;
  std::set<uint64_t> live;
  for (auto& c : swarm_->AllConns()) live.insert(c->Info().id);
  // A report can arrive after its connection has gone; it is ignored, so that only live
  // connections vouch for an address.
  if (!live.contains(conn.id)) return;
  bool changed = observed_.Retain(live);
  // Add stands on the left of the || so that it always runs. The other way round, a change made by
  // Retain would short-circuit it and lose the new observation.
  changed = observed_.Add(observed, conn, swarm_->ListenAddrs()) || changed;
  if (changed) Emit(HostEvent{HostEvent::kLocalAddrsUpdated, id_});
}

std::vector<Multiaddr> BasicHost::ObservedAddrs() const {
  std::vector<Multiaddr> out;
  // Takes everything from All(), whereas Addrs() advertises just what Confirmed() returns.
  for (auto& o : observed_.All()) out.push_back(o.addr);
  return out;
}

// Runs after a disconnect to drop what only closed connections had reported; subscribers hear of
// it only when Retain signals a change.
void BasicHost::pruneObserved() {
  if (!swarm_) return;
  std::set<uint64_t> live;
  for (auto& c : swarm_->AllConns()) live.insert(c->Info().id);
  if (observed_.Retain(live)) Emit(HostEvent{HostEvent::kLocalAddrsUpdated, id_});
}

// Protection is not counted: one call with on = false undoes any number of earlier calls with on =
// true.
void BasicHost::Protect(const PeerId& p, bool on) {
  if (on) protected_.insert(p);
  else protected_.erase(p);
}

void BasicHost::trimConnections() {
  std::vector<TrimCandidate> candidates;
  // Works on a local copy of the list, so closing a victim cannot disturb the loops even if the
  // swarm's own list changes.
  auto conns = swarm_->AllConns();
  for (auto& c : conns) {
    candidates.push_back({c->Info().id, c->Opened(), protected_.contains(c->RemotePeer())});
  }
  auto victims = SelectConnsToTrim(opts_.conn_manager, std::move(candidates),
                                   std::chrono::steady_clock::now());
  // SelectConnsToTrim answers with connection ids, so they are matched back to the connections
  // here.
  for (auto& c : conns) {
    if (std::find(victims.begin(), victims.end(), c->Info().id) != victims.end()) c->Close();
  }
}

void BasicHost::Close() {
  if (closed_) return;
  // Set before the swarm closes, so that a nested Close returns at once and onInboundStream resets
  // streams that still arrive. swarm_ is null if start() failed before creating it.
  closed_ = true;
  if (swarm_) swarm_->Close();
}

}  // namespace qov::libp2p::host
