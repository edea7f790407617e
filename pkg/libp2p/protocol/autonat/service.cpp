/*
 * Learns whether our public TCP addresses can be reached by asking connected peers to dial them,
 * and answers the same request for others. As a client, host events, a ticker and finished
 * requests lead to Check(), which spawns an ask() per chosen server. While exchange() waits for
 * the answer, the dial-back arrives on a separate stream in answerDialBack(), which finds the
 * request through pending_ by its nonce. As a server, serve() limits concurrency around
 * handleRequest(). The shared maps and counters have no lock, so everything must run on the host's
 * executor; closed_ and ctx_ end the tasks.
 */
#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/libp2p/host/basic_host.h"
#include "pkg/libp2p/protocol/autonat/autonat.h"
#include "pkg/libp2p/protocol/autonat/codec.h"
#include "pkg/util/gofmt.h"
#include "pkg/util/log.h"
#include "pkg/util/spawn.h"

namespace qov::libp2p::autonat {

namespace {

using Weak = std::weak_ptr<Service>;

uint64_t randomNonce() {
  uint64_t n;
  randombytes_buf(&n, sizeof n);
  return n;
}

// Draws from lo to hi, both included. randombytes_uniform excludes its bound, hence the + 1: for
// 30000 and 100000 the span is 70000 and the draw runs from 0 to 70000. The cap on the span keeps
// span + 1 within 32 bits, and an empty or reversed range gives lo.
uint64_t pickBetween(uint64_t lo, uint64_t hi) {
  if (hi <= lo) return lo;
  uint64_t span = std::min<uint64_t>(hi - lo, 0xffffffffu - 1);
  return lo + randombytes_uniform(static_cast<uint32_t>(span + 1));
}

std::string peerName(const PeerId& p) { return ShortPeerID(p.ToBase58()); }

}  // namespace

std::shared_ptr<Service> Service::New(Host& host, Config cfg) {
  auto s = std::make_shared<Service>(Private{}, host, std::move(cfg));
  s->start();
  return s;
}

std::shared_ptr<Service> Service::New(host::BasicHost& host, Config cfg) {
  // Must be filled in before the service is built, because the constructor turns the server side
  // off when dial_back is empty.
  if (!cfg.dial_back) cfg.dial_back = NewFreshConnDialBack(host.Executor(), host.PrivateKey());
  return New(static_cast<Host&>(host), std::move(cfg));
}

// tracker_ and limiter_ read cfg_ because cfg has been moved from by then, so cfg_ has to stay
// declared ahead of them.
Service::Service(Private, Host& host, Config cfg)
    : host_(host),
      cfg_(std::move(cfg)),
      ctx_(Context::WithCancel(Context::Background())),
      tracker_(cfg_.tracker),
      limiter_(cfg_.server_config.max_dials, cfg_.server_config.max_dials_per_peer,
               cfg_.server_config.window) {
  cfg_.server_config.policy = cfg_.policy;
  if (!cfg_.dial_back) cfg_.server = false;
}

Service::~Service() { ctx_.Cancel(); }

// Kept out of the constructor because weak_from_this() gives an empty pointer until a shared_ptr
// owns the object. The handlers hold weak pointers, so registering them with the host does not
// keep the service alive.
void Service::start() {
  Weak weak = weak_from_this();
  if (cfg_.server) {
    // The lambda captures nothing and takes the weak pointer as a parameter: a coroutine copies
    // its parameters into its frame but not its captures, which would be gone with the closure.
    auto serve = [](Weak w, std::shared_ptr<Stream> s) -> asio::awaitable<void> {
      auto self = w.lock();
      if (!self || self->closed_) co_return;
      co_await self->serve(std::move(s));
    };
    host_.SetStreamHandler(std::string(kDialRequestProtocol),
                           [weak, serve](std::shared_ptr<Stream> s) { return serve(weak, s); });
  }
  if (!cfg_.client) return;
  auto dial_back = [](Weak w, std::shared_ptr<Stream> s) -> asio::awaitable<void> {
    auto self = w.lock();
    if (!self || self->closed_) co_return;
    auto r = co_await self->answerDialBack(s);
    if (!r) s->Reset();
  };
  host_.SetStreamHandler(
      std::string(kDialBackProtocol),
      [weak, dial_back](std::shared_ptr<Stream> s) { return dial_back(weak, s); });
  host_.Subscribe([weak](const HostEvent& ev) {
    if (auto self = weak.lock()) self->onEvent(ev);
  });
  spawn(ticker());
}

void Service::Close() {
  if (closed_) return;
  // Set before the cancel, so that a task woken by it already sees closed_ and stops.
  closed_ = true;
  ctx_.Cancel();
  if (cfg_.server) host_.RemoveStreamHandler(std::string(kDialRequestProtocol));
  if (cfg_.client) host_.RemoveStreamHandler(std::string(kDialBackProtocol));
}

// Hands over a shared_ptr along with the task, since the tasks are member coroutines that use this
// across suspensions.
void Service::spawn(asio::awaitable<void> task) {
  SpawnTask(host_.Executor(), std::move(task), shared_from_this(), "autonat");
}

void Service::onEvent(const HostEvent& ev) {
  if (closed_) return;
  switch (ev.kind) {
    case HostEvent::kIdentified:         // perhaps a new server
    case HostEvent::kLocalAddrsUpdated:  // new addresses to test
    case HostEvent::kProtocolsUpdated:
      // A change to our own protocol list is skipped: servers() leaves out our own ID, so it
      // cannot bring a new server.
      if (ev.kind != HostEvent::kProtocolsUpdated || ev.peer != host_.ID()) Check();
      break;
    default:
      break;
  }
}

std::vector<PeerId> Service::servers() const {
  std::vector<PeerId> out;
  std::vector<std::string> want = {std::string(kDialRequestProtocol)};
  for (const PeerId& p : host_.ConnectedPeers()) {
    if (p == host_.ID()) continue;
    if (!host_.Peers().SupportsProtocols(p, want).empty()) out.push_back(p);
  }
  return out;
}

// Refreshes the candidates, then starts at most one request per server until max_inflight are
// running. Servers left over get their turn in a later call, which ask() makes as soon as a
// request ends.
void Service::Check() {
  if (closed_ || !cfg_.client) return;
  auto now = Clock::now();
  std::vector<Multiaddr> own = cfg_.candidates ? cfg_.candidates() : host_.Addrs();
  std::vector<Multiaddr> public_addrs;
  for (const auto& a : own) {
    if (!cfg_.policy.IsPublicTcp(a)) continue;
    // Tested as bare addresses: the server learns our ID from the connection.
    public_addrs.push_back(a.TrailingPeerId() ? a.DecapsulateCode(multiaddr_code::kP2p) : a);
  }
  tracker_.SetCandidates(public_addrs);
  auto available = servers();
  if (!available.empty()) seen_servers_ = true;
  tracker_.SettleExhausted(available, now);
  for (const PeerId& server : available) {
    if (static_cast<int>(busy_.size()) >= cfg_.max_inflight) break;
    if (busy_.contains(server)) continue;
    auto addr = tracker_.NextFor(server, now);
    if (!addr) continue;
    // Marked before the task is spawned, so that another Check() cannot pick the same server while
    // this request runs.
    busy_.insert(server);
    spawn(ask(server, *addr));
  }
  updateReachability();
}

void Service::updateReachability() {
  Reachability r = tracker_.Current(seen_servers_);
  if (r == reach_) return;
  // Stored before the event goes out, so that a subscriber that leads back here finds no further
  // change and no second event is sent.
  reach_ = r;
  host_.Emit(HostEvent{HostEvent::kReachabilityChanged, host_.ID()});
}

asio::awaitable<void> Service::ticker() {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(host_.Executor());
  while (!closed_) {
    timer.expires_after(cfg_.check_interval);
    // Whichever finishes first ends the wait, so Close() wakes the loop without waiting out the
    // interval. as_tuple turns a cancelled timer into a value instead of an exception.
    co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx_.Wait());
    if (closed_) break;
    Check();
  }
}

asio::awaitable<void> Service::ask(PeerId server, Multiaddr addr) {
  auto req = std::make_shared<ClientRequest>(addr, randomNonce(), cfg_.max_dial_data);
  // Registered before the request is sent, because the dial-back can arrive while exchange() is
  // still waiting. Once erased below, a late dial-back is refused as having an unknown nonce.
  pending_[req->nonce()] = req;
  Context c = Context::WithTimeout(ctx_, cfg_.request_timeout);
  auto r = co_await RunWithContext(c, exchange(c, server, req));
  pending_.erase(req->nonce());
  busy_.erase(server);
  if (closed_) co_return;
  // A server that failed us counts as asked, so that it is not asked again at once.
  Outcome o = r ? r.value().outcome : Outcome::kInconclusive;
  tracker_.Record(addr, server, o, Clock::now());
  ++answers_;
  // Uses the slot just freed; busy_ and the tracker must be up to date by now, or this server
  // would be skipped or given the same address again.
  Check();
}

Task<ClientRequest::Answer> Service::exchange(Context c, PeerId server,
                                              std::shared_ptr<ClientRequest> req) {
  auto self = shared_from_this();
  std::vector<std::string> protocols{std::string(kDialRequestProtocol)};
  QOV_CO_TRY(auto s, co_await host_.NewStream(c, server, std::move(protocols)));
  auto fail = [&](Error e) {
    s->Reset();
    return wrap("autonat request", std::move(e));
  };
  if (auto w = co_await s->Write(Frame(req->Request())); !w) co_return fail(w.error());
  FrameReader reader(*s, kMaxMessageSize);
  // The server may ask for dial data before it answers, so messages are read until one yields an
  // Answer. Each failure on the way resets the stream through fail().
  for (;;) {
    auto m = co_await reader.NextAs<pb::Message>();
    if (!m) co_return fail(m.error());
    auto step = req->OnMessage(m.value());
    if (!step) {
      LogLimited("autonat: bad answer from {}: {}", peerName(server), step.error().message());
      co_return fail(step.error());
    }
    if (auto* data = std::get_if<ClientRequest::SendData>(&step.value())) {
      pb::Message chunk;
      chunk.mutable_dialdataresponse()->mutable_data()->assign(kDialDataChunk, '\0');
      Bytes full = Frame(chunk);
      // Sends whole chunks, rounding up: a request for two and a half chunks gets three. The frame
      // is built once and reused for each write.
      for (uint64_t sent = 0; sent < data->bytes; sent += kDialDataChunk) {
        if (auto w = co_await s->Write(full); !w) co_return fail(w.error());
      }
      continue;
    }
    s->Close();
    co_return std::get<ClientRequest::Answer>(std::move(step).value());
  }
}

Task<void> Service::answerDialBack(std::shared_ptr<Stream> s) {
  Context c = Context::WithTimeout(ctx_, cfg_.request_timeout);
  FrameReader reader(*s, kMaxDialBackMessageSize);
  QOV_CO_TRY(auto msg, co_await RunWithContext(c, reader.NextAs<pb::DialBack>()));
  // There must be no co_await between this lookup and NonceSeen(): ask() could erase the entry
  // during a suspension and leave the iterator dangling.
  auto it = pending_.find(msg.nonce());
  const ConnInfo& conn = s->Conn();
  if (it == pending_.end()) {
    LogLimited("autonat: dial-back from {} with a nonce we did not send",
               peerName(conn.remote_peer));
    co_return Error("unknown dial-back nonce", ErrorKind::kProtocol);
  }
  // Only a connection the server opened to us, straight over TCP (not through a relay),
  // shows that the server could dial us.
  if (conn.outbound) co_return Error("dial-back over a connection we opened", ErrorKind::kProtocol);
  if (conn.local_addr.First(multiaddr_code::kP2pCircuit) ||
      !conn.local_addr.First(multiaddr_code::kTcp)) {
    co_return Error("dial-back over another transport", ErrorKind::kProtocol);
  }
  // Noted before the reply is written, so the proof of reachability stands even if the reply
  // fails.
  it->second->NonceSeen();
  pb::DialBackResponse resp;
  resp.set_status(pb::DialBackResponse::OK);
  QOV_CO_TRY(co_await RunWithContext(c, s->WriteAndClose(Frame(resp))));
  co_return Ok();
}

asio::awaitable<void> Service::serve(std::shared_ptr<Stream> s) {
  auto self = shared_from_this();
  const ServerConfig& sc = cfg_.server_config;
  PeerId peer = s->Conn().remote_peer;
  int& mine = serving_per_peer_[peer];
  if (serving_ >= sc.max_concurrent || mine >= sc.max_concurrent_per_peer) {
    // The lookup above created an entry with count 0 if the peer had none; it is removed so that
    // refused peers do not pile up in the map.
    if (mine == 0) serving_per_peer_.erase(peer);
    LogLimited("autonat: refused dial request from {}: too many requests at once", peerName(peer));
    s->Reset();
    co_return;
  }
  ++serving_;
  ++mine;
  Context c = Context::WithTimeout(ctx_, sc.timeout);
  auto r = co_await RunWithContext(c, handleRequest(c, s));
  if (!r) {
    s->Reset();
    if (is(r.error(), ErrorKind::kProtocol) || is(r.error(), ErrorKind::kLimit)) {
      LogLimited("autonat: refused dial request from {}: {}", peerName(peer),
                 LogSafe(r.error().message()));
    }
  }
  --serving_;
  // Looked up again instead of using mine, which would dangle if the entry had been erased during
  // the await. The entry goes when its count reaches 0.
  if (auto it = serving_per_peer_.find(peer); it != serving_per_peer_.end() && --it->second <= 0) {
    serving_per_peer_.erase(it);
  }
}

Task<void> Service::handleRequest(Context c, std::shared_ptr<Stream> s) {
  const PeerId peer = s->Conn().remote_peer;
  FrameReader reader(*s, kMaxMessageSize);
  QOV_CO_TRY(auto first, co_await reader.NextAs<pb::Message>());
  QOV_CO_TRY(auto decision, Decide(first, peer, s->Conn().remote_addr, cfg_.server_config, limiter_,
                                   Clock::now(), pickBetween));
  if (auto* refusal = std::get_if<Refusal>(&decision)) {
    LogLimited("autonat: refused dial request from {}: {}", peerName(peer), refusal->reason);
    QOV_CO_TRY(
        co_await s->WriteAndClose(Frame(DialResponseMessage(refusal->status, 0, pb::UNUSED))));
    // A refusal is a complete, answered exchange, so it returns Ok; an error would make serve()
    // reset the stream.
    co_return Ok();
  }
  DialPlan plan = std::get<DialPlan>(std::move(decision));
  if (plan.dial_data > 0) {
    QOV_CO_TRY(co_await s->Write(Frame(DialDataRequestMessage(plan.idx, plan.dial_data))));
    DialDataCounter counter(plan.dial_data);
    // The dial waits until the counter has seen the requested amount; a message that Feed()
    // rejects ends the request without a dial.
    for (;;) {
      QOV_CO_TRY(auto m, co_await reader.NextAs<pb::Message>());
      QOV_CO_TRY(bool enough, counter.Feed(m));
      if (enough) break;
    }
  }
  pb::DialStatus status = co_await cfg_.dial_back(c, peer, plan.addr, plan.nonce);
  // OK here means that the request was carried out. Whether the dial itself worked is told by
  // status, so a failed dial is also reported this way.
  QOV_CO_TRY(co_await s->WriteAndClose(
      Frame(DialResponseMessage(pb::DialResponse::OK, plan.idx, status))));
  co_return Ok();
}

}  // namespace qov::libp2p::autonat
