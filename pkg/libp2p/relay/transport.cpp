// The /p2p-circuit transport and its listener; hop CONNECT to dial, the stop handler to accept.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "pkg/libp2p/relay/circuit_conn.h"
#include "pkg/libp2p/relay/codec.h"
#include "pkg/util/gofmt.h"
#include "pkg/util/log.h"

namespace qov::libp2p::relay {

// Splits the address at its first p2p-circuit component. For /ip4/A/tcp/P/p2p/R/p2p-circuit/p2p/T
// there are five components and circuit is 3: the relay ID comes from index 2, relay_addr from
// indexes 0 and 1, and the one component after the circuit is the target.
Result<CircuitAddr> ParseCircuitAddr(const Multiaddr& addr) {
  auto parts = addr.Components();
  size_t circuit = parts.size();
  for (size_t i = 0; i < parts.size(); i++) {
    if (parts[i].code == multiaddr_code::kP2pCircuit) {
      circuit = i;
      break;
    }
  }
  if (circuit == parts.size()) {
    return Error("not a relay address: " + addr.ToString(), ErrorKind::kInvalidArgument);
  }
  // circuit == 0 is tested first, because circuit - 1 would wrap around and index far outside
  // parts.
  if (circuit == 0 || parts[circuit - 1].code != multiaddr_code::kP2p) {
    return Error("relay address names no relay: " + addr.ToString(), ErrorKind::kInvalidArgument);
  }
  CircuitAddr out;
  auto relay = PeerId::FromBytes(parts[circuit - 1].value);
  if (!relay) return Error("relay address names no relay: " + addr.ToString(), ErrorKind::kInvalidArgument);
  out.relay = relay.value();
  std::string before;
  // Stops before the relay's own p2p component. With /p2p/R/p2p-circuit the loop does not run and
  // relay_addr stays empty, so Dial adds no address for the relay.
  for (size_t i = 0; i + 1 < circuit; i++) {
    before += "/" + parts[i].name;
    if (!parts[i].value.empty()) before += "/" + parts[i].ValueText();
  }
  if (!before.empty()) {
    auto a = Multiaddr::FromString(before);
    if (!a) return wrap("relay address", a.error());
    out.relay_addr = a.value();
  }
  // Cannot wrap, since circuit is below parts.size() here. Zero leaves target unset, which parses
  // but which Dial refuses; a second p2p-circuit falls into the remainder and is an error.
  size_t rest = parts.size() - circuit - 1;
  if (rest == 1 && parts.back().code == multiaddr_code::kP2p) {
    auto target = PeerId::FromBytes(parts.back().value);
    if (!target) return Error("relay address names no valid target: " + addr.ToString(), ErrorKind::kInvalidArgument);
    out.target = target.value();
  } else if (rest != 0) {
    return Error("not a relay address: " + addr.ToString(), ErrorKind::kInvalidArgument);
  }
  return out;
}

// The /p2p part is added only when base does not already end in a peer ID, so the ID is not
// doubled: /ip4/A/tcp/P with relay R becomes /ip4/A/tcp/P/p2p/R/p2p-circuit.
Multiaddr RelayedAddr(const Multiaddr& relay_addr, const PeerId& relay) {
  Multiaddr base = relay_addr;
  if (!base.TrailingPeerId()) {
    if (auto p = Multiaddr::FromString("/p2p/" + relay.ToBase58())) base = base.Encapsulate(p.value());
  }
  auto circuit = Multiaddr::FromString("/p2p-circuit");
  return base.Encapsulate(circuit.value());
}

// Relayed connections that the stop handler accepted, until the swarm takes them.
class Listener final : public libp2p::Listener {
 public:
  // The timer is set to the farthest time point so that it serves as a wake-up signal: cancel()
  // ends a pending wait in Accept, which then looks at the queue and closed_ again.
  Listener(std::shared_ptr<Transport> t, asio::any_io_executor ex)
      : t_(std::move(t)), signal_(ex, asio::steady_timer::time_point::max()) {}
  ~Listener() override { Close(); }

  Task<std::shared_ptr<RawConn>> Accept() override {
    while (queue_.empty() && !closed_) {
      co_await signal_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // Checked before the queue is touched, because Close empties it and front() on an empty deque
    // is undefined.
    if (closed_) co_return ClosedError();
    auto c = std::move(queue_.front());
    queue_.pop_front();
    co_return c;
  }
  Multiaddr Addr() const override { return Multiaddr::FromString("/p2p-circuit").value(); }
  void Close() override {
    if (closed_) return;
    closed_ = true;
    // The transport holds only a raw pointer to its listener. Clearing it here, and calling Close
    // from the destructor, keeps serveStop from using a destroyed listener and lets Listen succeed
    // again.
    if (t_->listener_ == this) t_->listener_ = nullptr;
    for (auto& c : queue_) c->Close();
    queue_.clear();
    signal_.cancel();
  }

  // False when closed or full: the caller refuses the circuit.
  bool Push(std::shared_ptr<RawConn> c) {
    if (closed_ || queue_.size() >= t_->cfg_.max_pending) return false;
    queue_.push_back(std::move(c));
    signal_.cancel();
    return true;
  }

 private:
  std::shared_ptr<Transport> t_;
  asio::steady_timer signal_;
  std::deque<std::shared_ptr<RawConn>> queue_;
  bool closed_ = false;
};

Transport::Transport(asio::any_io_executor ex, TransportConfig cfg) : ex_(ex), cfg_(cfg) {}

Transport::~Transport() = default;

void Transport::Attach(std::shared_ptr<Host> host) {
  host_ = host;
  // The handler holds a weak pointer so that registering it does not keep the transport alive.
  // weak_from_this needs a shared_ptr owner: without one the pointer is empty and every stop
  // stream is reset.
  std::weak_ptr<Transport> weak = weak_from_this();
  host->SetStreamHandler(std::string(kStopProtocol),
                         [weak](std::shared_ptr<Stream> s) -> asio::awaitable<void> {
                           auto self = weak.lock();
                           if (!self) {
                             s->Reset();
                             co_return;
                           }
                           co_await self->serveStop(std::move(s));
                         });
}

bool Transport::CanDial(const Multiaddr& addr) const {
  return addr.First(multiaddr_code::kP2pCircuit).has_value();
}

Task<std::shared_ptr<RawConn>> Transport::Dial(const Multiaddr& addr) {
  // self keeps the transport alive across the suspensions. addr is only a reference, also captured
  // by fail, so the caller must keep it alive until the dial ends.
  auto self = shared_from_this();
  auto fail = [&addr](Error e) { return wrap("dial " + addr.ToString(), std::move(e)); };
  auto parsed = ParseCircuitAddr(addr);
  if (!parsed) co_return fail(parsed.error());
  CircuitAddr ca = parsed.value();
  if (!ca.target) co_return fail(Error("relay address names no target", ErrorKind::kInvalidArgument));
  auto host = host_.lock();
  if (!host) co_return fail(Error("circuit transport not attached to a host", ErrorKind::kClosed));
  if (*ca.target == host->ID() || ca.relay == host->ID()) {
    co_return fail(Error("relay address leads to ourselves", ErrorKind::kInvalidArgument));
  }
  // Must come before NewStream, which is given just the relay's peer ID and no address.
  if (!ca.relay_addr.empty()) host->Peers().AddAddrs(ca.relay, {ca.relay_addr}, Peerstore::kTempAddrTTL);
  Context ctx = Context::WithTimeout(Context::Background(), cfg_.timeout);
  std::vector<std::string> protocols = {std::string(kHopProtocol)};
  auto s = co_await host->NewStream(ctx, ca.relay, std::move(protocols));
  if (!s) co_return fail(s.error());
  auto stream = s.value();
  auto limit = co_await RunWithContext<std::optional<Limit>>(ctx, ConnectOn(*stream, *ca.target));
  if (!limit) {
    stream->Reset();
    if (limit.error().Is(ErrorKind::kDeadlineExceeded)) co_return fail(Error("timed out", ErrorKind::kDeadlineExceeded));
    co_return fail(limit.error());
  }
  // Both ends get circuit addresses built on the relay connection; the target's ID is not part of
  // remote.
  Multiaddr remote = RelayedAddr(stream->Conn().remote_addr, ca.relay);
  Multiaddr local = RelayedAddr(stream->Conn().local_addr, host->ID());
  co_return std::shared_ptr<RawConn>(CircuitConn::New(ex_, stream, local, remote, limit.value()));
}

Result<std::unique_ptr<libp2p::Listener>> Transport::Listen(const Multiaddr& addr) {
  if (addr.ToString() != "/p2p-circuit") {
    return Error("relay transport listens only on /p2p-circuit, not " + addr.ToString(),
                 ErrorKind::kInvalidArgument);
  }
  if (listener_) return Error("already listening on /p2p-circuit", ErrorKind::kInvalidArgument);
  auto l = std::make_unique<Listener>(shared_from_this(), ex_);
  listener_ = l.get();
  return std::unique_ptr<libp2p::Listener>(std::move(l));
}

asio::awaitable<void> Transport::serveStop(std::shared_ptr<Stream> s) {
  auto self = shared_from_this();
  const PeerId relay = s->Conn().remote_peer;
  Context ctx = Context::WithTimeout(Context::Background(), cfg_.timeout);
  auto req = co_await RunWithContext<StopRequest>(ctx, ReadStopConnect(*s));
  if (!req) {
    LogLimited("🔗 relayed connection through {} refused: {}", relay.ToBase58(),
               LogSafe(req.error().message()));
    s->Reset();
    co_return;
  }
  // Looked up only after the read, since the listener may close during that suspension. From this
  // test to Push nothing suspends, so the pointer stays valid.
  if (!listener_) {
    (void)co_await RunWithContext<void>(ctx, AnswerStop(*s, pb::CONNECTION_FAILED));
    s->Reset();
    co_return;
  }
  Multiaddr remote = RelayedAddr(s->Conn().remote_addr, relay);
  Multiaddr local = RelayedAddr(s->Conn().local_addr, s->Conn().local_peer);
  auto conn = CircuitConn::New(ex_, s, local, remote, req.value().limit, req.value().initiator);
  // The OK goes out only once the connection has a place in the queue.
  if (!listener_->Push(conn)) {
    LogLimited("🔗 relayed connection through {} refused: too many pending", relay.ToBase58());
    (void)co_await RunWithContext<void>(ctx, AnswerStop(*s, pb::RESOURCE_LIMIT_EXCEEDED));
    s->Reset();
    co_return;
  }
  // conn is already queued and Accept may have handed it out, so a failed answer closes conn
  // itself rather than just resetting the stream beneath it.
  if (auto ok = co_await RunWithContext<void>(ctx, AnswerStop(*s, pb::OK)); !ok) {
    conn->Close();
    co_return;
  }
  // The host closes the stream when this handler returns: hold it for the connection's life.
  co_await conn->WaitClosed();
}

}  // namespace qov::libp2p::relay
