/*
 * Finds out who a newly connected peer is, answers the same question from others and pushes local
 * changes to them. A connection event registers an exchange in identifying_, which IdentifyPeer()
 * calls for that peer join. Answers and received pushes both pass through DecodeInfo() and store()
 * into the peerstore before kIdentified is emitted. Changes of protocols or addresses go through
 * Push(), a short delay and then pushTo() for each supporting peer. The maps and sets have no
 * locks and rely on running on one executor, and ctx_ is what Close() uses to end work in
 * progress.
 */
#include <array>
#include <exception>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/libp2p/protocol/identify/identify.h"
#include "pkg/libp2p/record/peer_record.h"
#include "pkg/util/gofmt.h"
#include "pkg/util/log.h"
#include "pkg/util/spawn.h"

namespace qov::libp2p::identify {

namespace {

// Bound on the peers remembered as already logged, so a stream of bad peers cannot grow it.
constexpr size_t kMaxWarned = 1024;
// A push that overlapped a change is sent again, at most this many times in a row.
constexpr int kMaxPushRounds = 3;

using Weak = std::weak_ptr<Service>;

}  // namespace

std::shared_ptr<Service> Service::New(Host& host, Config config) {
  auto s = std::make_shared<Service>(Private{}, host, std::move(config));
  // Needs the shared_ptr to exist already, because start() takes weak_from_this().
  s->start();
  return s;
}

Service::Service(Private, Host& host, Config config)
    : host_(host), config_(std::move(config)), ctx_(Context::WithCancel(Context::Background())) {}

Service::~Service() { ctx_.Cancel(); }

void Service::start() {
  Weak weak = weak_from_this();
  // The handlers are plain functions that start a coroutine taking its inputs by value, so
  // the coroutine does not depend on the std::function object the host keeps.
  auto answer = [](Weak w, std::shared_ptr<Stream> s) -> asio::awaitable<void> {
    // The locked pointer stays in the coroutine frame, so the service outlives the answer it is
    // writing.
    auto self = w.lock();
    if (!self || self->closed_) co_return;
    auto r = co_await self->answer(s);
    if (!r) s->Reset();
  };
  auto push = [](Weak w, std::shared_ptr<Stream> s) -> asio::awaitable<void> {
    auto self = w.lock();
    if (!self || self->closed_) co_return;
    auto r = co_await self->receivePush(s);
    if (!r) s->Reset();
  };
  host_.SetStreamHandler(std::string(kProtocolID),
                         [weak, answer](std::shared_ptr<Stream> s) { return answer(weak, s); });
  host_.SetStreamHandler(std::string(kPushProtocolID),
                         [weak, push](std::shared_ptr<Stream> s) { return push(weak, s); });
  host_.Subscribe([weak](const HostEvent& ev) {
    if (auto self = weak.lock()) self->onEvent(ev);
  });
}

void Service::Close() {
  if (closed_) return;
  closed_ = true;
  ctx_.Cancel();
  host_.RemoveStreamHandler(std::string(kProtocolID));
  host_.RemoveStreamHandler(std::string(kPushProtocolID));
}

void Service::onEvent(const HostEvent& ev) {
  // The subscription made in start() stays after Close(), so events can still arrive here.
  if (closed_) return;
  switch (ev.kind) {
    case HostEvent::kConnected:
      // Registered now, not when the task first runs, so that an IdentifyPeer right after
      // the dial joins this exchange.
      if (!identifying_.contains(ev.peer)) spawn(identifyOnConnect(ev.peer, beginExchange(ev.peer)));
      break;
    case HostEvent::kDisconnected:
      // Addresses of a peer we are no longer connected to live on for a while, as go-libp2p
      // keeps them.
      if (host_.ConnectednessTo(ev.peer) == Connectedness::kNotConnected) {
        host_.Peers().UpdateAddrs(ev.peer, Peerstore::kConnectedAddrTTL,
                                  Peerstore::kRecentlyConnectedAddrTTL);
      }
      break;
    case HostEvent::kProtocolsUpdated:
    case HostEvent::kLocalAddrsUpdated:
      Push();
      break;
    // The service emits kIdentified itself and has nothing further to do on it.
    case HostEvent::kIdentified:
    case HostEvent::kReachabilityChanged:
      break;
  }
}

void Service::spawn(asio::awaitable<void> task) {
  SpawnTask(host_.Executor(), std::move(task), shared_from_this(), "identify");
}

LocalInfo Service::Local(const ConnInfo* conn) const {
  LocalInfo info;
  info.protocol_version = config_.protocol_version;
  info.agent_version = config_.agent_version;
  info.public_key = host_.PublicKey();
  info.listen_addrs = host_.Addrs();
  // DecodeInfo() refuses a whole message that exceeds these limits, so the lists are cut to fit:
  // of 300 addresses the first 256 are sent.
  if (info.listen_addrs.size() > kMaxListenAddrs) info.listen_addrs.resize(kMaxListenAddrs);
  info.protocols = host_.Protocols();
  if (info.protocols.size() > kMaxProtocols) info.protocols.resize(kMaxProtocols);
  if (conn && !conn->remote_addr.empty()) info.observed_addr = conn->remote_addr;
  if (config_.send_signed_peer_record) {
    // Sealing signs the list, so the record is reused until the list differs. The comparison is by
    // order as well, and it sees the list after the cut above.
    if (record_.empty() || record_addrs_ != info.listen_addrs) {
      record_ = record::SealPeerRecord(info.listen_addrs, host_.PrivateKey());
      record_addrs_ = info.listen_addrs;
    }
    info.signed_peer_record = record_;
  }
  return info;
}

Task<Bytes> Service::readMessages(Stream& s) {
  Reader reader;
  std::array<uint8_t, 4096> buf;
  // Ends: every read brings at least one byte and the reader refuses more than its bound.
  for (;;) {
    auto n = co_await s.ReadSome(buf);
    if (!n) {
      // The end of the stream is the normal way out; whether it came in the middle of a frame is
      // decided by Finish().
      if (is(n.error(), ErrorKind::kEof)) break;
      co_return n.error();
    }
    QOV_CO_TRY(reader.Feed(BytesView(buf).first(n.value())));
  }
  co_return reader.Finish();
}

// Overwrites any entry for p, so callers check identifying_ first. The returned exchange must go
// to runExchange(), which publishes the result and signals done.
std::shared_ptr<Service::Exchange> Service::beginExchange(const PeerId& p) {
  auto ex = std::make_shared<Exchange>(Exchange{Context::WithCancel(ctx_)});
  identifying_[p] = ex;
  return ex;
}

Task<PeerInfo> Service::runExchange(Context ctx, PeerId p, std::shared_ptr<Exchange> ex) {
  auto self = shared_from_this();
  // The result has to be in place before done is cancelled, since waiters read it as soon as they
  // wake.
  ex->result = co_await exchange(std::move(ctx), p);
  // Removes the entry only if it is still this exchange, so a newer one registered for p would
  // survive.
  if (auto it = identifying_.find(p); it != identifying_.end() && it->second == ex) {
    identifying_.erase(it);
  }
  // Cancelling is the completion signal here, for success and failure alike.
  ex->done.Cancel();
  co_return ex->result;
}

Task<PeerInfo> Service::IdentifyPeer(Context ctx, PeerId p) {
  auto self = shared_from_this();
  auto it = identifying_.find(p);
  // The first caller's ctx governs the exchange, and those who join get whatever it ended with,
  // errors included.
  if (it == identifying_.end()) co_return co_await runExchange(std::move(ctx), p, beginExchange(p));
  std::shared_ptr<Exchange> ex = it->second;
  auto wait = [](std::shared_ptr<Exchange> ex) -> Task<void> {
    co_await ex->done.Wait();
    co_return Ok();
  };
  // The caller's ctx and the timeout limit this wait alone; the exchange itself goes on for the
  // others.
  QOV_CO_TRY(co_await RunWithContext(Context::WithTimeout(ctx, config_.timeout), wait(ex)));
  // If the wait ended because the service closed before an answer came, this is still the initial
  // CanceledError.
  co_return ex->result;
}

Task<PeerInfo> Service::exchange(Context ctx, PeerId p) {
  auto self = shared_from_this();
  Context c = Context::WithTimeout(ctx, config_.timeout);
  std::vector<std::string> protocols{std::string(kProtocolID)};
  // c comes from the caller's ctx, which need not derive from ctx_, so each step is also run under
  // ctx_ to let Close() end it.
  auto opened = co_await RunWithContext(ctx_, host_.NewStream(c, p, std::move(protocols)));
  if (!opened) co_return wrap("identify: open stream", opened.error());
  std::shared_ptr<Stream> s = std::move(opened).value();
  auto bytes = co_await RunWithContext(ctx_, RunWithContext(c, readMessages(*s)));
  if (!bytes) {
    s->Reset();
    co_return wrap("identify: read", bytes.error());
  }
  s->Close();
  auto info = DecodeInfo(bytes.value(), p);
  if (!info) {
    logRejected(p, info.error());
    co_return wrap("identify", info.error());
  }
  // Stored before kIdentified goes out, because listeners look at the peerstore at once: the hole
  // punching service checks there whether the peer supports its protocol.
  store(p, info.value(), false);
  if (info.value().observed_addr) host_.AddObservedAddr(*info.value().observed_addr, s->Conn());
  host_.Emit(HostEvent{HostEvent::kIdentified, p});
  co_return std::move(info).value();
}

asio::awaitable<void> Service::identifyOnConnect(PeerId p, std::shared_ptr<Exchange> ex) {
  (void)co_await runExchange(ctx_, std::move(p), std::move(ex));
}

Task<void> Service::answer(std::shared_ptr<Stream> s) {
  Context c = Context::WithTimeout(ctx_, config_.timeout);
  // Built per connection, since the observed address is the one this asker is seen at.
  Bytes msg = EncodeMessage(Local(&s->Conn()));
  QOV_CO_TRY(co_await RunWithContext(c, s->WriteAndClose(msg)));
  co_return Ok();
}

Task<void> Service::receivePush(std::shared_ptr<Stream> s) {
  Context c = Context::WithTimeout(ctx_, config_.timeout);
  // A reference into the stream's connection info, valid because the coroutine holds s until it
  // ends.
  const PeerId& p = s->Conn().remote_peer;
  QOV_CO_TRY(auto bytes, co_await RunWithContext(c, readMessages(*s)));
  auto info = DecodeInfo(bytes, p);
  if (!info) {
    logRejected(p, info.error());
    co_return info.error();
  }
  // The true marks a push: an empty protocol or address list then means unchanged, whereas in an
  // identify answer it clears what was stored.
  store(p, info.value(), true);
  if (info.value().observed_addr) host_.AddObservedAddr(*info.value().observed_addr, s->Conn());
  host_.Emit(HostEvent{HostEvent::kIdentified, p});
  co_return Ok();
}

std::optional<std::pair<uint64_t, std::vector<Multiaddr>>> Service::checkRecord(
    const PeerId& p, const PeerInfo& info) {
  if (info.signed_peer_record.empty()) return std::nullopt;
  auto r = record::OpenPeerRecord(info.signed_peer_record);
  if (r && r.value().record.peer_id != p) {
    // Turning the mismatch into an error in r lets it share the log-once path below with records
    // that fail to open.
    r = Error(fmt::format("peer record of another peer: {}", r.value().record.peer_id.ToBase58()),
              ErrorKind::kPeerIDMismatch);
  }
  if (!r) {
    if (!warned_records_.contains(p)) {
      // A full set is emptied rather than trimmed: with 1024 peers remembered, the next one is
      // logged and the earlier ones may be logged once more.
      if (warned_records_.size() >= kMaxWarned) warned_records_.clear();
      warned_records_.insert(p);
      Log("identify: refusing signed peer record from {}: {}", ShortPeerID(p.ToBase58()),
          LogSafe(r.error().message()));
    }
    return std::nullopt;
  }
  return std::pair(r.value().record.seq, std::move(r.value().record.addrs));
}

void Service::store(const PeerId& p, const PeerInfo& info, bool push) {
  Peerstore& ps = host_.Peers();
  if (info.public_key) ps.SetPublicKey(p, *info.public_key);
  if (!push || !info.protocols.empty()) ps.SetProtocols(p, info.protocols);
  auto certified = checkRecord(p, info);
  // The peer may have disconnected while the exchange was suspended, so the lifetime follows the
  // state at this moment.
  auto ttl = host_.ConnectednessTo(p) == Connectedness::kConnected
                 ? Peerstore::kConnectedAddrTTL
                 : Peerstore::kRecentlyConnectedAddrTTL;
  bool replace = !push || !info.listen_addrs.empty();
  // With A and B known and a new list of B and C, both A and B drop to the temporary TTL, the add
  // raises B and brings in C, and the last UpdateAddrs removes A.
  if (replace) {
    // The peer's own list replaces what we knew from earlier identifies (as go-libp2p does):
    // addresses it no longer lists go, through a temporary TTL, while those it lists again
    // keep their place.
    ps.UpdateAddrs(p, Peerstore::kRecentlyConnectedAddrTTL, Peerstore::kTempAddrTTL);
    ps.UpdateAddrs(p, Peerstore::kConnectedAddrTTL, Peerstore::kTempAddrTTL);
    ps.AddAddrs(p, info.listen_addrs, ttl);
  }
  if (certified) {
    auto& [seq, addrs] = *certified;
    if (!ps.ConsumePeerRecord(p, seq, addrs, info.signed_peer_record, ttl)) {
      // Not newer than the record we hold (a push repeats it): the held addresses stay.
      ps.AddAddrs(p, ps.CertifiedAddrs(p), ttl);
    }
  }
  // Has to come after the certified addresses are added too, or those the plain list lacks would
  // be removed first.
  if (replace) ps.UpdateAddrs(p, Peerstore::kTempAddrTTL, Peerstore::Duration::zero());
  // Versions are written only when present, so an identify answer without them also leaves the old
  // values.
  if (info.agent_version) ps.Put(p, std::string(kAgentVersionKey), *info.agent_version);
  if (info.protocol_version) ps.Put(p, std::string(kProtocolVersionKey), *info.protocol_version);
}

// Receives errors from DecodeInfo(); framing errors met while reading are returned to the caller
// without passing through here.
void Service::logRejected(const PeerId& p, const Error& err) {
  if (!is(err, ErrorKind::kPeerIDMismatch) && !is(err, ErrorKind::kProtocol) &&
      !is(err, ErrorKind::kLimit)) {
    return;
  }
  if (warned_.contains(p)) return;
  if (warned_.size() >= kMaxWarned) warned_.clear();
  warned_.insert(p);
  Log("identify: ignoring message from {}: {}", ShortPeerID(p.ToBase58()), err.message());
}

void Service::Push() {
  // One pending timer serves all calls until it fires. With a 100 ms delay, changes at 0, 40 and
  // 90 ms go out together, and one at 120 ms starts a new delay.
  if (closed_ || push_pending_) return;
  push_pending_ = true;
  spawn(pushLater());
}

asio::awaitable<void> Service::pushLater() {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(host_.Executor());
  timer.expires_after(config_.push_delay);
  co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx_.Wait());
  // Cleared before the peers are visited, so a change from here on schedules another push instead
  // of being absorbed by this one.
  push_pending_ = false;
  if (closed_) co_return;
  for (const PeerId& p : host_.ConnectedPeers()) {
    if (host_.Peers().SupportsProtocols(p, {std::string(kPushProtocolID)}).empty()) continue;
    // A second stream is not opened beside a push in flight; the mark makes the running pushTo()
    // send again.
    if (pushing_.contains(p)) {
      repush_.insert(p);
      continue;
    }
    spawn(pushTo(p));
  }
}

asio::awaitable<void> Service::pushTo(PeerId p) {
  pushing_.insert(p);
  for (int round = 0; round < kMaxPushRounds && !closed_; ++round) {
    // Cleared before sending, so a mark found afterwards can only stem from a change during this
    // send.
    repush_.erase(p);
    Context c = Context::WithTimeout(ctx_, config_.timeout);
    auto r = co_await sendPush(c, p);
    // A failed send is not retried, even when the peer was marked again.
    if (!r || !repush_.contains(p)) break;
  }
  repush_.erase(p);
  // Without this, pushLater() would keep taking the peer for busy and never start another push to
  // it.
  pushing_.erase(p);
}

Task<void> Service::sendPush(Context c, PeerId p) {
  std::vector<std::string> protocols{std::string(kPushProtocolID)};
  QOV_CO_TRY(auto s, co_await host_.NewStream(c, p, std::move(protocols)));
  // Encoded only once the stream is open, so it carries the state of that moment and the address
  // of the connection actually used.
  Bytes msg = EncodeMessage(Local(&s->Conn()));
  auto r = co_await RunWithContext(c, s->WriteAndClose(msg));
  if (!r) {
    s->Reset();
    co_return wrap("identify push", r.error());
  }
  s->Close();
  co_return Ok();
}

}  // namespace qov::libp2p::identify
