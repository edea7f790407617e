// The DHT's life: construction, modes, the routing table's upkeep from host events, bootstrap
// and refresh. The operations are in ops.cpp.
#include "pkg/libp2p/kad/dht.h"

#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/libp2p/kad/lookup.h"
#include "pkg/util/log.h"
#include "pkg/util/spawn.h"

namespace qov::libp2p::kad {

namespace {

using Weak = std::weak_ptr<DHT>;

}  // namespace

Result<std::shared_ptr<DHT>> DHT::New(Host& host, Config config) {
  if (config.protocol.empty()) return Error("dht: empty protocol", ErrorKind::kInvalidArgument);
  if (config.k == 0 || config.alpha == 0) {
    return Error("dht: k and alpha must be positive", ErrorKind::kInvalidArgument);
  }
  if (!config.validator) config.validator = NewStandardValidator();
  auto d = std::make_shared<DHT>(Private{}, host, std::move(config));
  d->start();
  return d;
}

DHT::DHT(Private, Host& host, Config config)
    : host_(host),
      config_(std::move(config)),
      ctx_(Context::WithCancel(Context::Background())),
      table_(host.ID(), config_.k),
      store_(config_.store) {
  Handler::Deps deps;
  deps.self = host.ID();
  deps.self_addrs = [&host] { return host.Addrs(); };
  deps.peers = &host.Peers();
  deps.table = &table_;
  deps.store = &store_;
  deps.validator = config_.validator.get();
  deps.filter = config_.filter;
  deps.k = config_.k;
  handler_ = std::make_unique<Handler>(std::move(deps));
}

DHT::~DHT() { ctx_.Cancel(); }

void DHT::start() {
  Weak weak = weak_from_this();
  host_.Subscribe([weak](const HostEvent& ev) {
    if (auto self = weak.lock()) self->onEvent(ev);
  });
  updateMode();
  // Peers the host already knows (connected before we started) join now.
  for (const auto& p : host_.ConnectedPeers()) consider(p, false);
}

void DHT::Close() {
  if (closed_) return;
  closed_ = true;
  ctx_.Cancel();
  setServer(false);
}

void DHT::updateMode() {
  switch (config_.mode) {
    case Mode::kClient:
      setServer(false);
      break;
    case Mode::kServer:
      setServer(true);
      break;
    case Mode::kAuto:
      setServer(config_.filter.AcceptsAny(host_.Addrs()));
      break;
    case Mode::kAutoServer:
      // Starts as a server; later address changes decide as in automatic mode.
      if (!server_ && table_.Size() == 0 && !refreshing_) {
        setServer(true);
      } else {
        setServer(config_.filter.AcceptsAny(host_.Addrs()));
      }
      break;
  }
}

void DHT::setServer(bool on) {
  if (closed_) on = false;
  if (on == server_) return;
  server_ = on;
  if (!on) {
    host_.RemoveStreamHandler(config_.protocol);
    return;
  }
  // The handler starts a coroutine that takes its inputs by value, so it does not depend on
  // the std::function object the host keeps.
  auto serve = [](Weak w, std::shared_ptr<Stream> s) -> asio::awaitable<void> {
    auto self = w.lock();
    if (!self || self->closed_ || !self->server_) {
      s->Reset();
      co_return;
    }
    PeerId from = s->Conn().remote_peer;
    // A peer that asks us and speaks the protocol (as identify told us) is a server too.
    self->consider(from, false);
    auto r = co_await RunWithContext(
        self->ctx_,
        ServeStream(*s, from, *self->handler_, self->config_.limits, self->config_.request_idle));
    if (!r) s->Reset();
  };
  Weak weak = weak_from_this();
  host_.SetStreamHandler(config_.protocol,
                         [weak, serve](std::shared_ptr<Stream> s) { return serve(weak, s); });
}

void DHT::consider(const PeerId& p, bool useful) {
  if (closed_ || p == host_.ID()) return;
  if (!useful) {
    auto speaks = host_.Peers().SupportsProtocols(p, {config_.protocol});
    if (speaks.empty()) return;
  }
  if (!config_.filter.AcceptsAny(host_.Peers().Addrs(p))) return;
  table_.Add(p, RoutingTable::Clock::now(), useful);
}

void DHT::onEvent(const HostEvent& ev) {
  if (closed_) return;
  switch (ev.kind) {
    case HostEvent::kIdentified:
    case HostEvent::kProtocolsUpdated:
      if (ev.peer == host_.ID()) break;
      if (host_.Peers().SupportsProtocols(ev.peer, {config_.protocol}).empty()) {
        table_.Remove(ev.peer);
      } else {
        consider(ev.peer, false);
      }
      break;
    case HostEvent::kLocalAddrsUpdated:
      updateMode();
      break;
    case HostEvent::kConnected:
      // Known already from an earlier identify (a reconnection).
      consider(ev.peer, false);
      break;
    case HostEvent::kDisconnected:
    case HostEvent::kReachabilityChanged:
      break;
  }
}

void DHT::spawn(asio::awaitable<void> task) {
  SpawnTask(host_.Executor(), std::move(task), shared_from_this(), "dht");
}

Task<void> DHT::connectBootstrap(Context ctx, PeerAddrInfo info, std::shared_ptr<size_t> reached) {
  Context c = Context::WithTimeout(ctx, config_.connect_timeout);
  auto r = co_await host_.Connect(c, info);
  if (r) {
    ++*reached;
    // Asked in the first lookup even before identify has told us what it speaks.
    consider(info.id, true);
  }
  co_return r;
}

Task<void> DHT::Bootstrap(Context ctx) {
  if (closed_) co_return Error("dht closed", ErrorKind::kClosed);
  auto self = shared_from_this();
  auto reached = std::make_shared<size_t>(0);
  std::vector<asio::awaitable<void>> dials;
  for (const auto& info : config_.bootstrap_peers) {
    if (info.id == host_.ID()) continue;
    PeerAddrInfo usable{info.id, config_.filter.Filter(info.addrs)};
    if (usable.addrs.empty()) continue;
    auto dial = [](std::shared_ptr<DHT> self, Context ctx, PeerAddrInfo info,
                   std::shared_ptr<size_t> reached) -> asio::awaitable<void> {
      (void)co_await self->connectBootstrap(ctx, std::move(info), reached);
    };
    dials.push_back(dial(self, ctx, std::move(usable), reached));
  }
  co_await WaitAll(host_.Executor(), std::move(dials));
  if (ctx.Done()) co_return ctx.Err();
  co_await refreshOnce();
  if (!refreshing_) {
    refreshing_ = true;
    spawn(refreshLoop());
  }
  if (table_.Size() == 0) co_return Error("no bootstrap peer reachable", ErrorKind::kNotFound);
  co_return Ok();
}

asio::awaitable<void> DHT::refreshOnce() {
  Context c = Context::WithTimeout(ctx_, config_.query_timeout);
  (void)co_await GetClosestPeers(c, host_.ID().bytes());
  // One lookup of a random key in each bucket up to the deepest filled one (at most 16), so
  // that far buckets fill too.
  int max_cpl = std::min(table_.MaxCpl(), 15);
  for (int cpl = 0; cpl <= max_cpl && !closed_; cpl++) {
    auto key = RandomPeerKeyWithCpl(table_.LocalKey(), cpl);
    if (!key) continue;
    Query q = newQuery(KeyFor(*key), 0);
    Message req{MessageType::kFindNode, *key, {}, {}, {}};
    Context qc = Context::WithTimeout(ctx_, config_.query_timeout);
    (void)co_await lookup(qc, q, std::move(req), nullptr);
  }
}

asio::awaitable<void> DHT::refreshLoop() {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(host_.Executor());
  while (!closed_) {
    timer.expires_after(config_.refresh_interval);
    auto r = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx_.Wait());
    if (r.index() == 1 || closed_) break;
    store_.Prune(std::chrono::system_clock::now());
    co_await refreshOnce();
  }
}

}  // namespace qov::libp2p::kad
