/*
 * Spreads identity records and answers lookups over one pubsub topic, with a cache of expiring
 * entries behind it. HandleMessage takes incoming traffic: an announce files a record, a query is
 * answered from the cache, and a response is matched to an open lookup in pending_. The Discover
 * methods read the cache first; on a miss, lookup registers a slot, publishes a query and waits
 * for a response, the timeout or the end of the context. Incoming messages must therefore still be
 * handled while a lookup waits. The cache, the seen marks, the pending lookups and the counters
 * have separate mutexes, none held across a co_await.
 */
#include "pkg/discovery/gossip.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/discovery/ticker.h"
#include "pkg/libp2p/crypto/keys.h"
#include "pkg/p2p/pubsub.h"
#include "pkg/util/bounded_json.h"
#include "pkg/util/gofmt.h"
#include "pkg/util/log.h"
#include "pkg/util/plain_json.h"

namespace qov::discovery {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// One open lookup: the first response fills the single slot, later ones are dropped.
struct PendingSlot {
  explicit PendingSlot(asio::any_io_executor ex) : values(std::move(ex), 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code, Bytes)> values;
};

namespace {

class ServiceAdapter : public PubSubAdapter {
 public:
  explicit ServiceAdapter(std::shared_ptr<p2p::PubSubService> ps) : ps_(std::move(ps)) {}
  asio::awaitable<Result<void>> Publish(Context ctx, std::string topic, Bytes data) override {
    // A plain function, not a coroutine: it hands back the service's own awaitable, which the
    // caller then awaits.
    return ps_->Publish(std::move(ctx), std::move(topic), std::move(data));
  }
  asio::awaitable<Result<void>> PublishJSON(Context ctx, std::string topic, OJson value) override {
    return ps_->PublishJSON(std::move(ctx), std::move(topic), std::move(value));
  }

 private:
  std::shared_ptr<p2p::PubSubService> ps_;
};


// Returns at the end of the delay or of the context without saying which, so a caller has to check
// ctx.Done() afterwards. ctx is a reference and must outlive the wait.
asio::awaitable<void> Sleep(const Context& ctx, std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await (t.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx.Wait());
}

// What an entry costs besides its bytes (map node, list node, bookkeeping), and each peer of a
// list besides its text.
constexpr size_t kEntryOverhead = 96;
constexpr size_t kListPeerOverhead = sizeof(std::string);

// Works only for a peer ID from which an Ed25519 public key can be extracted; any other gives an
// empty string, which isOwnKey takes as "no DID known".
std::string DIDOfPeer(const libp2p::PeerId& peer) {
  auto key = peer.ExtractPublicKey();
  if (!key || key.value().type() != libp2p::crypto::KeyType::kEd25519) return "";
  auto did = identity::DIDFromPublicKey(key.value().raw());
  return did ? did.value() : "";
}

}  // namespace

// A capability list is kept as a vector so that peers can be added and removed cheaply; it becomes
// a JSON array, such as ["A","B"], only when it is read.
Bytes CacheValue::Encoded() const { return is_list ? ToBytes(Json(peers).dump()) : bytes; }

// An estimate of memory use for the cache's byte bound; Put adds the key's length. A 40-byte
// record is charged 96 + 40 = 136. A list of two 52-character peers is charged 96 + 2 * (52 + 32)
// = 264 where std::string takes 32 bytes.
size_t CacheValue::Charge() const {
  size_t n = kEntryOverhead + bytes.size();
  for (const auto& p : peers) n += p.size() + kListPeerOverhead;
  return n;
}

std::shared_ptr<PubSubAdapter> AdaptPubSub(std::shared_ptr<p2p::PubSubService> ps) {
  return std::make_shared<ServiceAdapter>(std::move(ps));
}

// The later members are built from self_ and opts_, because the parameters have been moved from by
// then. Members are initialised in declaration order, so self_ must stay declared before
// self_text_ and self_did_, and opts_ before cache_ and seen_.
GossipDiscovery::GossipDiscovery(std::shared_ptr<PubSubAdapter> pubsub, libp2p::PeerId self,
                                 GossipOptions opts)
    : pubsub_(std::move(pubsub)),
      self_(std::move(self)),
      self_text_(self_.ToBase58()),
      self_did_(DIDOfPeer(self_)),
      opts_(std::move(opts)),
      cache_(opts_.max_cache_entries, opts_.max_cache_bytes),
      seen_(opts_.max_seen_announces) {}

std::shared_ptr<GossipDiscovery> NewGossipDiscovery(std::shared_ptr<PubSubAdapter> pubsub,
                                                    libp2p::PeerId self, GossipOptions opts) {
  return std::make_shared<GossipDiscovery>(std::move(pubsub), std::move(self), std::move(opts));
}

void GossipDiscovery::count(int64_t GossipStats::*counter) {
  std::unique_lock lock(stats_mu_);
  stats_.*counter += 1;
}

GossipStats GossipDiscovery::GetStats() const {
  std::shared_lock lock(stats_mu_);
  return stats_;
}

// Tells whether a key is this node's own peer or DID record. Such keys are pinned when written
// locally and refused when they come from the network. Capability keys are not covered: their
// lists are shared between peers.
bool GossipDiscovery::isOwnKey(const std::string& key) const {
  if (key.starts_with(kPeerPrefix)) return std::string_view(key).substr(kPeerPrefix.size()) == self_text_;
  // Without the check for an empty DID, the bare prefix with nothing after it would count as this
  // node's key.
  if (key.starts_with(kDIDPrefix) && !self_did_.empty()) {
    return std::string_view(key).substr(kDIDPrefix.size()) == self_did_;
  }
  return false;
}

// Pinned only for this node's own keys; a record written here for another peer can be evicted like
// a learned one. Pinning guards against eviction, not expiry: cacheGet and Prune drop an expired
// pinned entry too, so its lifetime has to be renewed by announcing again.
void GossipDiscovery::putLocal(const std::string& key, Bytes value) {
  CacheValue v{std::move(value), {}, false};
  size_t charge = v.Charge();
  std::lock_guard lock(cache_mu_);
  cache_.Put(key, std::move(v), now() + opts_.entry_ttl, charge, isOwnKey(key));
}

// Stores what came from the network; false means it was refused. An accepted value replaces the
// old one and starts a new lifetime.
bool GossipDiscovery::putLearned(const std::string& key, Bytes value) {
  if (isOwnKey(key) || value.size() > opts_.max_record_bytes) return false;
  CacheValue v{std::move(value), {}, false};
  size_t charge = v.Charge();
  std::lock_guard lock(cache_mu_);
  if (const auto* e = cache_.Find(key); e && e->pinned) return false;
  cache_.Put(key, std::move(v), now() + opts_.entry_ttl, charge);
  return true;
}

std::optional<Bytes> GossipDiscovery::cacheGet(const std::string& key) {
  std::lock_guard lock(cache_mu_);
  const auto* e = cache_.Find(key);
  if (!e) return std::nullopt;
  // An expired entry stays in the map until a read or a prune meets it, so it is dropped here and
  // reported as a miss.
  if (e->Expired(now())) {
    cache_.Erase(key);
    return std::nullopt;
  }
  return e->value.Encoded();
}

// Adds one peer to a capability's list under a single lock from the lookup to the Put, so that two
// additions at the same time cannot lose one another. A local call renews the lifetime even when
// the peer is already listed; a learned one does so only when it adds a peer.
void GossipDiscovery::addCapabilityPeer(const std::string& capability, const std::string& peer_id,
                                        bool local) {
  std::string key = std::string(kCapPrefix) + capability;
  // A list that names this node because of a local call must survive eviction, whoever else is on
  // it.
  bool pinned = local && peer_id == self_text_;
  auto t = now();
  std::lock_guard lock(cache_mu_);
  CacheValue list{{}, {}, true};
  if (const auto* e = cache_.Find(key)) {
    // Worked out before Take, which removes the entry that e points to.
    bool known = !e->Expired(t) && e->value.is_list &&
                 std::find(e->value.peers.begin(), e->value.peers.end(), peer_id) != e->value.peers.end();
    if (known && !local) return;  // unchanged: the entry keeps its expiry
    auto old = cache_.Take(key);
    // The pin carries over, so a learned peer joining this node's list does not make the list
    // evictable.
    pinned = pinned || old->pinned;
    // An expired list is not continued: the new one starts empty and holds just the peer being
    // added.
    if (!old->Expired(t) && old->value.is_list) list.peers = std::move(old->value.peers);
  }
  if (std::find(list.peers.begin(), list.peers.end(), peer_id) == list.peers.end()) {
    // With a limit of 3 and the list [self, A, B], adding C removes A and gives [self, B, C]. New
    // peers go to the end, so the front holds the oldest.
    if (list.peers.size() >= opts_.max_capability_peers) {
      // Full: the oldest peer other than this node makes room.
      auto oldest = std::find_if(list.peers.begin(), list.peers.end(),
                                 [&](const std::string& p) { return p != self_text_; });
      if (oldest != list.peers.end()) list.peers.erase(oldest);
    }
    list.peers.push_back(peer_id);
  }
  // Computed before the list is moved into the map.
  size_t charge = list.Charge();
  cache_.Put(key, std::move(list), t + opts_.entry_ttl, charge, pinned);
}

// Builds the envelope that HandleMessage takes apart; the ordered type writes the fields in the
// order they are set here.
OJson GossipDiscovery::message(const char* type, OJson payload) const {
  OJson m;
  m["type"] = type;
  m["senderId"] = self_text_;
  m["payload"] = std::move(payload);
  return m;
}

// Checks the envelope, then passes the payload to the handler for its type. author, not the
// senderId in the body, is what the handlers compare with a record's owner.
asio::awaitable<void> GossipDiscovery::HandleMessage(libp2p::PeerId from, libp2p::PeerId author,
                                                     std::string topic, Bytes data) {
  if (topic != kDiscoveryTopic) co_return;
  // Bounded before any tree is built: a value nested a hundred thousand levels deep would
  // otherwise take the process down on the first recursive copy.
  auto parsed = ParseBoundedJSON(data, MessageLimits());
  if (!parsed) {
    LogLimited("❌ GossipDiscovery: HandleMessage unmarshal error: {}", LogSafe(parsed.error().message()));
    co_return;
  }
  Json& msg = parsed.value();
  std::string type, sender;
  try {
    if (!msg.is_object()) throw std::invalid_argument("not a JSON object");
    // A missing or null field leaves the string empty, while a value of another type throws and
    // the message is dropped.
    if (auto t = msg.find("type"); t != msg.end() && !t->is_null()) type = t->get<std::string>();
    if (auto s = msg.find("senderId"); s != msg.end() && !s->is_null()) sender = s->get<std::string>();
  } catch (const std::exception& e) {
    LogLimited("❌ GossipDiscovery: HandleMessage unmarshal error: {}", LogSafe(e.what()));
    co_return;
  }
  // Skips messages that carry this node's own ID, so it does not answer its own queries.
  if (sender == self_text_) co_return;
  Json payload;
  // A missing payload stays null, which the handlers turn away as not being an object.
  if (auto p = msg.find("payload"); p != msg.end()) payload = std::move(*p);
  if (type == "query") {
    // The handler keeps a reference to payload, which lives in this coroutine's frame until the
    // await is over.
    co_await handleQuery(payload);
  } else if (type == "announce") {
    handleAnnounce(payload, author.ToBase58(), from);
  } else if (type == "response") {
    handleResponse(payload, author.ToBase58());
  } else {
    Log("⚠️ GossipDiscovery: unknown message type: {}", LogSafe(type));
  }
}

// Files an announced record in three places: the record under its peer, the peer under its DID,
// and the peer in the list of each capability. The checks come before the first write, so a
// refused record leaves the cache as it was. from is used for the log line only.
void GossipDiscovery::handleAnnounce(const Json& payload, const std::string& author,
                                     const libp2p::PeerId& from) {
  const Json* record = nullptr;
  int64_t seq = 0;
  try {
    if (!payload.is_object()) throw std::invalid_argument("not a JSON object");
    // Without a seq the number is 0, so such announcements from one author share a single mark and
    // count as repeats until it expires.
    if (auto s = payload.find("seq"); s != payload.end() && !s->is_null()) seq = s->get<int64_t>();
    if (auto r = payload.find("identity"); r != payload.end()) record = &*r;
  } catch (const std::exception& e) {
    Log("❌ GossipDiscovery: invalid announce payload: {}", LogSafe(e.what()));
    return;
  }
  static const Json kNull;
  // From here on record is not null: a missing record is handled as a JSON null, which takes the
  // card path and is refused there.
  if (!record) record = &kNull;

  // One announcement reaches us once per neighbour that relays it; it is handled once. The mark
  // names the signed author, so that nobody can mark another node's announcements as seen.
  {
    std::string mark = fmt::format("{}:{}", author, seq);
    std::lock_guard lock(seen_mu_);
    const auto* e = seen_.Find(mark);
    if (e && now() < e->expires_at) return;
    // Marked before the record is examined, so a bad announcement relayed by five neighbours is
    // examined and logged once, not five times.
    seen_.Put(mark, true, now() + opts_.entry_ttl);
  }
  count(&GossipStats::AnnounceRecv);

  // The record is filed under the peer its DID names: an identity record must name that same
  // peer, and a card (which names none) belongs to its DID's peer, not to the neighbour that
  // relayed it. Either is taken only from that peer itself.
  bool is_identity = record->is_object() && record->contains("peer_id") &&
                     (*record)["peer_id"].is_string() &&
                     !(*record)["peer_id"].get<std::string>().empty();
  const char* kind = is_identity ? "AgentIdentity" : "AgentCard";
  // Returns nothing, so "return refuse(...)" logs the reason and leaves the handler in one
  // statement.
  auto refuse = [&](const std::string& why) {
    Log("❌ GossipDiscovery: invalid {}: {}", kind, LogSafe(why));
  };
  v1::AgentIdentity rec;
  std::vector<std::string> capabilities;
  std::string peer_id;
  if (is_identity) {
    auto decoded = FromPlainJSON(*record, &rec);
    if (!decoded || rec.did().empty()) return refuse(decoded ? "" : decoded.error().message());
    auto owner = PeerIDOfRecord(rec);
    if (!owner) return refuse(owner.error().message());
    peer_id = owner.value();
    capabilities.assign(rec.capabilities().begin(), rec.capabilities().end());
  } else {
    v1::AgentCard card;
    auto decoded = record->is_object() ? FromPlainJSON(*record, &card)
                                       : Result<void>(Error("not a JSON object"));
    if (!decoded || card.did().empty()) return refuse(decoded ? "" : decoded.error().message());
    auto owner = PeerIDForDID(card.did());
    if (!owner) return refuse(owner.error().message());
    peer_id = owner.value();
    // A card fills in only the DID of rec, which is all the code below needs from it.
    rec.set_did(card.did());
    capabilities.assign(card.capabilities().begin(), card.capabilities().end());
  }
  // Compared after both branches, so identities and cards obey the same rule. An announcement
  // signed by B that carries A's record stops here.
  if (author != peer_id) return refuse("record of peer " + peer_id + " announced by " + author);
  // The record is kept as JSON with the fields it arrived with, not re-encoded from the decoded
  // message. The size limit applies to this text, not to the message on the wire.
  std::string text = record->dump();
  if (text.size() > opts_.max_record_bytes) {
    return refuse(fmt::format("record of {} bytes, over {}", text.size(), opts_.max_record_bytes));
  }
  std::string peer_key = std::string(kPeerPrefix) + peer_id;
  std::string did_key = std::string(kDIDPrefix) + rec.did();
  if (isOwnKey(peer_key) || isOwnKey(did_key)) return refuse("record of this node");

  putLearned(peer_key, ToBytes(text));
  putLearned(did_key, ToBytes(peer_id));
  for (const auto& c : capabilities) addCapabilityPeer(c, peer_id, false);
  Log("📡 GossipDiscovery: received announce from {}, DID={}", libp2p::ShortPeerID(from.ToBase58()),
      CutForLog(rec.did()));
}

// Answers from the cache alone and stays silent when it has nothing, leaving the question to other
// nodes. The key may be of any kind the cache holds, capability lists included.
asio::awaitable<void> GossipDiscovery::handleQuery(const Json& payload) {
  count(&GossipStats::QueryRecv);
  if (!payload.is_object()) co_return;
  auto k = payload.find("key");
  if (k == payload.end() || !k->is_string()) co_return;
  std::string key = k->get<std::string>();
  auto value = cacheGet(key);
  if (!value) co_return;
  OJson response;
  response["key"] = key;
  // The value is bytes and goes into a JSON string, hence base64; handleResponse reverses it.
  response["value"] = Base64Encode(*value);
  count(&GossipStats::ResponseSent);
  // No caller's context reaches this point, so the publish gets a time limit of its own. Its
  // result is ignored: the asker has a timeout if nothing arrives.
  auto limit = Context::WithTimeout(Context::Background(), opts_.response_publish_timeout);
  (void)co_await pubsub_->PublishJSON(limit, kDiscoveryTopic, message("response", std::move(response)));
}

// Accepts an answer only for a key with an open lookup, then checks it, caches it and wakes the
// waiting lookup, in that order. A refused answer leaves the lookup waiting, so a later good one
// can still fill it.
void GossipDiscovery::handleResponse(const Json& payload, const std::string& author) {
  count(&GossipStats::ResponseRecv);
  if (!payload.is_object()) return;
  auto k = payload.find("key");
  auto v = payload.find("value");
  if (k == payload.end() || !k->is_string()) return;
  std::string key = k->get<std::string>();
  // Answers go to every node on the topic; only those for a lookup of ours are taken, so that
  // nobody fills the cache with keys nobody asked about.
  Slot slot;
  {
    std::lock_guard lock(pending_mu_);
    // The slot is copied out so that the checks and the send run without the lock; if the lookup
    // ends meanwhile, the copy keeps the slot alive.
    if (auto it = pending_.find(key); it != pending_.end()) slot = it->second;
  }
  if (!slot) return;
  Bytes value;
  // A missing or null value leaves the bytes empty and goes on to the checks; text that is not
  // base64 ends here.
  if (v != payload.end() && !v->is_null()) {
    if (!v->is_string() || !Base64Decode(v->get<std::string>(), &value)) return;
  }
  auto kindOf = [&] {
    if (!key.starts_with(kPeerPrefix)) return "AgentIdentity";
    auto rec = ParseIdentityFromJSON(ToString(value));
    return rec && rec.value().peer_id().empty() ? "AgentCard" : "AgentIdentity";
  };
  // Only what the key's DID vouches for is taken, or what the peer named says of itself:
  // otherwise any node could answer a lookup of someone else's DID with itself.
  Result<void> ok = value.size() > opts_.max_record_bytes
                        ? Result<void>(Error(fmt::format("answer of {} bytes, over {}", value.size(),
                                                         opts_.max_record_bytes)))
                        : CheckResponse(key, value, author);
  if (ok && isOwnKey(key)) ok = Error("answer for this node's own " + key);
  if (!ok) {
    Log("❌ GossipDiscovery: invalid {}: {}", kindOf(), LogSafe(ok.error().message()));
    return;
  }
  // Cached before the send, which moves the value away. The woken lookup can then already find it
  // in the cache.
  putLearned(key, value);
  (void)slot->values.try_send(boost::system::error_code(), std::move(value));
}

// Has three outcomes: the answer's bytes, an empty optional when query_timeout passes, and an
// error when the publish fails or the context ends. key is a reference, so the caller must keep it
// alive throughout; both callers hold it in their own frame.
asio::awaitable<Result<std::optional<Bytes>>> GossipDiscovery::lookup(Context ctx,
                                                                      const std::string& key) {
  auto slot = std::make_shared<PendingSlot>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(pending_mu_);
    // Registered before the query is published: handleResponse drops answers without a
    // registration, and a fast one could otherwise come too early.
    pending_[key] = slot;  // a later lookup of the same key takes the registration over
  }
  auto unregister = [&] {
    std::lock_guard lock(pending_mu_);
    // Compared by slot, not only by key: if a later lookup has taken the key over, the earlier one
    // must not remove its registration when it ends.
    if (auto it = pending_.find(key); it != pending_.end() && it->second == slot) pending_.erase(it);
  };
  OJson query;
  query["key"] = key;
  count(&GossipStats::QuerySent);
  auto published = co_await pubsub_->PublishJSON(ctx, kDiscoveryTopic, message("query", std::move(query)));
  if (!published) {
    unregister();
    co_return wrap("publish query", published.error());
  }
  asio::steady_timer timeout(co_await asio::this_coro::executor, opts_.query_timeout);
  auto r = co_await (slot->values.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                     timeout.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx.Wait());
  unregister();
  if (r.index() == 0) co_return std::optional<Bytes>(std::move(std::get<1>(std::get<0>(r))));
  // The timer may win although the context has ended as well; that is reported as the context's
  // error, not as a query timeout.
  if (r.index() == 2 || ctx.Done()) co_return ctx.Err();
  co_return std::optional<Bytes>();
}

// A cached record that cannot be parsed is dropped, unless pinned, and the network is asked. The
// answer needs no caching here, since handleResponse has already done that.
asio::awaitable<Result<v1::AgentIdentity>> GossipDiscovery::DiscoverByPeerID(Context ctx,
                                                                            std::string peer_id) {
  std::string key = std::string(kPeerPrefix) + peer_id;
  if (auto cached = cacheGet(key)) {
    count(&GossipStats::CacheHits);
    auto rec = ParseIdentityFromJSON(ToString(*cached));
    if (rec) co_return rec;
    std::lock_guard lock(cache_mu_);
    if (const auto* e = cache_.Find(key); e && !e->pinned) cache_.Erase(key);
  }
  count(&GossipStats::CacheMisses);
  auto answer = co_await lookup(ctx, key);
  if (!answer) co_return answer.error();
  if (!answer.value()) co_return Error("query timeout for peer " + peer_id, ErrorKind::kDeadlineExceeded);
  co_return ParseIdentityFromJSON(ToString(*answer.value()));
}

// Resolves the DID to a peer ID and then the peer ID to its record. Each step may send its own
// query, so with nothing cached the call can last two query timeouts.
asio::awaitable<Result<v1::AgentIdentity>> GossipDiscovery::DiscoverByDID(Context ctx,
                                                                         std::string did) {
  std::string key = std::string(kDIDPrefix) + did;
  if (auto cached = cacheGet(key)) co_return co_await DiscoverByPeerID(ctx, ToString(*cached));
  auto answer = co_await lookup(ctx, key);
  if (!answer) co_return answer.error();
  if (!answer.value()) co_return Error("query timeout for DID " + did, ErrorKind::kDeadlineExceeded);
  putLearned(key, *answer.value());
  co_return co_await DiscoverByPeerID(ctx, ToString(*answer.value()));
}

// Stores the record locally before publishing, so a failed publish still leaves this node able to
// answer queries for it. Each call also renews the lifetime of the local entries.
asio::awaitable<Result<void>> GossipDiscovery::AnnounceIdentity(Context ctx,
                                                               const identity::QOVIdentity& id) {
  OJson record;
  try {
    record = ToPlainJSON(IdentityRecord(id, true));
  } catch (const std::exception& e) {
    co_return wrap("marshal identity", Error(e.what()));
  }
  putLocal(std::string(kPeerPrefix) + id.PeerID, ToBytes(DumpJSON(record)));
  putLocal(std::string(kDIDPrefix) + id.DID, ToBytes(id.PeerID));
  for (const auto& c : id.Capabilities) addCapabilityPeer(c, id.PeerID, true);
  OJson payload;
  payload["identity"] = std::move(record);
  // Milliseconds give each new announcement a new mark at the receivers, which would otherwise
  // drop it as a repeat; two within the same millisecond share one.
  payload["seq"] = UnixMillis(now());
  count(&GossipStats::AnnounceSent);
  co_return co_await pubsub_->PublishJSON(ctx, kDiscoveryTopic, message("announce", std::move(payload)));
}

asio::awaitable<Result<void>> GossipDiscovery::AnnounceAgentCard(Context ctx,
                                                                const v1::AgentCard& card,
                                                                std::string peer_id) {
  OJson json;
  try {
    json = ToPlainJSON(card);
  } catch (const std::exception& e) {
    co_return wrap("marshal card", Error(e.what()));
  }
  putLocal(std::string(kPeerPrefix) + peer_id, ToBytes(DumpJSON(json)));
  putLocal(std::string(kDIDPrefix) + card.did(), ToBytes(peer_id));
  for (const auto& c : card.capabilities()) addCapabilityPeer(c, peer_id, true);
  OJson payload;
  // A card travels in the same "identity" field as an identity record; the receiver tells them
  // apart by peer_id.
  payload["identity"] = std::move(json);
  payload["seq"] = UnixMillis(now());
  count(&GossipStats::AnnounceSent);
  Log("📡 GossipDiscovery: announcing card {} (DID={}, peer={})", LogSafe(card.name()),
      LogSafe(CutBytes(card.did(), 20)), LogSafe(CutBytes(peer_id, 12)));
  co_return co_await pubsub_->PublishJSON(ctx, kDiscoveryTopic, message("announce", std::move(payload)));
}

// id is taken by value: the loop owns it for its whole life, and AnnounceIdentity holds a
// reference to it at each round.
asio::awaitable<void> GossipDiscovery::StartAnnounceLoop(Context ctx, identity::QOVIdentity id) {
  using Clock = std::chrono::steady_clock;
  Ticker<Clock> ticker(Clock::now(), opts_.announce_interval);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!ctx.Done()) {
    if (!ticker.Take(Clock::now())) {
      // Waits until the ticker is due, then goes round again, so the context and the ticker are
      // both checked before announcing. The steady clock keeps the pace even when the system time
      // is set.
      timer.expires_at(ticker.Due());
      co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx.Wait());
      continue;
    }
    auto r = co_await AnnounceIdentity(ctx, id);
    // A failure is only logged; the loop tries again at a later tick.
    if (!r) Log("⚠️ GossipDiscovery: announce failed: {}", LogSafe(r.error().message()));
  }
}

asio::awaitable<void> GossipDiscovery::StartPruneLoop(Context ctx) {
  while (!ctx.Done()) {
    co_await Sleep(ctx, opts_.prune_interval);
    // The sleep also ends with the context, and no prune should start then.
    if (ctx.Done()) break;
    if (size_t n = PruneCache(); n > 0) Log("🧹 GossipDiscovery: pruned {} expired cache entries", n);
  }
}

asio::awaitable<Result<void>> GossipDiscovery::RegisterCapability(Context ctx,
                                                                 std::string capability,
                                                                 std::string peer_id) {
  addCapabilityPeer(capability, peer_id, true);
  identity::QOVIdentity only;
  only.PeerID = peer_id;
  only.Capabilities = {capability};
  co_return co_await AnnounceIdentity(ctx, only);
}

// Lists peers with a live record, oldest write first, which is the order ForEach walks in. A key
// that is only the prefix names no peer and is skipped.
std::vector<std::string> GossipDiscovery::GetCachedPeers() const {
  std::vector<std::string> peers;
  auto t = now();
  std::lock_guard lock(cache_mu_);
  cache_.ForEach([&](const std::string& key, const auto& e) {
    if (key.size() > kPeerPrefix.size() && key.starts_with(kPeerPrefix) && !e.Expired(t)) {
      peers.push_back(key.substr(kPeerPrefix.size()));
    }
  });
  return peers;
}

// Includes expired entries that no read or prune has removed yet.
size_t GossipDiscovery::CacheSize() const {
  std::lock_guard lock(cache_mu_);
  return cache_.Size();
}

// The sum of the charges, keys and overhead included, so it is larger than the stored values
// alone.
size_t GossipDiscovery::CacheBytes() const {
  std::lock_guard lock(cache_mu_);
  return cache_.Bytes();
}

std::map<std::string, std::string> GossipDiscovery::DebugDumpCache() const {
  std::map<std::string, std::string> out;
  auto t = now();
  std::lock_guard lock(cache_mu_);
  cache_.ForEach([&](const std::string& key, const auto& e) {
    // Values are cut to 50 bytes, so a long record or list shows only its beginning.
    if (!e.Expired(t)) out[key] = std::string(CutBytes(ToString(e.value.Encoded()), 50));
  });
  return out;
}

// Like cacheGet, but leaves an expired entry in place, which lets it be const.
std::optional<Bytes> GossipDiscovery::PeekCache(const std::string& key) const {
  std::lock_guard lock(cache_mu_);
  const auto* e = cache_.Find(key);
  if (!e || e->Expired(now())) return std::nullopt;
  return e->value.Encoded();
}

// Uses one time for both maps and takes their locks in turn, not together. The count returned
// covers cache entries only, not the seen marks removed.
size_t GossipDiscovery::PruneCache() {
  auto t = now();
  size_t removed;
  {
    std::lock_guard lock(cache_mu_);
    removed = cache_.Prune(t);
  }
  std::lock_guard lock(seen_mu_);
  seen_.Prune(t);
  return removed;
}

}  // namespace qov::discovery
