/*
 * Replaces connections that run through a relay with direct ones by hole punching. A freshly
 * identified peer that reached us through a relay makes this side the initiator, and an incoming
 * stream makes it the responder. Both paths reserve the peer in active_ and meet in run(), which
 * performs the exchange, dials, reports an Outcome and, on success, schedules the closing of the
 * relayed connections. The reservation is what keeps a peer to one attempt at a time, so each way
 * out of an attempt has to release it. Callbacks kept by the host hold weak pointers, while
 * running coroutines hold a shared one.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "pkg/libp2p/protocol/dcutr/dcutr.h"
#include "pkg/libp2p/protocol/dcutr/exchange.h"
#include "pkg/util/gofmt.h"
#include "pkg/util/log.h"
#include "pkg/util/spawn.h"

namespace qov::libp2p::dcutr {

namespace {

using Weak = std::weak_ptr<Service>;

bool IsRelayed(const Multiaddr& a) { return a.First(multiaddr_code::kP2pCircuit).has_value(); }

std::string AddrList(const std::vector<Multiaddr>& addrs) {
  std::string out;
  for (const auto& a : addrs) {
    if (!out.empty()) out += " ";
    out += a.ToString();
  }
  return out;
}

}  // namespace

std::shared_ptr<Service> Service::New(host::BasicHost& host, Config config) {
  // start() calls weak_from_this(), which yields nothing until a shared_ptr owns the object, so it
  // cannot run inside the constructor.
  auto s = std::make_shared<Service>(Private{}, host, std::move(config));
  s->start();
  return s;
}

Service::Service(Private, host::BasicHost& host, Config config)
    : host_(host), config_(std::move(config)), ctx_(Context::WithCancel(Context::Background())) {}

Service::~Service() { ctx_.Cancel(); }

void Service::start() {
  Weak weak = weak_from_this();
  // Captures nothing and takes its inputs by value, so the coroutine frame owns them; a capture
  // would live in the lambda object, which the coroutine does not keep alive.
  auto respond = [](Weak w, std::shared_ptr<Stream> s) -> asio::awaitable<void> {
    if (auto self = w.lock(); self && !self->closed_) co_await self->respond(std::move(s));
  };
  // The host serves this protocol on limited (relayed) connections too: that is what it is for.
  host_.SetStreamHandler(std::string(kProtocolID),
                         [weak, respond](std::shared_ptr<Stream> s) { return respond(weak, s); });
  host_.Subscribe([weak](const HostEvent& ev) {
    auto self = weak.lock();
    // Close() leaves this subscription in place, so the closed_ test is what silences it
    // afterwards.
    if (!self || self->closed_ || ev.kind != HostEvent::kIdentified) return;
    // The side that accepted the relayed connection starts; identify has told us whether
    // the peer speaks the protocol.
    if (!self->relayedConn(ev.peer, true)) return;
    if (self->host_.Peers().SupportsProtocols(ev.peer, {std::string(kProtocolID)}).empty()) return;
    self->HolePunch(ev.peer);
  });
}

void Service::Close() {
  if (closed_) return;
  // Set before the cancel, so that tasks woken by it already see the service as closed.
  closed_ = true;
  ctx_.Cancel();
  host_.RemoveStreamHandler(std::string(kProtocolID));
}

std::vector<Multiaddr> Service::offer() const {
  std::vector<Multiaddr> candidates;
  // Configured addresses replace the host's own entirely; the two sources are not mixed.
  if (config_.own_addrs) {
    candidates = config_.own_addrs();
  } else {
    // What peers see us at comes first: behind a NAT that is the address to punch.
    candidates = host_.ObservedAddrs();
    for (auto& a : host_.Addrs()) candidates.push_back(a);
  }
  std::vector<Multiaddr> out;
  for (auto& a : candidates) {
    if (!config_.policy.Punchable(a, host_.ID())) continue;
    // Duplicates are compared with the peer ID part stripped, so one address listed with and
    // without it yields a single entry.
    Multiaddr plain = a.DecapsulateCode(multiaddr_code::kP2p);
    if (std::find(out.begin(), out.end(), plain) != out.end()) continue;
    out.push_back(std::move(plain));
    // The first occurrence wins and the cap cuts the tail, so the order of candidates decides
    // which addresses are offered.
    if (out.size() >= kMaxAddrsPerMessage) break;
  }
  return out;
}

bool Service::hasDirect(const PeerId& p) const {
  for (auto& c : host_.Network().ConnsToPeer(p)) {
    if (!c->IsClosed() && !IsRelayed(c->Info().remote_addr)) return true;
  }
  return false;
}

std::shared_ptr<network::Connection> Service::relayedConn(const PeerId& p, bool inbound_only) const {
  for (auto& c : host_.Network().ConnsToPeer(p)) {
    if (c->IsClosed() || !IsRelayed(c->Info().remote_addr)) continue;
    if (inbound_only && c->Info().outbound) continue;
    return c;
  }
  return nullptr;
}

// True means an attempt was started, not that it worked; the result arrives through finish(). At
// the max_active limit a further peer is refused, not queued.
bool Service::HolePunch(const PeerId& p) {
  if (closed_ || active_.contains(p) || active_.size() >= config_.max_active) return false;
  if (hasDirect(p) || !relayedConn(p, false)) return false;
  // Reserved before the task is spawned, so a second call for p made before the task first runs
  // returns false.
  active_.insert(p);
  SpawnTask(host_.Executor(), initiate(p), shared_from_this(), "hole punch");
  return true;
}

asio::awaitable<void> Service::initiate(PeerId p) {
  auto self = shared_from_this();
  Context ctx = Context::WithTimeout(ctx_, config_.read_timeout);
  std::vector<std::string> protocols = {std::string(kProtocolID)};
  auto s = co_await host_.NewStream(ctx, p, protocols);
  if (!s) {
    // Normally run() releases the reservation. This exit never reaches it, and a leftover entry
    // would block every later attempt with p.
    active_.erase(p);
    Outcome out;
    out.peer = p;
    out.initiator = true;
    out.error = "open stream: " + s.error().message();
    LogLimited("🕳️ hole punch with {} failed as initiator: {}", p.ToBase58(), LogSafe(out.error));
    finish(std::move(out));
    co_return;
  }
  co_await run(s.value(), Punch::Role::kInitiator, p);
}

asio::awaitable<void> Service::respond(std::shared_ptr<Stream> s) {
  auto self = shared_from_this();
  // Copied out of the stream, because s is moved into run() while p is still needed.
  PeerId p = s->Conn().remote_peer;
  // Only a relayed connection needs upgrading; one exchange per peer at a time.
  if (!IsRelayed(s->Conn().remote_addr) || active_.contains(p) ||
      active_.size() >= config_.max_active) {
    // This also covers a peer we are already punching as initiator: its stream is reset and our
    // own attempt goes on.
    s->Reset();
    co_return;
  }
  active_.insert(p);
  co_await run(std::move(s), Punch::Role::kResponder, p);
}

asio::awaitable<void> Service::run(std::shared_ptr<Stream> s, Punch::Role role, PeerId p) {
  auto self = shared_from_this();
  const bool initiator = role == Punch::Role::kInitiator;
  auto relayed = relayedConn(p, false);
  // If the relayed connection is already gone, time is counted from here, so the reported duration
  // then covers the exchange alone.
  auto relayed_since = relayed ? relayed->Opened() : Clock::now();
  auto own = offer();
  Log("🕳️ hole punch with {} started as {} ({} address(es) of ours offered: {})", p.ToBase58(),
      initiator ? "initiator" : "responder", own.size(), AddrList(own));
  Punch punch(role, p, own, config_.policy);
  // dial writes this through a reference, which holds because run() stays suspended, with its
  // frame intact, until RunExchange() returns.
  std::shared_ptr<network::Connection> direct;
  // The exchange's initiator is the security responder: the side that dialed through the
  // relay stays the initiator of the direct connection.
  DialFn dial = [this, self, p, initiator, &direct](std::vector<Multiaddr> addrs) -> Task<void> {
    if (closed_) co_return Error("service closed", ErrorKind::kClosed);
    for (auto& c : host_.Network().ConnsToPeer(p)) {
      if (!c->IsClosed() && !IsRelayed(c->Info().remote_addr)) {
        direct = c;  // the peer's punch reached our listener already
        co_return Ok();
      }
    }
    Context ctx = Context::WithTimeout(ctx_, config_.dial_timeout);
    auto c = co_await host_.Network().DialDirect(ctx, p, std::move(addrs), !initiator);
    if (!c) co_return c.error();
    direct = c.value();
    co_return Ok();
  };
  auto r = co_await RunExchange(*s, punch, std::move(dial), {.read_timeout = config_.read_timeout});
  // Released before finish(), so a result callback may call HolePunch() for the same peer again.
  active_.erase(p);
  if (r) {
    (void)co_await s->CloseWrite();
  } else {
    s->Reset();
  }
  s->Close();
  Outcome out;
  out.peer = p;
  out.initiator = initiator;
  out.connected = r.has_value();
  out.attempts = punch.attempt();
  if (!r) out.error = r.error().message();
  if (r && direct) {
    // For example, a relayed connection opened at 10.0 s and a direct one opened at 10.85 s give
    // 850 ms.
    out.relayed_to_direct =
        std::chrono::duration_cast<std::chrono::milliseconds>(direct->Opened() - relayed_since);
    std::string rtt = initiator ? fmt::format(", relayed round trip {} ms",
                                              std::chrono::duration_cast<std::chrono::milliseconds>(punch.rtt()).count())
                                : "";
    Log("🕳️ hole punch with {} succeeded: direct connection {} -> {} ({}) {} ms after the relayed "
        "one (attempt {}{})",
        p.ToBase58(), direct->Info().local_addr.ToString(),
        LogSafe(direct->Info().remote_addr.ToString()),
        direct->Info().outbound ? "dialed" : "accepted", out.relayed_to_direct.count(),
        punch.attempt(), rtt);
    closeRelayedLater(p);
  } else {
    LogLimited("🕳️ hole punch with {} failed as {}: {}", p.ToBase58(),
               initiator ? "initiator" : "responder", LogSafe(out.error));
  }
  finish(std::move(out));
}

// Reached by attempts that held a reservation; streams that respond() turns away produce no
// Outcome.
void Service::finish(Outcome r) {
  if (on_result_) on_result_(r);
}

void Service::closeRelayedLater(PeerId p) {
  auto timer = std::make_shared<asio::steady_timer>(host_.Executor(), config_.relayed_grace);
  Weak weak = weak_from_this();
  // The handler captures the timer itself, since destroying the last owner would cancel the wait.
  // The service is held weakly, so the grace period does not prolong its life.
  timer->async_wait([weak, timer, p](boost::system::error_code ec) {
    auto self = weak.lock();
    // Checked again after the grace period: if the direct connection was lost meanwhile, the
    // relayed one may be the last link to the peer and is kept.
    if (ec || !self || self->closed_ || !self->hasDirect(p)) return;
    for (auto& c : self->host_.Network().ConnsToPeer(p)) {
      if (IsRelayed(c->Info().remote_addr)) c->Close();
    }
  });
}

}  // namespace qov::libp2p::dcutr
