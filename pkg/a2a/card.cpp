/*
 * Publishes this node's signed agent card and finds the cards of other agents. PublishCard stamps
 * and signs a card, keeps it in memory, saves it to disk, then offers it to the DHT and to gossip.
 * Lookups go from the local cache or label index outwards, and what the network returns is checked
 * against the requested DID before storeLearned caches it. The own card, the cache, the label
 * index, the gossip provider and the publish callback share mu_, which is released before each
 * co_await. A service must be owned by a shared_ptr, because publishing calls shared_from_this.
 */
#include "pkg/a2a/card.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/identity/did.h"
#include "pkg/util/bounded_json.h"
#include "pkg/util/file.h"
#include "pkg/util/gofmt.h"
#include "pkg/util/log.h"
#include "pkg/util/plain_json.h"
#include "pkg/util/spawn.h"

namespace qov::a2a {

namespace asio = boost::asio;

namespace {

// Wall-clock milliseconds since the Unix epoch, the unit PublishCard writes into updated_at and
// therefore into the signed bytes.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Every label a card is indexed under: its capabilities, then the tags of its skills in order.
std::vector<std::string> LabelsOf(const v1::AgentCard& card) {
  std::vector<std::string> labels(card.capabilities().begin(), card.capabilities().end());
  // Duplicates stay in: capabilities {"a"} and a skill tagged {"a", "b"} give {"a", "a", "b"}.
  // Callers that need membership build a set from the result.
  for (const auto& skill : card.skills())
    labels.insert(labels.end(), skill.tags().begin(), skill.tags().end());
  return labels;
}

// The peer ID text a did:key DID names.
Result<std::string> PeerOfDID(const std::string& did) {
  // Fails when no public key can be read from the DID; DiscoverByCapability relies on that to
  // reject DHT values that are not DIDs.
  QOV_TRY(auto key, identity::PublicKeyFromDID(did));
  return identity::PeerIDFromEd25519PublicKey(key);
}

}  // namespace

// Signer and verifier must build identical bytes, so a change to the fields, their order or the
// separator makes signatures already published fail. DID "did:key:zX", name "bob" and updated_at
// 1700 give "did:key:zX:bob:1700".
std::string CardToSignBytes(const v1::AgentCard& card) {
  return fmt::format("{}:{}:{}", card.did(), card.name(), card.updated_at());
}

// The record's updated_at fills both timestamps. Skills and signature stay unset, so such a card
// is labelled by its capabilities alone and could not pass the signature check in cardFromDHT;
// cardFromRecord applies its own checks instead.
v1::AgentCard AgentIDToCard(const v1::AgentIdentity& rec) {
  v1::AgentCard card;
  card.set_did(rec.did());
  card.set_name(rec.name());
  card.set_description(rec.description());
  *card.mutable_capabilities() = rec.capabilities();
  card.set_created_at(rec.updated_at());
  card.set_updated_at(rec.updated_at());
  return card;
}

// Skill tags count as capabilities here, and the comparison is exact, case included. An empty list
// is satisfied by any card.
bool HasAllCapabilities(const v1::AgentCard& card, const std::vector<std::string>& capabilities) {
  auto labels = LabelsOf(card);
  std::unordered_set<std::string> have(labels.begin(), labels.end());
  return std::all_of(capabilities.begin(), capabilities.end(),
                     [&](const std::string& c) { return have.contains(c); });
}

// my_did_ is read through the member identity_, since the parameter has already been moved from;
// identity_ must therefore be declared before my_did_ in the class.
AgentCardService::AgentCardService(std::shared_ptr<IdentityProvider> identity,
                                   std::shared_ptr<DHTProvider> dht, std::string data_dir,
                                   CardOptions opts)
    : identity_(std::move(identity)),
      dht_(std::move(dht)),
      data_dir_(std::move(data_dir)),
      opts_(std::move(opts)),
      my_did_(identity_->GetDID()),
      cache_(opts_.max_cards, opts_.max_cache_bytes),
      cap_index_(opts_.max_labels, opts_.max_dids_per_label, opts_.max_index_entries) {
  cache_.Pin(my_did_);
  cap_index_.Pin(my_did_);
}

std::shared_ptr<AgentCardService> NewAgentCardService(std::shared_ptr<IdentityProvider> identity,
                                                      std::shared_ptr<DHTProvider> dht,
                                                      std::string data_dir, CardOptions opts) {
  auto s = std::make_shared<AgentCardService>(std::move(identity), std::move(dht),
                                              std::move(data_dir), std::move(opts));
  // Runs before the service is handed out, so callers see a saved card from the start. A failed
  // load is only logged and the service is still returned.
  s->LoadCard();
  return s;
}

void AgentCardService::SetGossipDiscovery(std::shared_ptr<GossipDiscoveryProvider> gossip) {
  std::unique_lock lock(mu_);
  gossip_ = std::move(gossip);
}

void AgentCardService::OnPublish(PublishCallback callback) {
  std::unique_lock lock(mu_);
  on_publish_ = std::move(callback);
}

// Returns a copy of the pointer, so a caller can await the provider without holding mu_, and the
// provider outlives a concurrent SetGossipDiscovery.
std::shared_ptr<GossipDiscoveryProvider> AgentCardService::gossip() const {
  std::shared_lock lock(mu_);
  return gossip_;
}

// Callers check data_dir_ first: with an empty one the path would point at the filesystem root.
std::string AgentCardService::cardPath() const { return data_dir_ + "/" + kCardFileName; }

// ---- the card file -------------------------------------------------------------------------

Result<void> AgentCardService::SaveCard(const v1::AgentCard& card) {
  if (data_dir_.empty()) return Error("dataDir not set");
  std::string text;
  try {
    // The whole text is built before the file is touched, so a card that cannot be converted
    // leaves the previous file as it was.
    text = DumpJSON(ToPlainJSON(card), 2);
  } catch (const std::exception& e) {
    return wrap("marshal", Error(e.what()));
  }
  std::string path = cardPath();
  if (auto w = WriteFileAtomic(path, text, 0600); !w) return wrap("write", w.error());
  Log("💾 AgentCard saved to {}", path);
  return Ok();
}

// Takes the card by value because the coroutine suspends before using it. Without a disk pool the
// write happens inline on the caller's executor.
asio::awaitable<Result<void>> AgentCardService::saveOnDisk(v1::AgentCard card) {
  if (!opts_.disk) co_return SaveCard(card);
  auto home = co_await asio::this_coro::executor;
  // The completion is bound to the pool, or the coroutine would resume on its own executor and
  // write the file on the network thread.
  co_await asio::post(asio::bind_executor(opts_.disk, asio::use_awaitable));
  auto r = SaveCard(card);
  // Hop back to the starting executor, so that the caller does not carry on with its network work
  // on a disk thread.
  co_await asio::post(asio::bind_executor(home, asio::use_awaitable));
  co_return r;
}

void AgentCardService::LoadCard() {
  if (data_dir_.empty()) return;
  std::string path = cardPath();
  auto text = ReadFile(path);
  if (!text) {
    Log("⚠️ No saved AgentCard found at {}", path);
    return;
  }
  v1::AgentCard card;
  auto json = ParseBoundedJSON(std::string_view(text.value()));
  // A parse error is carried over into decoded, so one branch below reports both kinds of failure.
  // The object check after it reads json.value() only when decoded holds, which implies that
  // parsing succeeded.
  auto decoded = json ? FromPlainJSON(json.value(), &card) : Result<void>(json.error());
  if (decoded && !json.value().is_object()) decoded = Error("not a JSON object");
  if (!decoded) {
    Log("❌ Failed to unmarshal saved AgentCard: {}", decoded.error().message());
    return;
  }
  // A card file copied from another node's data directory names that node: it is not ours to
  // serve, so it stays on disk untouched and the node runs without a card.
  if (card.did() != my_did_) {
    Log("⚠️ Saved AgentCard at {} belongs to {}, not to this node: not loaded", path,
        LogSafe(CutBytes(card.did(), 20)));
    return;
  }
  {
    // The own card and its cache entry change under one lock, so no reader sees one without the
    // other.
    std::unique_lock lock(mu_);
    my_card_ = card;
    cache_.Put(my_did_, card);
  }
  Log("📂 Loaded saved AgentCard: {} ({})", LogSafe(card.name()), CutBytes(card.did(), 20));
}

// ---- publishing ----------------------------------------------------------------------------

void AgentCardService::indexOwn(const v1::AgentCard& card) {
  auto labels = LabelsOf(card);
  std::unordered_set<std::string> now(labels.begin(), labels.end());
  std::unique_lock lock(mu_);
  // Labels an earlier card of ours carried and this one does not: ours no longer.
  for (const auto& old : cap_index_.LabelsOf(my_did_)) {
    if (!now.contains(old)) cap_index_.Remove(old, my_did_);
  }
  for (const auto& label : labels) cap_index_.Append(label, my_did_);
}

asio::awaitable<Result<v1::AgentCard>> AgentCardService::PublishCard(Context ctx,
                                                                     v1::AgentCard card) {
  // DID and timestamp are part of the signed bytes, so both must be set before Sign; whatever the
  // caller put there is overwritten. A signing failure returns before any state has changed.
  card.set_did(my_did_);
  card.set_updated_at(NowMillis());
  auto sig = identity_->Sign(AsBytes(CardToSignBytes(card)));
  if (!sig) co_return wrap("sign card", sig.error());
  card.set_signature(ToString(sig.value()));
  {
    std::unique_lock lock(mu_);
    my_card_ = card;
    cache_.Put(my_did_, card);
  }
  // From here on the card is already live locally. Failures to save, to put into the DHT or to
  // announce are logged and do not fail the publish.
  if (auto saved = co_await saveOnDisk(card); !saved) {
    Log("⚠️ SaveCard failed: {}", saved.error().message());
  }
  std::string encoded;
  if (!card.SerializeToString(&encoded))
    co_return wrap("marshal card", Error("cannot encode AgentCard"));
  // The key is the prefix followed by the DID, the same one DiscoverCard reads, and the value is
  // the serialized card that cardFromDHT parses.
  if (dht_) {
    auto put =
        co_await dht_->PutValue(ctx, std::string(kAgentDHTPrefix) + my_did_, ToBytes(encoded));
    if (!put) Log("⚠️ DHT put failed (using Gossip fallback): {}", put.error().message());
  }
  if (auto g = gossip()) {
    auto announced = co_await g->AnnounceAgentCard(ctx, card, identity_->GetPeerID());
    if (!announced) Log("⚠️ GossipDiscovery announce failed: {}", announced.error().message());
  }
  indexOwn(card);
  Log("🃏 Agent Card published: {} ({} capabilities)", LogSafe(card.name()),
      card.capabilities_size());
  // The callback is copied out so that it runs without mu_ held and may call back into this
  // service. It is spawned as a separate task, so publishing does not wait for it to finish.
  PublishCallback callback;
  {
    std::shared_lock lock(mu_);
    callback = on_publish_;
  }
  if (callback) {
    auto ex = co_await asio::this_coro::executor;
    SpawnTask(ex, callback(card), shared_from_this(), "agent card publish callback");
  }
  co_return card;
}

// ---- discovery -----------------------------------------------------------------------------

void AgentCardService::storeLearned(const std::string& did, const v1::AgentCard& card) {
  std::unique_lock lock(mu_);
  if (did == my_did_ && my_card_) return;  // the own card is never replaced from the network
  // Put returns the DIDs whose cards it dropped to make room; their labels go under the same lock,
  // so the index does not keep pointing at them.
  for (const auto& gone : cache_.Put(did, card)) cap_index_.RemoveDID(gone);
}

// Ties a gossip record to the DID asked for. The peer ID is derived from the DID's own key and
// compared with the peer the record was held for, when the caller gives one, and with the peer the
// record names, when it names one. DiscoverCard passes a null peer; DiscoverByCapability passes
// the record's own DID, so there the peer comparison does the work.
Result<v1::AgentCard> AgentCardService::cardFromRecord(const v1::AgentIdentity& rec,
                                                       const std::string& did,
                                                       const std::string* peer) const {
  if (rec.did() != did) {
    return Error(fmt::format("record names DID {}, not {}", LogSafe(CutBytes(rec.did(), 64)),
                             LogSafe(CutBytes(did, 64))),
                 ErrorKind::kNotFound);
  }
  auto owner = PeerOfDID(did);
  if (!owner) return owner.error();
  if (peer && *peer != owner.value()) {
    return Error(fmt::format("record of {} held for peer {}", LogSafe(CutBytes(did, 64)),
                             LogSafe(CutBytes(*peer, 64))),
                 ErrorKind::kNotFound);
  }
  if (!rec.peer_id().empty() && rec.peer_id() != owner.value()) {
    return Error(fmt::format("record of {} names peer {}", LogSafe(CutBytes(did, 64)),
                             LogSafe(CutBytes(rec.peer_id(), 64))),
                 ErrorKind::kNotFound);
  }
  v1::AgentCard card = AgentIDToCard(rec);
  // The limit applies to the card built from the record, not to the record itself.
  if (card.ByteSizeLong() > opts_.max_card_bytes) {
    return Error(
        fmt::format("record of {} over {} bytes", LogSafe(CutBytes(did, 64)), opts_.max_card_bytes),
        ErrorKind::kLimit);
  }
  return card;
}

Result<v1::AgentCard> AgentCardService::cardFromDHT(BytesView value, const std::string& did) const {
  if (value.empty()) return Error("empty value", ErrorKind::kNotFound);
  // Size is checked before parsing, so an oversized value costs no decoding work.
  if (value.size() > opts_.max_card_bytes) return Error("card too large", ErrorKind::kLimit);
  v1::AgentCard card;
  if (!card.ParseFromArray(value.data(), static_cast<int>(value.size()))) {
    return Error("cannot parse invalid wire-format data");
  }
  // Anyone can write a DHT value: the card must be the DID's own, signed with its key.
  if (card.did() != did) return Error("card of another DID");
  auto ok = identity::Verify(did, AsBytes(CardToSignBytes(card)), AsBytes(card.signature()));
  // A verification that could not be carried out and one that came out false are both refusals.
  if (!ok || !ok.value()) return Error("card signature does not verify");
  return card;
}

asio::awaitable<Result<Bytes>> AgentCardService::dhtGet(Context ctx, std::string key) {
  // Reported as not found, so a node without a DHT falls through to its callers' next step like
  // any missed lookup.
  if (!dht_) co_return Error("no DHT", ErrorKind::kNotFound);
  auto limit = Context::WithTimeout(ctx, opts_.dht_timeout);
  co_return co_await RunWithContext(limit, dht_->GetValue(limit, std::move(key)));
}

// Tries the cache, then gossip, then the DHT, and stores what the network yields. A gossip failure
// is logged and the DHT is still asked; every failure at the end becomes one not-found error.
asio::awaitable<Result<v1::AgentCard>> AgentCardService::DiscoverCard(Context ctx,
                                                                      std::string did) {
  {
    // The scope ends the lock before the first co_await: the coroutine may resume on another
    // thread, and a mutex must be unlocked by the thread that locked it.
    std::unique_lock lock(mu_);
    if (auto cached = cache_.Get(did)) co_return std::move(*cached);
  }
  if (auto g = gossip()) {
    auto rec = co_await g->DiscoverByDID(ctx, did);
    auto card =
        rec ? cardFromRecord(rec.value(), did, nullptr) : Result<v1::AgentCard>(rec.error());
    if (card) {
      storeLearned(did, card.value());
      Log("🃏 AgentCard from GossipDiscovery: {} ({})", LogSafe(card.value().name()),
          LogSafe(CutBytes(did, 20)));
      co_return card;
    }
    Log("⚠️ GossipDiscovery discover failed: {}", card.error().message());
  }
  auto value = co_await dhtGet(ctx, std::string(kAgentDHTPrefix) + did);
  if (value) {
    if (auto card = cardFromDHT(value.value(), did)) {
      storeLearned(did, card.value());
      co_return card;
    }
  }
  co_return Error("card not found: " + did, ErrorKind::kNotFound);
}

// Looks the DIDs up one after another and leaves out those without a card, so the result can be
// shorter than the input, or empty.
asio::awaitable<std::vector<v1::AgentCard>> AgentCardService::getCardsByDIDs(
    std::vector<std::string> dids) {
  std::vector<v1::AgentCard> found;
  for (auto& did : dids) {
    auto card = co_await DiscoverCard(Context::Background(), std::move(did));
    if (card) found.push_back(std::move(card.value()));
  }
  co_return found;
}

asio::awaitable<Result<std::vector<v1::AgentCard>>> AgentCardService::DiscoverByCapability(
    Context ctx, std::string capability) {
  std::vector<std::string> dids;
  {
    std::unique_lock lock(mu_);
    dids = cap_index_.Get(capability);
  }
  // A hit in the index settles the answer: if none of its DIDs resolves, the caller gets a
  // successful empty list and the DHT is not asked.
  if (!dids.empty()) co_return co_await getCardsByDIDs(std::move(dids));

  auto value = co_await dhtGet(ctx, std::string(kCapabilityDHTPrefix) + capability);
  // The value names one DID; anything that is not a did:key DID is no answer.
  if (value && !value.value().empty() && PeerOfDID(ToString(value.value()))) {
    std::string did = ToString(value.value());
    {
      std::unique_lock lock(mu_);
      cap_index_.Append(capability, did);
    }
    std::vector<std::string> one{did};
    co_return co_await getCardsByDIDs(std::move(one));
  }

  if (auto g = gossip()) {
    // Last resort: ask the cached peers in turn and stop at the first whose record lists the
    // capability and passes cardFromRecord, so this path returns a single card. Peers that fail
    // are skipped, and a finished context ends the loop with the not-found error.
    for (const auto& peer : g->GetCachedPeers()) {
      if (ctx.Done()) break;
      auto rec = co_await g->DiscoverByPeerID(ctx, peer);
      if (!rec) continue;
      const auto& caps = rec.value().capabilities();
      if (std::find(caps.begin(), caps.end(), capability) == caps.end()) continue;
      auto card = cardFromRecord(rec.value(), rec.value().did(), &peer);
      if (!card) continue;
      storeLearned(card.value().did(), card.value());
      {
        std::unique_lock lock(mu_);
        cap_index_.Append(capability, card.value().did());
      }
      co_return std::vector<v1::AgentCard>{std::move(card.value())};
    }
  }
  co_return Error("no agents found for capability: " + capability, ErrorKind::kNotFound);
}

// Searches cached cards only and never asks the network. A skill matches on its exact id or on a
// part of its name: "trans" finds the name "translate" but not the id "translate". An empty query
// matches every card that has a skill. Cards learned from gossip records carry no skills and so
// never match.
Result<std::vector<v1::AgentCard>> AgentCardService::DiscoverBySkill(
    Context, const std::string& query) const {
  std::vector<v1::AgentCard> out;
  std::shared_lock lock(mu_);
  cache_.ForEach([&](const std::string&, const v1::AgentCard& card) {
    for (const auto& skill : card.skills()) {
      if (skill.id() == query || skill.name().find(query) != std::string::npos) {
        out.push_back(card);
        // Leaves the lambda, not the method: a card with several matching skills is listed once.
        return;
      }
    }
  });
  return out;
}

// The first capability finds the candidates and the full list filters them: for {"a", "b"}, cards
// found for "a" stay only if "b" is among their labels too. No capabilities gives an empty list
// rather than every card, and candidates that all fail the filter give a successful empty list,
// not an error.
asio::awaitable<Result<std::vector<v1::AgentCard>>> AgentCardService::MatchAgents(
    std::vector<std::string> capabilities) {
  if (capabilities.empty()) co_return std::vector<v1::AgentCard>{};
  auto first = co_await DiscoverByCapability(Context::Background(), capabilities.front());
  if (!first || capabilities.size() == 1) co_return first;
  std::vector<v1::AgentCard> kept;
  for (auto& card : first.value()) {
    if (HasAllCapabilities(card, capabilities)) kept.push_back(std::move(card));
  }
  co_return kept;
}

// Empty until a card has been loaded from disk or published. The copy is made under the lock, so
// the caller can keep it while a new publish replaces the original.
std::optional<v1::AgentCard> AgentCardService::GetMyCard() const {
  std::shared_lock lock(mu_);
  return my_card_;
}

// Includes the own card once there is one, since loading and publishing put it in the cache as
// well.
std::vector<v1::AgentCard> AgentCardService::ListCachedCards() const {
  std::vector<v1::AgentCard> out;
  std::shared_lock lock(mu_);
  out.reserve(cache_.Size());
  cache_.ForEach([&](const std::string&, const v1::AgentCard& card) { out.push_back(card); });
  return out;
}

}  // namespace qov::a2a
