/*
 * Keeps relay reservations in step with the host's reachability. A single coroutine, run(),
 * repeats step() after each tick or poke(); step() drops, renews and adds entries in held_, and
 * publish() turns them into the addresses the host advertises. Host events and setters do little
 * more than wake that loop. State is shared without locks, so calls belong on the host's executor,
 * and code that resumes after a co_await has to look at closed_ and reach_ again.
 */
#include "pkg/libp2p/relay/auto_relay.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/util/gofmt.h"
#include "pkg/util/log.h"

namespace qov::libp2p::relay {

using SteadyClock = std::chrono::steady_clock;

std::shared_ptr<AutoRelay> AutoRelay::New(std::shared_ptr<host::BasicHost> host,
                                          AutoRelayConfig cfg) {
  auto a = std::make_shared<AutoRelay>(host, std::move(cfg));
  // The subscription holds a weak pointer, so the host's handler does not keep this object alive.
  std::weak_ptr<AutoRelay> weak = a;
  host->Subscribe([weak](const HostEvent& e) {
    auto self = weak.lock();
    if (!self || self->closed_) return;
    switch (e.kind) {
      case HostEvent::kReachabilityChanged:
        if (e.peer == self->self_ && self->source_) self->SetReachability(self->source_());
        break;
      case HostEvent::kDisconnected:
        if (self->held_.contains(e.peer)) self->poke();
        break;
      case HostEvent::kIdentified:
      case HostEvent::kProtocolsUpdated:
        if (self->reach_ == Reachability::kPrivate && self->held_.size() < self->cfg_.want &&
            e.peer != self->self_) {
          self->poke();
        }
        break;
      default:
        break;
    }
  });
  asio::co_spawn(host->Executor(), a->run(), asio::detached);
  return a;
}

AutoRelay::AutoRelay(std::shared_ptr<host::BasicHost> host, AutoRelayConfig cfg)
    : host_(host),
      ex_(host->Executor()),
      self_(host->ID()),
      cfg_(std::move(cfg)),
      wake_(ex_, asio::steady_timer::time_point::max()) {}

AutoRelay::~AutoRelay() { closed_ = true; }

void AutoRelay::SetReachability(Reachability r) {
  if (r == reach_) return;
  reach_ = r;
  poke();
}

std::vector<Reservation> AutoRelay::Reservations() const {
  std::vector<Reservation> out;
  for (auto& [p, h] : held_) out.push_back(h.r);
  return out;
}

// Cancelling ends a wait in progress, and run() then goes straight to the next step. With no wait
// pending it has no effect; the change is then seen by the checks inside step() or after the next
// tick.
void AutoRelay::poke() { wake_.cancel(); }

void AutoRelay::Close() {
  if (closed_) return;
  closed_ = true;
  // Iterates over a copy because drop() erases from held_; p refers to the copy's key and so
  // outlives the erase.
  for (auto& [p, h] : std::map<PeerId, Held>(held_)) drop(p);
  // closed_ is already set, so publish() builds an empty list and withdraws whatever was
  // advertised.
  publish();
  wake_.cancel();
}

asio::awaitable<void> AutoRelay::run() {
  // The coroutine owns a reference for as long as it loops, so the object lives until Close() or
  // until step() finds the host gone.
  auto self = shared_from_this();
  while (!closed_) {
    co_await step();
    if (closed_) break;
    wake_.expires_after(cfg_.tick);
    co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void AutoRelay::drop(const PeerId& relay) {
  if (held_.erase(relay) == 0) return;
  if (auto h = host_.lock()) h->Protect(relay, false);
}

// Lists whom to ask, configured relays first and in their order. Those are not tested for the hop
// protocol and do not count towards max_candidates. The peer itself, relays already held, repeats
// and relays still in backoff are left out.
std::vector<PeerId> AutoRelay::candidates(SteadyClock::time_point now) const {
  auto h = host_.lock();
  std::vector<PeerId> out;
  auto usable = [&](const PeerId& p) {
    if (p == self_ || held_.contains(p)) return false;
    if (std::find(out.begin(), out.end(), p) != out.end()) return false;
    auto b = backoff_until_.find(p);
    return b == backoff_until_.end() || b->second <= now;
  };
  for (auto& info : cfg_.static_relays) {
    if (usable(info.id)) out.push_back(info.id);
  }
  if (!h) return out;
  size_t considered = 0;
  for (auto& p : h->ConnectedPeers()) {
    if (considered >= cfg_.max_candidates) break;
    if (!usable(p)) continue;
    auto speaks = h->Peers().SupportsProtocols(p, {std::string(kHopProtocol)});
    if (speaks.empty()) continue;
    considered++;
    out.push_back(p);
  }
  return out;
}

asio::awaitable<bool> AutoRelay::reserve(PeerId relay) {
  auto self = shared_from_this();
  auto h = host_.lock();
  if (!h) co_return false;
  for (auto& info : cfg_.static_relays) {
    if (info.id == relay && !info.addrs.empty()) {
      h->Peers().AddAddrs(relay, info.addrs, Peerstore::kTempAddrTTL);
    }
  }
  Context ctx = Context::WithTimeout(Context::Background(), cfg_.timeout);
  auto r = co_await Reserve(*h, ctx, relay, cfg_.timeout);
  // Close() may have run during the exchange; storing the reservation now would leave an entry and
  // a protected peer behind after everything was released.
  if (closed_) co_return false;
  if (!r) {
    backoff_until_[relay] = SteadyClock::now() + cfg_.backoff;
    LogLimited("🔁 relay reservation on {} failed: {}", relay.ToBase58(),
               LogSafe(r.error().message()));
    // A failed renewal also gives up the reservation held until now, so step() can look for a
    // replacement in the same round.
    drop(relay);
    co_return false;
  }
  auto now_sys = std::chrono::system_clock::now();
  auto left = r.value().expire - now_sys;
  // With 60 minutes left and renew_before at 5, renewal comes after 55 minutes; with 4 minutes
  // left, half is the smaller value and it comes after 2.
  auto before = std::min<std::chrono::system_clock::duration>(cfg_.renew_before, left / 2);
  // The expiry is wall-clock time, but renewal is scheduled on the steady clock, so later clock
  // changes do not shift it.
  Held held{r.value(), SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(left - before)};
  // Has to be read before held_ is written, or a first reservation would look like a renewal and
  // go unlogged.
  bool fresh = !held_.contains(relay);
  held_[relay] = std::move(held);
  h->Protect(relay, true);
  backoff_until_.erase(relay);
  if (fresh) {
    Log("🔁 relay reservation on {} (expires in {}s)", relay.ToBase58(),
        std::chrono::duration_cast<std::chrono::seconds>(left).count());
  }
  co_return true;
}

asio::awaitable<void> AutoRelay::step() {
  auto self = shared_from_this();
  auto h = host_.lock();
  if (!h) {
    closed_ = true;
    co_return;
  }
  auto now = SteadyClock::now();
  if (reach_ != Reachability::kPrivate) {
    if (!held_.empty()) {
      for (auto& [p, held] : std::map<PeerId, Held>(held_)) drop(p);
      Log("🔁 relay reservations released: reachability {}", ReachabilityName(reach_));
    }
    publish();
    co_return;
  }
  // Relays that went away, or whose reservation ran out, are replaced below.
  auto now_sys = std::chrono::system_clock::now();
  for (auto& [p, held] : std::map<PeerId, Held>(held_)) {
    if (h->ConnectednessTo(p) != Connectedness::kConnected || held.r.expire <= now_sys) drop(p);
  }
  for (auto& [p, held] : std::map<PeerId, Held>(held_)) {
    // Each reserve() may suspend for up to the timeout, so the state is checked again before the
    // next relay.
    if (closed_ || reach_ != Reachability::kPrivate) co_return;
    if (held.renew_at <= now) co_await reserve(p);
  }
  // Publishes before asking new relays, so addresses of lost ones are withdrawn without waiting
  // for those exchanges.
  publish();
  if (held_.size() < cfg_.want) {
    for (auto& p : candidates(now)) {
      if (closed_ || reach_ != Reachability::kPrivate || held_.size() >= cfg_.want) break;
      co_await reserve(p);
    }
  }
  if (!closed_) publish();
}

void AutoRelay::publish() {
  auto h = host_.lock();
  std::vector<Multiaddr> addrs;
  if (h && !closed_) {
    for (auto& [p, held] : held_) {
      std::vector<Multiaddr> base = held.r.addrs;
      // A reservation without addresses falls back on what the peerstore knows of the relay, minus
      // circuit addresses, which would put one relay behind another.
      if (base.empty()) {
        for (auto& a : h->Peers().Addrs(p)) {
          if (!a.First(multiaddr_code::kP2pCircuit)) base.push_back(a);
        }
      }
      for (auto& a : base) {
        auto r = RelayedAddr(a, p);
        if (std::find(addrs.begin(), addrs.end(), r) == addrs.end()) addrs.push_back(r);
        if (addrs.size() >= 4 * cfg_.want * kMaxReservationAddrs) break;
      }
    }
  }
  // An unchanged list ends here, so a quiet tick emits no event.
  if (addrs == addrs_) return;
  addrs_ = addrs;
  if (!h) return;
  h->SetRelayAddrs(addrs_);
  h->Emit(HostEvent{HostEvent::kLocalAddrsUpdated, self_});
}

}  // namespace qov::libp2p::relay
