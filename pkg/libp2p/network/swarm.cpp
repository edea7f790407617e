#include "pkg/libp2p/network/swarm.h"

#include <malloc.h>

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "pkg/libp2p/network/accept_backoff.h"
#include "pkg/util/log.h"

namespace qov::libp2p::network {

// A dial in flight: later callers for the same peer wait on `done` (a timer used as a
// one-shot signal) and then take the outcome.
struct Swarm::PendingDial {
  explicit PendingDial(asio::any_io_executor ex) : done(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer done;
  std::optional<Result<std::shared_ptr<Connection>>> outcome;
};

// A DialDirect in flight: its attempts report here; `done` (a timer used as a one-shot
// signal) fires when a direct connection is up or every attempt has failed.
struct Swarm::DirectDial {
  DirectDial(asio::any_io_executor ex, PeerId p, bool init)
      : done(ex, asio::steady_timer::time_point::max()),
        ctx(Context::WithCancel(Context::Background())),
        peer(std::move(p)),
        initiator(init) {}
  asio::steady_timer done;
  Context ctx;  // cancelled when the call returns: abandons the attempts still running
  PeerId peer;
  bool initiator;
  std::vector<Multiaddr> targets;
  size_t pending = 0;
  bool raw_failed = false;  // an attempt failed before the handshake
  std::shared_ptr<Connection> conn;
  std::string errors;
  Error last;
};

Swarm::Swarm(asio::any_io_executor ex, PeerId local, std::shared_ptr<Upgrader> upgrader,
             std::vector<std::shared_ptr<Transport>> transports, Peerstore& peers,
             std::shared_ptr<ResourceManager> resources, SwarmConfig cfg)
    : ex_(ex),
      local_(std::move(local)),
      upgrader_(std::move(upgrader)),
      transports_(std::move(transports)),
      peers_(peers),
      resources_(std::move(resources)),
      cfg_(cfg) {}

std::shared_ptr<Transport> Swarm::transportFor(const Multiaddr& addr) const {
  for (auto& t : transports_) {
    if (t->CanDial(addr)) return t;
  }
  return nullptr;
}

Result<void> Swarm::Listen(const Multiaddr& addr) {
  auto t = transportFor(addr);
  if (!t) return Error("no transport for " + addr.ToString(), ErrorKind::kNotSupported);
  QOV_TRY(auto listener, t->Listen(addr));
  std::shared_ptr<Listener> l = std::move(listener);
  listeners_.push_back(l);
  asio::co_spawn(ex_, acceptLoop(l), asio::detached);
  return Ok();
}

std::vector<Multiaddr> Swarm::ListenAddrs() const {
  std::vector<Multiaddr> out;
  for (auto& l : listeners_) out.push_back(l->Addr());
  return out;
}

namespace {

// The remote IP of an address, as the per-address limit counts it.
ResourceManager::AddrKey AddrKeyOf(const Multiaddr& addr) {
  for (uint64_t code : {uint64_t(4), uint64_t(41)}) {  // ip4, ip6
    if (auto c = addr.First(code)) return ToString(c->value);
  }
  return addr.ToString();
}

}  // namespace

asio::awaitable<void> Swarm::acceptLoop(std::shared_ptr<Listener> listener) {
  auto self = shared_from_this();
  AcceptBackoff backoff;
  asio::steady_timer pause(ex_);
  while (!closed_) {
    auto raw = co_await listener->Accept();
    if (!raw) {
      if (closed_ || raw.error().Is(ErrorKind::kClosed)) break;
      auto step = backoff.Failed(raw.error().message(), AcceptBackoff::Clock::now());
      if (step.log) Log("⚠️ accept on {}: {}", listener->Addr().ToString(), *step.log);
      pause.expires_after(step.wait);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    if (auto missed = backoff.Succeeded()) {
      Log("⚠️ accept on {}: {}", listener->Addr().ToString(), *missed);
    }
    // Over a limit: closed before a byte is read, so a flood costs a descriptor for a moment.
    auto key = AddrKeyOf(raw.value()->RemoteAddr());
    if (auto admitted = resources_->AdmitInbound(key); !admitted) {
      LogLimited("🔗 inbound connection from {} refused: {}", raw.value()->RemoteAddr().ToString(),
                 admitted.error().message());
      raw.value()->Close();
      continue;
    }
    asio::co_spawn(ex_, handleInbound(std::move(raw).value(), std::move(key)), asio::detached);
  }
}

asio::awaitable<void> Swarm::handleInbound(std::shared_ptr<RawConn> raw,
                                           ResourceManager::AddrKey addr) {
  auto self = shared_from_this();
  auto remote = raw->RemoteAddr();
  handshaking_[remote]++;
  // A connection from an address we are hole punching is that punch's connection: the peer's
  // SYN reached our listener before ours left. It takes the role the punch gave us.
  bool initiator = false;
  std::optional<PeerId> expected;
  if (auto d = directDialTo(remote)) {
    initiator = d->initiator;
    expected = d->peer;
  }
  auto up = co_await upgrader_->Upgrade(raw, initiator, expected);
  if (--handshaking_[remote] <= 0) handshaking_.erase(remote);
  wakeDirect();
  resources_->EndHandshake();
  if (!up) {
    resources_->ReleaseInbound(addr);
    // The listener goes on serving everyone else; a flood of these is summed up, not logged
    // line by line.
    LogLimited("🔗 inbound connection from {} failed: {}", remote.ToString(), up.error().message());
    co_return;
  }
  if (auto named = raw->NamedPeer(); named && *named != up.value().secure->RemotePeer()) {
    resources_->ReleaseInbound(addr);
    up.value().muxed->Close();
    LogLimited("🔗 inbound connection from {} refused: it was announced as {} but is {}",
               remote.ToString(), named->ToBase58(), up.value().secure->RemotePeer().ToBase58());
    co_return;
  }
  if (closed_) {
    resources_->ReleaseInbound(addr);
    up.value().muxed->Close();
    co_return;
  }
  (void)addConn(std::move(up).value(), false, std::move(addr), raw->Limited());
}

Result<std::shared_ptr<Connection>> Swarm::addConn(Upgraded up, bool outbound,
                                                   std::optional<ResourceManager::AddrKey> addr,
                                                   bool limited) {
  const PeerId& peer = up.secure->RemotePeer();
  if (auto r = resources_->OpenConnection(peer, !outbound); !r) {
    if (addr) resources_->ReleaseInbound(*addr);
    up.muxed->Close();
    return r.error();
  }
  auto conn = std::make_shared<Connection>(next_conn_id_++, up.secure, up.muxed, outbound,
                                           up.security_id, up.muxer_id);
  if (limited) conn->MarkLimited();
  if (addr) inbound_addrs_.emplace(conn.get(), std::move(*addr));
  auto& list = conns_[peer];
  bool first = list.empty();
  list.push_back(conn);
  // Addresses of a live connection stay known while it lasts.
  peers_.AddAddrs(peer, {conn->Info().remote_addr}, Peerstore::kConnectedAddrTTL);
  peers_.SetPublicKey(peer, conn->RemotePublicKey());
  asio::co_spawn(ex_, streamLoop(conn), asio::detached);
  if (first) {
    for (auto& h : on_connected_) h(conn);
  }
  notifyDirect(conn);
  return conn;
}

asio::awaitable<void> Swarm::streamLoop(std::shared_ptr<Connection> conn) {
  auto self = shared_from_this();
  for (;;) {
    auto s = co_await conn->AcceptStream();
    if (!s) break;
    if (inbound_stream_) inbound_stream_(conn, std::move(s).value());
    else s.value()->Reset();
  }
  removeConn(conn);
}

void Swarm::removeConn(const std::shared_ptr<Connection>& conn) {
  conn->Close();
  auto it = conns_.find(conn->RemotePeer());
  if (it == conns_.end()) return;
  auto& list = it->second;
  auto pos = std::find(list.begin(), list.end(), conn);
  if (pos == list.end()) return;
  list.erase(pos);
  resources_->CloseConnection(conn->RemotePeer(), !conn->Info().outbound);
  if (auto a = inbound_addrs_.find(conn.get()); a != inbound_addrs_.end()) {
    resources_->ReleaseInbound(a->second);
    inbound_addrs_.erase(a);
  }
  closed_since_trim_++;
  scheduleHeapTrim();
  if (list.empty()) {
    PeerId peer = conn->RemotePeer();
    conns_.erase(it);
    peers_.UpdateAddrs(peer, Peerstore::kConnectedAddrTTL, Peerstore::kRecentlyConnectedAddrTTL);
    for (auto& h : on_disconnected_) h(peer);
    // A peer we know no address of (one that dialled in and listed none) cannot be reached
    // again: what we learned about it goes with its last connection, so that connections from
    // thousands of fresh identities leave nothing behind once they close.
    if (!BestConn(peer) && peers_.Addrs(peer).empty()) peers_.RemovePeer(peer);
  }
}

std::shared_ptr<Connection> Swarm::BestConn(const PeerId& p) const {
  auto it = conns_.find(p);
  if (it == conns_.end()) return nullptr;
  // The newest live connection: an older one may be on its way out. A direct connection
  // goes before a relayed one, which runs under the relay's limits.
  std::shared_ptr<Connection> limited;
  for (auto c = it->second.rbegin(); c != it->second.rend(); ++c) {
    if ((*c)->IsClosed()) continue;
    if (!(*c)->IsLimited()) return *c;
    if (!limited) limited = *c;
  }
  return limited;
}

std::vector<std::shared_ptr<Connection>> Swarm::ConnsToPeer(const PeerId& p) const {
  auto it = conns_.find(p);
  return it == conns_.end() ? std::vector<std::shared_ptr<Connection>>{} : it->second;
}

std::vector<std::shared_ptr<Connection>> Swarm::AllConns() const {
  std::vector<std::shared_ptr<Connection>> out;
  for (auto& [p, list] : conns_) out.insert(out.end(), list.begin(), list.end());
  return out;
}

std::vector<PeerId> Swarm::Peers() const {
  std::vector<PeerId> out;
  for (auto& [p, list] : conns_) out.push_back(p);
  return out;
}

size_t Swarm::NumConns() const {
  size_t n = 0;
  for (auto& [p, list] : conns_) n += list.size();
  return n;
}

Task<std::shared_ptr<Connection>> Swarm::DialPeer(Context ctx, PeerId p, bool direct_only) {
  auto self = shared_from_this();
  auto usable = [direct_only](const std::shared_ptr<Connection>& c) {
    return c && (!direct_only || !c->IsLimited());
  };
  if (auto c = BestConn(p); usable(c)) co_return c;
  if (p == local_) co_return Error("dial to self attempted", ErrorKind::kInvalidArgument);
  if (closed_) co_return Error("swarm closed", ErrorKind::kClosed);
  if (auto it = pending_.find(p); it != pending_.end()) {
    auto pending = it->second;
    auto wait = [](std::shared_ptr<PendingDial> pd) -> Task<bool> {
      if (!pd->outcome) co_await pd->done.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return true;
    };
    QOV_CO_TRY(co_await RunWithContext<bool>(ctx, wait(pending)));
    if (auto c = BestConn(p); usable(c)) co_return c;
    if (pending->outcome && !*pending->outcome) co_return pending->outcome->error();
  }
  auto pending = std::make_shared<PendingDial>(ex_);
  pending_[p] = pending;
  auto r = co_await dial(ctx, p, direct_only);
  pending->outcome = r;
  pending->done.cancel();
  if (auto it = pending_.find(p); it != pending_.end() && it->second == pending) pending_.erase(it);
  co_return r;
}

Task<std::shared_ptr<Connection>> Swarm::dial(Context ctx, PeerId p, bool direct_only) {
  std::vector<Multiaddr> addrs;
  auto own = ListenAddrs();
  for (auto& a : peers_.Addrs(p)) {
    if (direct_only && a.First(multiaddr_code::kP2pCircuit)) continue;
    if (transportFor(a) && std::find(own.begin(), own.end(), a) == own.end()) addrs.push_back(a);
  }
  if (addrs.empty()) {
    co_return Error(fmt::format("failed to dial {}: no addresses", p.ToBase58()),
                    ErrorKind::kNotFound);
  }
  std::string errors;
  Error last;
  for (auto& addr : addrs) {
    if (ctx.Done()) co_return ctx.Err();
    Context attempt = Context::WithTimeout(ctx, cfg_.dial_timeout);
    auto t = transportFor(addr);
    // A relay address names the relay; the circuit's far end is the peer we dial.
    Multiaddr target = addr;
    if (addr.First(multiaddr_code::kP2pCircuit) && !addr.TrailingPeerId()) {
      if (auto peer = Multiaddr::FromString("/p2p/" + p.ToBase58())) target = addr.Encapsulate(peer.value());
    }
    // A direct dial to a peer we reach through a relay leaves the listening port alone: a hole
    // punch to the same addresses may need that port pair at this very moment.
    Result<std::shared_ptr<RawConn>> raw = Error("");
    if (direct_only) {
      raw =
          co_await RunWithContext<std::shared_ptr<RawConn>>(attempt, t->DialFromFreshPort(target));
    } else {
      raw = co_await RunWithContext<std::shared_ptr<RawConn>>(attempt, t->Dial(target));
    }
    Result<Upgraded> up = Error("");
    if (raw) {
      up = co_await RunWithContext<Upgraded>(ctx, upgrader_->Upgrade(raw.value(), true, p));
      if (!up) raw.value()->Close();
    } else {
      up = raw.error();
    }
    if (up) {
      if (closed_) {
        up.value().muxed->Close();
        co_return Error("swarm closed", ErrorKind::kClosed);
      }
      co_return addConn(std::move(up).value(), true, std::nullopt, raw.value()->Limited());
    }
    last = up.error();
    if (!errors.empty()) errors += "; ";
    errors += addr.ToString() + ": " + up.error().message();
    // A peer that proved to be someone else will not become the right one on another address.
    if (up.error().Is(ErrorKind::kPeerIDMismatch)) break;
  }
  co_return Error::WithCause(
      fmt::format("failed to dial {}: all dials failed: {}", p.ToBase58(), errors), last);
}


Task<std::shared_ptr<Connection>> Swarm::DialDirect(Context ctx, PeerId p,
                                                    std::vector<Multiaddr> addrs, bool initiator) {
  auto self = shared_from_this();
  if (p == local_) co_return Error("dial to self attempted", ErrorKind::kInvalidArgument);
  if (closed_) co_return Error("swarm closed", ErrorKind::kClosed);
  std::vector<Multiaddr> usable;
  for (auto& a : addrs) {
    if (transportFor(a) && std::find(usable.begin(), usable.end(), a) == usable.end()) {
      usable.push_back(a);
    }
  }
  if (usable.empty()) {
    co_return Error(fmt::format("failed to dial {} directly: no addresses", p.ToBase58()),
                    ErrorKind::kNotFound);
  }
  auto d = std::make_shared<DirectDial>(ex_, p, initiator);
  d->pending = usable.size();
  d->targets = usable;
  auto& waiting = direct_dials_[p];
  std::erase_if(waiting, [](const auto& w) { return w.expired(); });
  waiting.push_back(d);
  for (auto& a : usable) asio::co_spawn(ex_, directAttempt(d, a), asio::detached);
  // Our attempts may all fail because the peer's dial reached our listener first: then the
  // connection on its way up there is the one to wait for.
  // A dial that found the port pair taken failed at once, perhaps before our accept loop has
  // taken the peer's connection from the listener: a moment's grace lets it show up.
  auto wait = [](std::shared_ptr<Swarm> self, std::shared_ptr<DirectDial> d,
                 std::vector<Multiaddr> targets) -> Task<bool> {
    bool grace = true;
    while (!d->conn) {
      if (d->pending > 0 || self->handshakingFrom(targets)) {
        d->done.expires_at(asio::steady_timer::time_point::max());
      } else if (grace && d->raw_failed) {
        grace = false;
        d->done.expires_after(std::chrono::milliseconds(250));
      } else {
        break;
      }
      co_await d->done.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return true;
  };
  auto r = co_await RunWithContext<bool>(ctx, wait(self, d, usable));
  d->ctx.Cancel();
  if (auto it = direct_dials_.find(p); it != direct_dials_.end()) {
    std::erase_if(it->second, [&](const auto& w) { return w.expired() || w.lock() == d; });
    if (it->second.empty()) direct_dials_.erase(it);
  }
  if (d->conn) co_return d->conn;
  if (!r) co_return r.error();
  co_return Error::WithCause(
      fmt::format("failed to dial {} directly: all dials failed: {}", p.ToBase58(), d->errors),
      d->last);
}

asio::awaitable<void> Swarm::directAttempt(std::shared_ptr<DirectDial> d, Multiaddr addr) {
  auto self = shared_from_this();
  Context attempt = Context::WithTimeout(d->ctx, cfg_.dial_timeout);
  auto t = transportFor(addr);
  auto raw = co_await RunWithContext<std::shared_ptr<RawConn>>(attempt, t->DialFromListenPort(addr));
  Result<Upgraded> up = Error("");
  if (raw) {
    up = co_await RunWithContext<Upgraded>(d->ctx,
                                           upgrader_->Upgrade(raw.value(), d->initiator, d->peer));
    if (!up) raw.value()->Close();
  } else {
    up = raw.error();
    d->raw_failed = true;
  }
  if (up && (d->conn || closed_ || d->ctx.Done())) {
    up.value().muxed->Close();
  } else if (up) {
    // addConn hands the connection to d (and to any other DialDirect for the peer).
    auto added = addConn(std::move(up).value(), true);
    if (!added) up = added.error();
  }
  if (!up) {
    d->last = up.error();
    if (!d->errors.empty()) d->errors += "; ";
    d->errors += addr.ToString() + ": " + up.error().message();
  }
  if (--d->pending == 0) d->done.cancel();
}

void Swarm::notifyDirect(const std::shared_ptr<Connection>& conn) {
  if (conn->Info().remote_addr.First(multiaddr_code::kP2pCircuit)) return;
  auto it = direct_dials_.find(conn->RemotePeer());
  if (it == direct_dials_.end()) return;
  for (auto& w : it->second) {
    auto d = w.lock();
    if (!d || d->conn) continue;
    d->conn = conn;
    d->done.cancel();
  }
}

bool Swarm::handshakingFrom(const std::vector<Multiaddr>& addrs) const {
  for (const auto& a : addrs) {
    if (handshaking_.contains(a)) return true;
  }
  return false;
}

std::shared_ptr<Swarm::DirectDial> Swarm::directDialTo(const Multiaddr& addr) const {
  for (const auto& [peer, waiting] : direct_dials_) {
    for (const auto& w : waiting) {
      auto d = w.lock();
      if (d && std::find(d->targets.begin(), d->targets.end(), addr) != d->targets.end()) return d;
    }
  }
  return nullptr;
}

void Swarm::wakeDirect() {
  for (auto& [peer, waiting] : direct_dials_) {
    for (auto& w : waiting) {
      if (auto d = w.lock()) d->done.cancel();
    }
  }
}

void Swarm::ClosePeer(const PeerId& p) {
  for (auto& c : ConnsToPeer(p)) c->Close();
}

void Swarm::Close() {
  if (closed_) return;
  closed_ = true;
  for (auto& l : listeners_) l->Close();
  for (auto& c : AllConns()) c->Close();
}

void Swarm::scheduleHeapTrim() {
  // Normal churn frees little; after a flood of connections is trimmed or goes away, the heap
  // it grew stays mapped unless handed back.
  constexpr uint64_t kBurst = 32;
  if (trim_scheduled_ || closed_since_trim_ < kBurst) return;
  trim_scheduled_ = true;
  auto timer = std::make_shared<asio::steady_timer>(ex_, std::chrono::seconds(1));
  timer->async_wait([self = weak_from_this(), timer](boost::system::error_code) {
    auto s = self.lock();
    if (!s) return;
    s->trim_scheduled_ = false;
    s->closed_since_trim_ = 0;
    ::malloc_trim(0);
  });
}

}  // namespace qov::libp2p::network
