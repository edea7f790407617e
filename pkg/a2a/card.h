// AgentCardService: the node's own agent card (signed, kept in agentcard.json, written to the
// DHT under "/qov/agent/<DID>" and announced on the discovery topic) and every card the node
// learns, with an index from capability and skill tag to DIDs for discovery by capability, by
// skill and by a set of required capabilities.
//
// What is taken from the network: a card read from the DHT only when it names the DID it was
// asked for and its signature verifies under that DID's key; a record from the gossip discovery
// only when its DID is the one asked for (or, walking the cached peers, names that very peer).
// The cache and the index are bounded and drop their least recently used entries, never the
// node's own card. A saved card is loaded only when it is this node's.
//
// Thread-safe: HTTP request tasks call every operation. The lock is never held while talking to
// the gossip discovery, the DHT or the disk; the publish callback runs on a task of its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "pkg/a2a/card_index.h"
#include "pkg/a2a/gossip_provider.h"
#include "pkg/a2a/providers.h"
#include "pkg/proto/qov/v1/qov.pb.h"
#include "pkg/util/context.h"

namespace qov::a2a {

inline constexpr std::string_view kAgentDHTPrefix = "/qov/agent/";
inline constexpr std::string_view kCapabilityDHTPrefix = "/qov/capability/";
inline constexpr const char* kCardFileName = "agentcard.json";

struct CardOptions {
  // Bounds each DHT read (the DHT discovery bounds its own reads to 10 s).
  std::chrono::milliseconds dht_timeout = std::chrono::seconds(10);
  size_t max_cards = 10000;
  size_t max_cache_bytes = 64 << 20;
  // A card from the network whose encoding is larger than this is not taken.
  size_t max_card_bytes = 256 << 10;
  size_t max_labels = 10000;
  size_t max_dids_per_label = 10000;
  size_t max_index_entries = 200000;
  // Where the card file is written (blocking disk work); the caller's executor when empty.
  boost::asio::any_io_executor disk;
};

// The signed text of a card: "<did>:<name>:<updated_at>".
std::string CardToSignBytes(const v1::AgentCard& card);
// The card made from an identity record: DID, name, description and capabilities, created and
// updated at the record's time, nothing else.
v1::AgentCard AgentIDToCard(const v1::AgentIdentity& rec);
// Whether the card's capabilities and skill tags together hold every one asked for.
bool HasAllCapabilities(const v1::AgentCard& card, const std::vector<std::string>& capabilities);

class AgentCardService : public std::enable_shared_from_this<AgentCardService> {
 public:
  // Called with each published card, on a task of its own.
  using PublishCallback = std::function<boost::asio::awaitable<void>(v1::AgentCard)>;

  // Use NewAgentCardService.
  AgentCardService(std::shared_ptr<IdentityProvider> identity, std::shared_ptr<DHTProvider> dht,
                   std::string data_dir, CardOptions opts);

  void SetGossipDiscovery(std::shared_ptr<GossipDiscoveryProvider> gossip);
  void OnPublish(PublishCallback callback);

  // Completes the card (DID, update time, signature), keeps it as the own card, saves it,
  // writes it to the DHT, announces it, indexes it and returns it. Errors: "sign card: ...",
  // "marshal card: ..."; saving, DHT and announcement failures are logged only.
  boost::asio::awaitable<Result<v1::AgentCard>> PublishCard(Context ctx, v1::AgentCard card);
  // Writes agentcard.json (0600, through a temporary file). "dataDir not set", "marshal: ...",
  // "write: ...". Blocks on the disk.
  Result<void> SaveCard(const v1::AgentCard& card);
  // Reads agentcard.json into the own card (not indexed, not announced); problems are logged.
  void LoadCard();

  // From the cache, the gossip discovery or the DHT. "card not found: <did>".
  boost::asio::awaitable<Result<v1::AgentCard>> DiscoverCard(Context ctx, std::string did);
  // From the index, the DHT's "/qov/capability/" value, or the first cached peer whose record
  // carries the capability. "no agents found for capability: <capability>".
  boost::asio::awaitable<Result<std::vector<v1::AgentCard>>> DiscoverByCapability(
      Context ctx, std::string capability);
  // Cached cards with a skill whose id is query or whose name contains it (case-sensitive).
  Result<std::vector<v1::AgentCard>> DiscoverBySkill(Context ctx, const std::string& query) const;
  // The cards found for the first capability that carry every one of them; empty for none.
  boost::asio::awaitable<Result<std::vector<v1::AgentCard>>> MatchAgents(
      std::vector<std::string> capabilities);
  std::optional<v1::AgentCard> GetMyCard() const;
  std::vector<v1::AgentCard> ListCachedCards() const;

  // DiscoverCard of each DID in order (background context), the ones found.
  boost::asio::awaitable<std::vector<v1::AgentCard>> getCardsByDIDs(std::vector<std::string> dids);

 private:
  std::string cardPath() const;
  boost::asio::awaitable<Result<void>> saveOnDisk(v1::AgentCard card);
  // Under the write lock: caches a card learned from the network (never over the own card)
  // and takes evicted DIDs out of the index.
  void storeLearned(const std::string& did, const v1::AgentCard& card);
  void indexOwn(const v1::AgentCard& card);
  // A record from the gossip discovery as a card for did, when it is did's (and peer's, when
  // given) record.
  Result<v1::AgentCard> cardFromRecord(const v1::AgentIdentity& rec, const std::string& did,
                                       const std::string* peer) const;
  Result<v1::AgentCard> cardFromDHT(BytesView value, const std::string& did) const;
  boost::asio::awaitable<Result<Bytes>> dhtGet(Context ctx, std::string key);
  std::shared_ptr<GossipDiscoveryProvider> gossip() const;

  std::shared_ptr<IdentityProvider> identity_;
  std::shared_ptr<DHTProvider> dht_;
  std::string data_dir_;
  CardOptions opts_;
  std::string my_did_;

  mutable std::shared_mutex mu_;
  std::optional<v1::AgentCard> my_card_;
  std::shared_ptr<GossipDiscoveryProvider> gossip_;
  PublishCallback on_publish_;
  CardCache cache_;
  CapabilityIndex cap_index_;
};

// Creates the service and loads the saved card.
std::shared_ptr<AgentCardService> NewAgentCardService(std::shared_ptr<IdentityProvider> identity,
                                                      std::shared_ptr<DHTProvider> dht,
                                                      std::string data_dir, CardOptions opts = {});

}  // namespace qov::a2a
