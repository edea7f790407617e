#include "pkg/discovery/gossip.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/p2p/pubsub.h"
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
    return ps_->Publish(std::move(ctx), std::move(topic), std::move(data));
  }
  asio::awaitable<Result<void>> PublishJSON(Context ctx, std::string topic, OJson value) override {
    return ps_->PublishJSON(std::move(ctx), std::move(topic), std::move(value));
  }

 private:
  std::shared_ptr<p2p::PubSubService> ps_;
};


asio::awaitable<void> Sleep(const Context& ctx, std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await (t.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx.Wait());
}

}  // namespace

std::shared_ptr<PubSubAdapter> AdaptPubSub(std::shared_ptr<p2p::PubSubService> ps) {
  return std::make_shared<ServiceAdapter>(std::move(ps));
}

GossipDiscovery::GossipDiscovery(std::shared_ptr<PubSubAdapter> pubsub, libp2p::PeerId self,
                                 GossipOptions opts)
    : pubsub_(std::move(pubsub)),
      self_(std::move(self)),
      self_text_(self_.ToBase58()),
      opts_(std::move(opts)),
      cache_(opts_.max_cache_entries),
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

void GossipDiscovery::cachePut(const std::string& key, Bytes value) {
  std::lock_guard lock(cache_mu_);
  cache_.Put(key, std::move(value), now() + opts_.entry_ttl);
}

std::optional<Bytes> GossipDiscovery::cacheGet(const std::string& key) {
  std::lock_guard lock(cache_mu_);
  const auto* e = cache_.Find(key);
  if (!e) return std::nullopt;
  if (e->Expired(now())) {
    cache_.Erase(key);
    return std::nullopt;
  }
  return e->value;
}

void GossipDiscovery::addCapabilityPeer(const std::string& capability, const std::string& peer_id,
                                        bool store_unchanged) {
  std::string key = std::string(kCapPrefix) + capability;
  std::lock_guard lock(cache_mu_);
  std::vector<std::string> peers;
  if (const auto* e = cache_.Find(key); e && !e->Expired(now())) {
    auto list = Json::parse(e->value, nullptr, false);
    if (list.is_array()) {
      for (const auto& p : list) {
        if (p.is_string()) peers.push_back(p.get<std::string>());
      }
    }
  }
  bool added = std::find(peers.begin(), peers.end(), peer_id) == peers.end();
  if (added) peers.push_back(peer_id);
  if (!added && !store_unchanged) return;
  cache_.Put(key, ToBytes(Json(peers).dump()), now() + opts_.entry_ttl);
}

OJson GossipDiscovery::message(const char* type, OJson payload) const {
  OJson m;
  m["type"] = type;
  m["senderId"] = self_text_;
  m["payload"] = std::move(payload);
  return m;
}

asio::awaitable<void> GossipDiscovery::HandleMessage(libp2p::PeerId from, std::string topic,
                                                     Bytes data) {
  if (topic != kDiscoveryTopic) co_return;
  Json msg;
  std::string type, sender;
  try {
    msg = Json::parse(data.begin(), data.end());
    if (!msg.is_object()) throw std::invalid_argument("not a JSON object");
    if (auto t = msg.find("type"); t != msg.end() && !t->is_null()) type = t->get<std::string>();
    if (auto s = msg.find("senderId"); s != msg.end() && !s->is_null()) sender = s->get<std::string>();
  } catch (const std::exception& e) {
    Log("❌ GossipDiscovery: HandleMessage unmarshal error: {}", e.what());
    co_return;
  }
  if (sender == self_text_) co_return;
  Json payload = msg.contains("payload") ? msg["payload"] : Json();
  if (type == "query") {
    co_await handleQuery(payload);
  } else if (type == "announce") {
    handleAnnounce(payload, sender, from);
  } else if (type == "response") {
    handleResponse(payload);
  } else {
    Log("⚠️ GossipDiscovery: unknown message type: {}", type);
  }
}

void GossipDiscovery::handleAnnounce(const Json& payload, const std::string& sender,
                                     const libp2p::PeerId& from) {
  Json record;
  int64_t seq = 0;
  try {
    if (!payload.is_object()) throw std::invalid_argument("not a JSON object");
    if (auto s = payload.find("seq"); s != payload.end() && !s->is_null()) seq = s->get<int64_t>();
    if (auto r = payload.find("identity"); r != payload.end()) record = *r;
  } catch (const std::exception& e) {
    Log("❌ GossipDiscovery: invalid announce payload: {}", e.what());
    return;
  }

  // One announcement reaches us once per neighbour that relays it; it is handled once.
  {
    std::string mark = fmt::format("{}:{}", sender, seq);
    std::lock_guard lock(seen_mu_);
    const auto* e = seen_.Find(mark);
    if (e && now() < e->expires_at) return;
    seen_.Put(mark, true, now() + opts_.entry_ttl);
  }
  count(&GossipStats::AnnounceRecv);

  // The record is filed under the peer its DID names: an identity record must name that same
  // peer, and a card (which names none) belongs to its DID's peer, not to the neighbour that
  // relayed it.
  bool is_identity = record.is_object() && record.contains("peer_id") &&
                     record["peer_id"].is_string() && !record["peer_id"].get<std::string>().empty();
  v1::AgentIdentity rec;
  std::vector<std::string> capabilities;
  std::string peer_id;
  if (is_identity) {
    auto decoded = FromPlainJSON(record, &rec);
    if (!decoded || rec.did().empty()) {
      Log("❌ GossipDiscovery: invalid AgentIdentity: {}", decoded ? "" : decoded.error().message());
      return;
    }
    auto owner = PeerIDOfRecord(rec);
    if (!owner) {
      Log("❌ GossipDiscovery: invalid AgentIdentity: {}", owner.error().message());
      return;
    }
    peer_id = owner.value();
    capabilities.assign(rec.capabilities().begin(), rec.capabilities().end());
  } else {
    v1::AgentCard card;
    auto decoded = record.is_object() ? FromPlainJSON(record, &card)
                                      : Result<void>(Error("not a JSON object"));
    if (!decoded || card.did().empty()) {
      Log("❌ GossipDiscovery: invalid AgentCard: {}", decoded ? "" : decoded.error().message());
      return;
    }
    auto owner = PeerIDForDID(card.did());
    if (!owner) {
      Log("❌ GossipDiscovery: invalid AgentCard: {}", owner.error().message());
      return;
    }
    peer_id = owner.value();
    rec.set_did(card.did());
    capabilities.assign(card.capabilities().begin(), card.capabilities().end());
  }

  cachePut(std::string(kPeerPrefix) + peer_id, ToBytes(record.dump()));
  cachePut(std::string(kDIDPrefix) + rec.did(), ToBytes(peer_id));
  for (const auto& c : capabilities) addCapabilityPeer(c, peer_id, false);
  Log("📡 GossipDiscovery: received announce from {}, DID={}", libp2p::ShortPeerID(from.ToBase58()),
      CutForLog(rec.did()));
}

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
  response["value"] = Base64Encode(*value);
  count(&GossipStats::ResponseSent);
  auto limit = Context::WithTimeout(Context::Background(), opts_.response_publish_timeout);
  (void)co_await pubsub_->PublishJSON(limit, kDiscoveryTopic, message("response", std::move(response)));
}

void GossipDiscovery::handleResponse(const Json& payload) {
  count(&GossipStats::ResponseRecv);
  if (!payload.is_object()) return;
  auto k = payload.find("key");
  auto v = payload.find("value");
  if (k == payload.end() || !k->is_string()) return;
  Bytes value;
  if (v != payload.end() && !v->is_null()) {
    if (!v->is_string() || !Base64Decode(v->get<std::string>(), &value)) return;
  }
  std::string key = k->get<std::string>();
  // Only what the key's DID vouches for is taken: otherwise any node could answer a lookup of
  // someone else's DID with itself.
  if (auto ok = CheckResponse(key, value); !ok) {
    bool card = false;
    if (key.starts_with(kPeerPrefix)) {
      auto rec = ParseIdentityFromJSON(ToString(value));
      card = rec && rec.value().peer_id().empty();
    }
    Log("❌ GossipDiscovery: invalid {}: {}", card ? "AgentCard" : "AgentIdentity", ok.error().message());
    return;
  }
  cachePut(key, value);
  Slot slot;
  {
    std::lock_guard lock(pending_mu_);
    if (auto it = pending_.find(key); it != pending_.end()) slot = it->second;
  }
  if (slot) (void)slot->values.try_send(boost::system::error_code(), std::move(value));
}

asio::awaitable<Result<std::optional<Bytes>>> GossipDiscovery::lookup(Context ctx,
                                                                      const std::string& key) {
  auto slot = std::make_shared<PendingSlot>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(pending_mu_);
    pending_[key] = slot;  // a later lookup of the same key takes the registration over
  }
  auto unregister = [&] {
    std::lock_guard lock(pending_mu_);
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
  if (r.index() == 2 || ctx.Done()) co_return ctx.Err();
  co_return std::optional<Bytes>();
}

asio::awaitable<Result<v1::AgentIdentity>> GossipDiscovery::DiscoverByPeerID(Context ctx,
                                                                            std::string peer_id) {
  std::string key = std::string(kPeerPrefix) + peer_id;
  if (auto cached = cacheGet(key)) {
    count(&GossipStats::CacheHits);
    auto rec = ParseIdentityFromJSON(ToString(*cached));
    if (rec) co_return rec;
    std::lock_guard lock(cache_mu_);
    cache_.Erase(key);
  }
  count(&GossipStats::CacheMisses);
  auto answer = co_await lookup(ctx, key);
  if (!answer) co_return answer.error();
  if (!answer.value()) co_return Error("query timeout for peer " + peer_id, ErrorKind::kDeadlineExceeded);
  co_return ParseIdentityFromJSON(ToString(*answer.value()));
}

asio::awaitable<Result<v1::AgentIdentity>> GossipDiscovery::DiscoverByDID(Context ctx,
                                                                         std::string did) {
  std::string key = std::string(kDIDPrefix) + did;
  if (auto cached = cacheGet(key)) co_return co_await DiscoverByPeerID(ctx, ToString(*cached));
  auto answer = co_await lookup(ctx, key);
  if (!answer) co_return answer.error();
  if (!answer.value()) co_return Error("query timeout for DID " + did, ErrorKind::kDeadlineExceeded);
  cachePut(key, *answer.value());
  co_return co_await DiscoverByPeerID(ctx, ToString(*answer.value()));
}

asio::awaitable<Result<void>> GossipDiscovery::AnnounceIdentity(Context ctx,
                                                               const identity::QOVIdentity& id) {
  OJson record;
  try {
    record = ToPlainJSON(IdentityRecord(id, true));
  } catch (const std::exception& e) {
    co_return wrap("marshal identity", Error(e.what()));
  }
  cachePut(std::string(kPeerPrefix) + id.PeerID, ToBytes(DumpJSON(record)));
  cachePut(std::string(kDIDPrefix) + id.DID, ToBytes(id.PeerID));
  for (const auto& c : id.Capabilities) addCapabilityPeer(c, id.PeerID, true);
  OJson payload;
  payload["identity"] = std::move(record);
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
  cachePut(std::string(kPeerPrefix) + peer_id, ToBytes(DumpJSON(json)));
  cachePut(std::string(kDIDPrefix) + card.did(), ToBytes(peer_id));
  for (const auto& c : card.capabilities()) addCapabilityPeer(c, peer_id, true);
  OJson payload;
  payload["identity"] = std::move(json);
  payload["seq"] = UnixMillis(now());
  count(&GossipStats::AnnounceSent);
  Log("📡 GossipDiscovery: announcing card {} (DID={}, peer={})", card.name(),
      CutBytes(card.did(), 20), CutBytes(peer_id, 12));
  co_return co_await pubsub_->PublishJSON(ctx, kDiscoveryTopic, message("announce", std::move(payload)));
}

asio::awaitable<void> GossipDiscovery::StartAnnounceLoop(Context ctx, identity::QOVIdentity id) {
  while (!ctx.Done()) {
    co_await Sleep(ctx, opts_.announce_interval);
    if (ctx.Done()) break;
    auto r = co_await AnnounceIdentity(ctx, id);
    if (!r) Log("⚠️ GossipDiscovery: announce failed: {}", r.error().message());
  }
}

asio::awaitable<void> GossipDiscovery::StartPruneLoop(Context ctx) {
  while (!ctx.Done()) {
    co_await Sleep(ctx, opts_.prune_interval);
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

size_t GossipDiscovery::CacheSize() const {
  std::lock_guard lock(cache_mu_);
  return cache_.Size();
}

std::map<std::string, std::string> GossipDiscovery::DebugDumpCache() const {
  std::map<std::string, std::string> out;
  auto t = now();
  std::lock_guard lock(cache_mu_);
  cache_.ForEach([&](const std::string& key, const auto& e) {
    if (!e.Expired(t)) out[key] = std::string(CutBytes(ToString(e.value), 50));
  });
  return out;
}

std::optional<Bytes> GossipDiscovery::PeekCache(const std::string& key) const {
  std::lock_guard lock(cache_mu_);
  const auto* e = cache_.Find(key);
  if (!e || e->Expired(now())) return std::nullopt;
  return e->value;
}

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
