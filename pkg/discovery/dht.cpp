/*
 * Turns register and discover calls into reads and writes of prefixed string keys, first in a
 * local map and then in the DHT. A register call writes the local copy before it tries the
 * network, so a later lookup on this node finds the record even when the put fails. A discover
 * call reads the local copy and goes through GetValue on a miss. A DID lookup takes two steps, DID
 * to peer ID and peer ID to record, and the second is DiscoverAgentByPeerID itself. The cache and
 * the counters sit behind separate mutexes, and neither is held across a co_await.
 */
#include "pkg/discovery/dht.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/libp2p/kad/bootstrap_peers.h"
#include "pkg/util/bounded_json.h"
#include "pkg/util/gofmt.h"
#include "pkg/util/log.h"
#include "pkg/util/plain_json.h"

namespace qov::discovery {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Json = nlohmann::json;

namespace {

// A register call waits for its puts, so this bounds how long a registration can stall:
// RegisterIdentity makes two in a row, about 6 s at worst.
constexpr auto kPutTimeout = std::chrono::seconds(3);
constexpr auto kGetTimeout = std::chrono::seconds(10);


// ExpiringMap wants an expiry for each entry; no clock time lies after this one, so Expired cannot
// become true.
constexpr auto kNever = std::chrono::system_clock::time_point::max();

// Lenient on purpose of its return type: input that is not JSON or not an array gives an empty
// list, and elements that are not strings are skipped, so ["A", 7, "B"] gives A and B. A caller
// cannot tell a broken list from an empty one.
std::vector<std::string> DecodePeerList(BytesView value) {
  std::vector<std::string> peers;
  auto list = ParseBoundedJSON(value, RecordLimits());
  if (!list || !list.value().is_array()) return peers;
  for (const auto& p : list.value()) {
    if (p.is_string()) peers.push_back(p.get<std::string>());
  }
  return peers;
}

Result<v1::AgentIdentity> DecodeIdentity(BytesView value) {
  auto json = ParseBoundedJSON(value, RecordLimits());
  if (!json) return json.error();
  v1::AgentIdentity rec;
  QOV_TRY(FromPlainJSON(json.value(), &rec));
  return rec;
}

}  // namespace

Result<std::shared_ptr<DHTDiscovery>> NewDHTDiscovery(Context, p2p::Host& host,
                                                      std::optional<DHTConfig> config) {
  // The defaults apply only when the whole config is absent; a config given with an empty peer
  // list is passed on as it is.
  if (!config) config = DHTConfig{libp2p::kad::Mode::kAuto, libp2p::kad::DefaultBootstrapPeers()};
  libp2p::kad::DualConfig dc;
  dc.mode = config->Mode;
  dc.bootstrap_peers = config->BootstrapPeers;
  auto dht = libp2p::kad::Dual::New(host.Libp2pHost(), std::move(dc));
  if (!dht) return wrap("create dual DHT", dht.error());
  return std::make_shared<DHTDiscovery>(dht.value(), host, config->Mode);
}

// The counter is chosen by pointer to member, as in count(&Stats::GetCount), so one locked
// increment serves them all.
void DHTDiscovery::count(int64_t Stats::*counter) {
  std::unique_lock lock(stats_mu_);
  stats_.*counter += 1;
}

Stats DHTDiscovery::GetStats() const {
  // Copied under the lock, so the numbers returned belong to one moment; readers share the lock
  // with each other.
  std::shared_lock lock(stats_mu_);
  return stats_;
}

void DHTDiscovery::cachePut(const std::string& key, Bytes value, bool local) {
  if (!local && value.size() > kMaxRecordBytes) return;
  // Read before the value is moved into the map. Put adds the key's length itself: 100 bytes under
  // a 60-byte key are charged 160.
  size_t charge = value.size();
  std::lock_guard lock(cache_mu_);
  // The check and the Put happen under one lock, so a fetched value cannot overwrite a record this
  // node writes in between.
  if (const auto* e = cache_.Find(key); e && e->pinned && !local) return;
  cache_.Put(key, std::move(value), kNever, charge, local);
}

std::optional<Bytes> DHTDiscovery::cacheGet(const std::string& key, bool count_hit) {
  std::optional<Bytes> value;
  {
    std::lock_guard lock(cache_mu_);
    const auto* e = cache_.Find(key);
    if (!e) return std::nullopt;
    // Copied while the lock is held: the pointer from Find is good only until the next change to
    // the map.
    value = e->value;
  }
  // Counted after the cache lock is released, so the two mutexes are never held together here.
  if (count_hit) count(&Stats::CacheHits);
  return value;
}

asio::awaitable<Result<void>> DHTDiscovery::Bootstrap(Context ctx) {
  Log("DHT bootstrap starting...");
  // The bootstrap runs on: it dials the peers, fills the routing table and keeps refreshing
  // it. Its verdict is reported when it comes within bootstrap_wait; start-up waits no longer.
  struct Outcome {
    explicit Outcome(asio::any_io_executor ex) : done(std::move(ex)) {}
    std::optional<Result<void>> result;
    asio::steady_timer done;  // cancelled when result is set
  };
  auto ex = co_await asio::this_coro::executor;
  // Shared by both coroutines: this one may return at the deadline while the spawned one still has
  // to write its result and cancel the timer.
  auto outcome = std::make_shared<Outcome>(ex);
  outcome->done.expires_after(bootstrap_wait);
  // The lambda captures nothing and takes its state as parameters. Parameters live in the
  // coroutine's frame, while captures would live in the temporary closure, which can be gone when
  // the coroutine resumes.
  asio::co_spawn(ex,
                 [](std::shared_ptr<libp2p::kad::Dual> dht, Context ctx,
                    std::shared_ptr<Outcome> outcome) -> asio::awaitable<void> {
                   auto r = co_await dht->Bootstrap(ctx);
                   outcome->result = std::move(r);
                   outcome->done.cancel();
                 }(dht_, ctx, outcome),
                 asio::detached);
  // The bootstrap may have finished already. Its cancel() would then have met no pending wait, and
  // a wait begun now would last until the deadline.
  if (!outcome->result) {
    // as_tuple makes a cancelled wait return a value. As an exception it would not end the ||,
    // which goes on waiting for the other side when one side throws.
    co_await (outcome->done.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx.Wait());
  }
  if (outcome->result && !*outcome->result) co_return wrap("bootstrap DHT", outcome->result->error());
  // Done early or not: the peer count is reported after the full wait.
  if (!ctx.Done() && std::chrono::steady_clock::now() < outcome->done.expiry()) {
    asio::steady_timer rest(ex, outcome->done.expiry());
    co_await (rest.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx.Wait());
  }
  Log("DHT bootstrap complete, connected to {} peers", host_.GetConnectedPeers().size());
  co_return Ok();
}

asio::awaitable<void> DHTDiscovery::putValueWithFallback(Context ctx, std::string key, Bytes value) {
  count(&Stats::PutCount);
  // Derived from the caller's context, so the put is bounded by both the caller's limit and this
  // one.
  auto limit = Context::WithTimeout(ctx, kPutTimeout);
  auto r = co_await RunWithContext(limit, dht_->PutValue(limit, key, std::move(value)));
  if (!r) {
    Log("⚙️ DHT PutValue skipped (cache-only mode): {}", LogSafe(key));
  } else {
    Log("DHT PutValue success: {}", LogSafe(key));
  }
}

// id is a reference that is read again after the first put, so the caller must keep it alive until
// the coroutine has finished.
asio::awaitable<Result<void>> DHTDiscovery::RegisterIdentity(Context ctx,
                                                            const identity::QOVIdentity& id) {
  std::string json;
  try {
    // Serialised before anything is stored, so a failure here leaves the cache and the DHT
    // untouched.
    json = DumpJSON(ToPlainJSON(IdentityRecord(id, false)));
  } catch (const std::exception& e) {
    co_return wrap("serialize identity", Error(e.what()));
  }
  std::string peer_key = std::string(kPeerPrefix) + id.PeerID;
  std::string did_key = std::string(kDIDPrefix) + id.DID;
  cachePut(peer_key, ToBytes(json), true);
  cachePut(did_key, ToBytes(id.PeerID), true);
  co_await putValueWithFallback(ctx, peer_key, ToBytes(json));
  co_await putValueWithFallback(ctx, did_key, ToBytes(id.PeerID));
  Log("Identity registered: DID={}, PeerID={}", CutForLog(id.DID), CutForLog(id.PeerID));
  co_return Ok();
}

asio::awaitable<Result<void>> DHTDiscovery::RegisterUsername(Context ctx, std::string username,
                                                            std::string value) {
  std::string key = std::string(kUsernamePrefix) + username;
  cachePut(key, ToBytes(value), true);
  co_await putValueWithFallback(ctx, key, ToBytes(value));
  Log("Username registered: @{} → {}", LogSafe(username), CutForLog(value));
  co_return Ok();
}

asio::awaitable<Result<std::string>> DHTDiscovery::ResolveUsername(Context ctx, std::string username) {
  std::string key = std::string(kUsernamePrefix) + username;
  if (auto cached = cacheGet(key, true)) co_return ToString(*cached);
  auto value = co_await GetValue(ctx, key);
  if (!value) co_return wrap("resolve username", value.error());
  // A value too large for the cache is still returned; the next call then fetches it again.
  cachePut(key, value.value(), false);
  co_return ToString(value.value());
}

asio::awaitable<Result<v1::AgentIdentity>> DHTDiscovery::DiscoverAgentByPeerID(Context ctx,
                                                                              std::string peer_id) {
  std::string key = std::string(kPeerPrefix) + peer_id;
  if (auto cached = cacheGet(key, true)) {
    if (auto rec = DecodeIdentity(*cached)) co_return rec;
    // A cached record that no longer reads is bypassed: the DHT is asked.
  }
  auto value = co_await GetValue(ctx, key);
  if (!value) co_return wrap("get from DHT", value.error());
  auto rec = DecodeIdentity(value.value());
  // Decoded before it is cached, so an answer that cannot be read is not kept.
  if (!rec) co_return wrap("unmarshal identity", rec.error());
  cachePut(key, value.value(), false);
  co_return rec;
}

asio::awaitable<Result<v1::AgentIdentity>> DHTDiscovery::DiscoverAgentByDID(Context ctx,
                                                                           std::string did) {
  std::string key = std::string(kDIDPrefix) + did;
  if (auto cached = cacheGet(key, true)) co_return co_await DiscoverAgentByPeerID(ctx, ToString(*cached));
  auto value = co_await GetValue(ctx, key);
  if (value) {
    // The mapping is kept even when the record lookup that follows fails, which spares the next
    // call this step.
    cachePut(key, value.value(), false);
    co_return co_await DiscoverAgentByPeerID(ctx, ToString(value.value()));
  }
  // Reached only when the DID itself was not resolved; a failure in the record step has already
  // returned above. If gossip fails too, its error is dropped and the DHT's is reported.
  if (gossip_) {
    Log("⚠️ DHT resolve failed, trying Gossip: {}", LogSafe(value.error().message()));
    auto rec = co_await gossip_->DiscoverByDID(ctx, did);
    if (rec) co_return rec;
  }
  co_return wrap("resolve DID", value.error());
}

asio::awaitable<Result<void>> DHTDiscovery::RegisterCapability(Context ctx, std::string capability,
                                                              std::string peer_id) {
  std::string key = std::string(kCapPrefix) + capability;
  std::vector<std::string> peers;
  // The list starts from the local copy, not from the DHT. With A stored, registering B writes
  // ["A","B"], and registering B again writes the same list. The read is part of a write, so it is
  // not counted as a hit.
  if (auto cached = cacheGet(key, false)) peers = DecodePeerList(*cached);
  if (std::find(peers.begin(), peers.end(), peer_id) == peers.end()) peers.push_back(peer_id);
  Bytes encoded = ToBytes(Json(peers).dump());
  cachePut(key, encoded, true);
  co_await putValueWithFallback(ctx, key, std::move(encoded));
  co_return Ok();
}

asio::awaitable<Result<std::vector<v1::AgentIdentity>>> DHTDiscovery::DiscoverByCapability(
    Context ctx, std::string capability) {
  std::string key = std::string(kCapPrefix) + capability;
  std::vector<std::string> peers;
  if (auto cached = cacheGet(key, true)) {
    peers = DecodePeerList(*cached);
  } else {
    auto value = co_await GetValue(ctx, key);
    if (!value) co_return wrap("get capability", value.error());
    peers = DecodePeerList(value.value());
  }
  std::vector<v1::AgentIdentity> found;
  for (const auto& p : peers) {
    auto rec = co_await DiscoverAgentByPeerID(ctx, p);
    // A peer whose record cannot be found is left out, so the result can be shorter than the list,
    // or empty, and still be a success. The lookups run one after another, and each may wait for
    // the DHT.
    if (rec) found.push_back(std::move(rec.value()));
  }
  co_return found;
}

asio::awaitable<Result<libp2p::PeerAddrInfo>> DHTDiscovery::FindPeer(Context ctx, libp2p::PeerId peer) {
  co_return co_await dht_->FindPeer(ctx, std::move(peer));
}

asio::awaitable<Result<void>> DHTDiscovery::Provide(Context, std::string key) {
  Log("Providing content: {}", LogSafe(key));
  co_return Ok();
}

// Goes straight to the DHT: unlike the register calls it touches neither the cache nor PutCount.
asio::awaitable<Result<void>> DHTDiscovery::PutValue(Context ctx, std::string key, Bytes value) {
  (void)co_await RunWithContext(ctx, dht_->PutValue(ctx, std::move(key), std::move(value)));
  co_return Ok();
}

asio::awaitable<Result<Bytes>> DHTDiscovery::GetValue(Context ctx, std::string key) {
  count(&Stats::GetCount);
  auto limit = Context::WithTimeout(ctx, kGetTimeout);
  co_return co_await RunWithContext(limit, dht_->GetValue(limit, std::move(key)));
}

Result<void> DHTDiscovery::Close() {
  if (dht_) dht_->Close();
  return Ok();
}

}  // namespace qov::discovery
