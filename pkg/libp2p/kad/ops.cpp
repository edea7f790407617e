// The DHT's operations: lookups and what is done with their answers.
#include <algorithm>
#include <set>

#include "pkg/libp2p/kad/dht.h"
#include "pkg/libp2p/kad/lookup.h"
#include "pkg/libp2p/kad/network.h"
#include "pkg/libp2p/multiformats/multihash.h"

namespace qov::libp2p::kad {

namespace {

std::string keyText(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

// Seeds are the routing table's k nearest peers, then the extra ones not among them. The query's
// overall timeout runs from this call, not from the first request.
Query DHT::newQuery(const KadKey& target, size_t quorum, std::vector<PeerId> extra_seeds) {
  QueryConfig qc;
  qc.alpha = config_.alpha;
  qc.k = config_.k;
  qc.quorum = quorum;
  qc.peer_timeout = config_.peer_timeout;
  qc.timeout = config_.query_timeout;
  auto seeds = table_.NearestPeers(target, config_.k);
  for (auto& p : extra_seeds) {
    if (std::find(seeds.begin(), seeds.end(), p) == seeds.end()) seeds.push_back(std::move(p));
  }
  return Query(target, host_.ID(), std::move(seeds), qc, Query::Clock::now());
}

// Turns the peers named in an answer into ids the query may ask. Usable addresses go to the
// peerstore, since the ids returned carry none; a connected peer stays even without one.
std::vector<PeerId> DHT::keepUsable(const std::vector<PeerInfo>& peers) {
  std::vector<PeerId> out;
  for (const auto& p : peers) {
    if (p.id == host_.ID()) continue;
    auto addrs = config_.filter.Filter(p.addrs);
    if (!addrs.empty()) {
      host_.Peers().AddAddrs(p.id, addrs, Peerstore::kTempAddrTTL);
    } else if (host_.ConnectednessTo(p.id) != Connectedness::kConnected) {
      continue;  // nothing we could dial
    }
    out.push_back(p.id);
  }
  return out;
}

Task<Message> DHT::request(Context ctx, PeerId p, Message m) {
  return SendRequest(host_, std::move(ctx), std::move(p), config_.protocol, std::move(m),
                     config_.limits);
}

// Two contexts can end the lookup: RunQuery watches c, derived from the caller's ctx, while
// RunWithContext watches the DHT's own ctx_. Results stay in q and in whatever extra gathers.
Task<void> DHT::lookup(Context ctx, Query& q, Message req, OnAnswerFn extra) {
  std::weak_ptr<DHT> weak = weak_from_this();
  // A request may outlast the lookup, so ask owns a copy of req and holds the DHT weakly. The lock
  // keeps the DHT alive for that one request.
  auto ask = [weak, req](Context c, PeerId p) -> Task<Message> {
    auto self = weak.lock();
    if (!self) co_return Error("dht closed", ErrorKind::kClosed);
    co_return co_await self->request(std::move(c), std::move(p), req);
  };
  auto on_answer = [this, &extra](const PeerId& p, const Message& m, std::vector<PeerId>& closer) {
    closer = keepUsable(m.closer);
    // It answered on our protocol: a server worth keeping.
    consider(p, true);
    return extra ? extra(p, m, closer) : false;
  };
  auto on_failure = [this](const PeerId& p, const Error&) {
    if (host_.ConnectednessTo(p) == Connectedness::kConnected) {
      table_.MarkFailed(p);
    } else {
      table_.Remove(p);
    }
  };
  Context c = Context::WithCancel(ctx);
  auto stop = ctx_;  // Close ends lookups too
  auto r = co_await RunWithContext(
      stop, RunQuery(host_.Executor(), c, q, config_.peer_timeout, ask, on_answer, on_failure));
  c.Cancel();
  co_return r;
}

// Running out of query time is no error: RunQuery returns Ok and the peers that answered by then
// are the result, possibly fewer than k.
Task<std::vector<PeerId>> DHT::GetClosestPeers(Context ctx, Bytes key) {
  if (closed_) co_return Error("dht closed", ErrorKind::kClosed);
  auto self = shared_from_this();
  Query q = newQuery(KeyFor(key), 0);
  Message req{MessageType::kFindNode, key, {}, {}, {}};
  QOV_CO_TRY(co_await lookup(ctx, q, std::move(req), nullptr));
  auto out = q.Closest(config_.k);
  if (out.empty()) co_return Error("no peers in routing table", ErrorKind::kNotFound);
  co_return out;
}

// A connected peer is answered from the peerstore without a lookup, leaving stats untouched.
Task<PeerAddrInfo> DHT::FindPeer(Context ctx, PeerId p, LookupStats* stats) {
  if (closed_) co_return Error("dht closed", ErrorKind::kClosed);
  auto self = shared_from_this();
  if (host_.ConnectednessTo(p) == Connectedness::kConnected) {
    co_return PeerAddrInfo{p, host_.Peers().Addrs(p)};
  }
  Query q = newQuery(KeyForPeer(p), 0);
  std::optional<PeerAddrInfo> found;
  PeerId from;
  auto extra = [&](const PeerId& responder, const Message& m, std::vector<PeerId>&) {
    // Reads m.closer itself, because the ids in the third argument carry no addresses. An entry
    // without a usable address is passed over and the lookup goes on.
    for (const auto& info : m.closer) {
      if (info.id != p) continue;
      auto addrs = config_.filter.Filter(info.addrs);
      if (addrs.empty()) continue;
      found = PeerAddrInfo{p, std::move(addrs)};
      from = responder;
      q.Finish();
      return true;
    }
    return false;
  };
  Message req{MessageType::kFindNode, p.bytes(), {}, {}, {}};
  auto r = co_await lookup(ctx, q, std::move(req), extra);
  if (stats) {
    stats->asked = q.Asked();
    // If seed A named B and B named p, then from is B, whose depth is 2, so hops is 2; an answer
    // straight from a seed gives 1.
    stats->hops = found ? q.Depth(from) : 0;
  }
  // Checked before r, so a found address wins over an error from the lookup.
  if (found) co_return std::move(*found);
  if (!r) co_return r.error();
  co_return Error("peer not found", ErrorKind::kNotFound);
}

// Success means at least one of the closest peers confirmed the value: with 20 asked and 19
// failing, the result is still Ok. A local copy is tried first, and a later failure does not undo
// it.
Task<void> DHT::PutValue(Context ctx, std::string key, Bytes value) {
  if (closed_) co_return Error("dht closed", ErrorKind::kClosed);
  auto self = shared_from_this();
  auto now = std::chrono::system_clock::now();
  QOV_CO_TRY(config_.validator->Validate(key, value, now));
  (void)store_.Put(key, value, now, *config_.validator);
  QOV_CO_TRY(auto peers, co_await GetClosestPeers(ctx, Bytes(key.begin(), key.end())));
  Bytes kb(key.begin(), key.end());
  Message req{MessageType::kPutValue, kb, Record{kb, value, {}}, {}, {}};
  auto stored = std::make_shared<size_t>(0);
  std::vector<asio::awaitable<void>> puts;
  for (const auto& p : peers) {
    // The lambda takes everything as parameters instead of capturing it. Parameters are copied
    // into the coroutine's frame, while captures would sit in put, which is gone at the end of
    // this loop turn, before the task has finished.
    auto put = [](std::shared_ptr<DHT> self, Context ctx, PeerId p, Message req,
                  std::shared_ptr<size_t> stored) -> asio::awaitable<void> {
      Context c = Context::WithTimeout(ctx, self->config_.peer_timeout);
      auto r = co_await self->request(c, p, req);
      if (r && r.value().record && r.value().record->value == req.record->value) ++*stored;
    };
    puts.push_back(put(self, ctx, p, req, stored));
  }
  co_await WaitAll(host_.Executor(), std::move(puts));
  if (*stored == 0) co_return Error("no peer stored the record", ErrorKind::kNotFound);
  co_return Ok();
}

// May run after GetValue has returned, so it depends on the DHT's ctx_ and not on the caller's
// context. The outcome is ignored.
asio::awaitable<void> DHT::sendCorrection(PeerId p, std::string key, Bytes value) {
  Bytes kb(key.begin(), key.end());
  Message req{MessageType::kPutValue, kb, Record{kb, std::move(value), {}}, {}, {}};
  Context c = Context::WithTimeout(ctx_, config_.peer_timeout);
  (void)co_await request(c, std::move(p), std::move(req));
}

Task<Bytes> DHT::GetValue(Context ctx, std::string key) {
  if (closed_) co_return Error("dht closed", ErrorKind::kClosed);
  auto self = shared_from_this();
  std::vector<std::pair<PeerId, Bytes>> values;
  auto now = std::chrono::system_clock::now();
  if (auto held = store_.Get(key, now);
      held && config_.validator->Validate(key, held->value, now)) {
    values.emplace_back(host_.ID(), held->value);
  }
  Bytes kb(key.begin(), key.end());
  // A held record counts towards resiliency: with 3 wanted and one held, the quorum is 2. It stays
  // at least 1, because a quorum of 0 would switch off the early end.
  size_t quorum = config_.resiliency > values.size() ? config_.resiliency - values.size() : 1;
  Query q = newQuery(KeyFor(kb), quorum);
  auto extra = [&](const PeerId& p, const Message& m, std::vector<PeerId>&) {
    if (!m.record || m.record->key != kb) return false;
    if (!config_.validator->Validate(key, m.record->value, std::chrono::system_clock::now())) {
      return false;
    }
    values.emplace_back(p, m.record->value);
    return true;
  };
  Message req{MessageType::kGetValue, kb, {}, {}, {}};
  auto r = co_await lookup(ctx, q, std::move(req), extra);
  if (values.empty()) {
    if (!r && !is(r.error(), ErrorKind::kNotFound)) co_return r.error();
    co_return Error("value not found", ErrorKind::kNotFound);
  }
  std::vector<BytesView> views;
  for (const auto& [p, v] : values) views.push_back(v);
  // Select returns an index into views, which must keep the order of values. The views point into
  // those byte buffers, so values must not change before this call.
  size_t best = config_.validator->Select(key, views);
  Bytes out = values[best].second;
  // Peers that sent a losing value get the best one; peers that sent no valid record are not in
  // values and get nothing.
  for (const auto& [p, v] : values) {
    if (v == out) continue;
    if (p == host_.ID()) {
      (void)store_.Put(key, out, std::chrono::system_clock::now(), *config_.validator);
    } else {
      spawn(sendCorrection(p, key, out));
    }
  }
  co_return out;
}

Task<void> DHT::Provide(Context ctx, Bytes key) {
  if (closed_) co_return Error("dht closed", ErrorKind::kClosed);
  auto self = shared_from_this();
  if (!multiformats::DecodeMultihash(key)) {
    co_return Error("provide: key is not a multihash", ErrorKind::kInvalidArgument);
  }
  (void)store_.AddProvider(keyText(key), host_.ID(), std::chrono::system_clock::now());
  QOV_CO_TRY(auto peers, co_await GetClosestPeers(ctx, key));
  Message req{MessageType::kAddProvider, key, {}, {}, {}};
  req.providers.push_back(PeerInfo{host_.ID(), config_.filter.Filter(host_.Addrs())});
  auto sent = std::make_shared<size_t>(0);
  std::vector<asio::awaitable<void>> sends;
  for (const auto& p : peers) {
    auto send = [](std::shared_ptr<DHT> self, Context ctx, PeerId p, Message req,
                   std::shared_ptr<size_t> sent) -> asio::awaitable<void> {
      Context c = Context::WithTimeout(ctx, self->config_.peer_timeout);
      // Counts the request as sent once it is written and our side closed; no answer tells whether
      // the peer kept the record.
      if (co_await SendMessage(self->host_, c, p, self->config_.protocol, req)) ++*sent;
    };
    sends.push_back(send(self, ctx, p, req, sent));
  }
  co_await WaitAll(host_.Executor(), std::move(sends));
  if (*sent == 0) co_return Error("no peer took the provider record", ErrorKind::kNotFound);
  co_return Ok();
}

Task<std::vector<PeerAddrInfo>> DHT::FindProviders(Context ctx, Bytes key, size_t max) {
  if (closed_) co_return Error("dht closed", ErrorKind::kClosed);
  auto self = shared_from_this();
  std::vector<PeerAddrInfo> out;
  std::set<PeerId> seen;
  auto now = std::chrono::system_clock::now();
  for (const auto& p : store_.Providers(keyText(key), now, max)) {
    seen.insert(p);
    auto addrs = p == host_.ID() ? host_.Addrs() : host_.Peers().Addrs(p);
    out.push_back(PeerAddrInfo{p, config_.filter.Filter(addrs)});
  }
  if (out.size() >= max) co_return out;
  Query q = newQuery(KeyFor(key), 0);
  auto extra = [&](const PeerId&, const Message& m, std::vector<PeerId>&) {
    bool any = false;
    for (const auto& info : m.providers) {
      if (out.size() >= max) break;
      // The first mention of a provider settles it: later answers naming it are skipped, even if
      // the first had no usable address.
      if (!seen.insert(info.id).second) continue;
      auto addrs = config_.filter.Filter(info.addrs);
      if (!addrs.empty() && info.id != host_.ID()) {
        host_.Peers().AddAddrs(info.id, addrs, Peerstore::kTempAddrTTL);
      }
      out.push_back(PeerAddrInfo{info.id, std::move(addrs)});
      any = true;
    }
    // The query has quorum 0, so returning true does not end it; reaching max does.
    if (out.size() >= max) q.Finish();
    return any;
  };
  Message req{MessageType::kGetProviders, key, {}, {}, {}};
  auto r = co_await lookup(ctx, q, std::move(req), extra);
  // An error is reported only when nothing was found, and a plain kNotFound gives an empty list.
  if (!r && out.empty() && !is(r.error(), ErrorKind::kNotFound)) co_return r.error();
  co_return out;
}

}  // namespace qov::libp2p::kad
