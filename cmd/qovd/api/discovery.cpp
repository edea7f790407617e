// Discovery endpoints: resolving a DID, registering and announcing the node's identity, and the
// gossip discovery's counters and cache. They take any method.
#include "cmd/qovd/api/server.h"
#include "pkg/discovery/dht.h"
#include "pkg/discovery/gossip.h"
#include "pkg/util/gofmt.h"
#include "pkg/util/log.h"

namespace qov::api {

namespace {

// One parameter, passed as the query description of the resolve route; the handler checks for it
// itself.
constexpr QueryParam kResolveQuery[] = {{"did", true, "the DID to resolve"}};
// Shared by the three gossip handlers. It goes out through errorObject, so the client gets status
// 200 and has to read the status key.
constexpr const char* kGossipDisabled = "GossipDiscovery not enabled";

}  // namespace

// The three rows whose handlers co_await the DHT, card or gossip service end in an extra true. The
// two rows that only read local gossip state leave it at its default.
std::vector<Route> APIServer::discoveryRoutes() {
  return {
      {"/api/v1/dht/resolve",
       false,
       "handleDHTResolve",
       &APIServer::handleDHTResolve,
       "resolve a DID",
       {},
       kResolveQuery,
       "object",
       "the DID's agent card, or else its identity record, itself (no status key); or the "
       "error object",
       true},
      {"/api/v1/dht/register",
       false,
       "handleDHTRegister",
       &APIServer::handleDHTRegister,
       "register the node's identity in the DHT again",
       {},
       {},
       "object",
       "status ok, did, peer_id; or the error object",
       true},
      {"/api/v1/gossip/announce",
       false,
       "handleGossipAnnounce",
       &APIServer::handleGossipAnnounce,
       "announce the node's identity on the gossip topic",
       {},
       {},
       "object",
       "status ok, did, peer_id; or the error object",
       true},
      {"/api/v1/gossip/stats",
       false,
       "handleGossipStats",
       &APIServer::handleGossipStats,
       "gossip discovery counters",
       {},
       {},
       "object",
       "status ok, announce_sent, announce_recv, query_sent, query_recv, response_sent, "
       "response_recv, cache_hits, cache_misses, cache_size"},
      {"/api/v1/gossip/cached-peers",
       false,
       "handleGossipCachedPeers",
       &APIServer::handleGossipCachedPeers,
       "peers in the gossip cache",
       {},
       {},
       "object",
       "status ok, count, peers (null when there are none)"},
  };
}

// Asks the card service first, if there is one, and turns to the DHT identity record when that
// fails. The client cannot tell from a status key which of the two it got, since either is written
// as it stands.
asio::awaitable<Response> APIServer::handleDHTResolve(Request r) {
  std::string did = r.QueryValue("did");
  // QueryValue gives an empty text both for a missing parameter and for an empty one, so "?did="
  // is answered 400 as well.
  if (did.empty()) co_return plainText(400, "did required");
  if (a2aSvc_) {
    auto card = co_await a2aSvc_->DiscoverCard(r.ctx, did);
    if (card) co_return writeJSON(ToPlainJSON(card.value()));
    // The card error is only logged. If the DHT lookup fails too, the client sees the DHT's error
    // alone.
    Log("⚠️ A2A resolve failed, falling back to DHT: {}", LogSafe(card.error().message()));
  }
  auto ident = co_await dht_->DiscoverAgentByDID(r.ctx, did);
  if (!ident) co_return errorObject(ident.error());
  co_return writeJSON(ToPlainJSON(ident.value()));
}

// Repeats the registration with the identity held in id_; the request supplies nothing but its
// context.
asio::awaitable<Response> APIServer::handleDHTRegister(Request r) {
  auto res = co_await dht_->RegisterIdentity(r.ctx, id_);
  if (!res) co_return errorObject(res.error());
  co_return writeJSON(Sorted({{"status", "ok"}, {"did", id_.DID}, {"peer_id", id_.PeerID}}));
}

// gossipDisc_ may be null, so each gossip handler tests it before its first use.
asio::awaitable<Response> APIServer::handleGossipAnnounce(Request r) {
  if (!gossipDisc_) co_return errorObject(kGossipDisabled);
  auto res = co_await gossipDisc_->AnnounceIdentity(r.ctx, id_);
  if (!res) co_return errorObject(res.error());
  co_return writeJSON(Sorted({{"status", "ok"}, {"did", id_.DID}, {"peer_id", id_.PeerID}}));
}

// The counters come from one GetStats call and cache_size from a separate one, so they need not
// describe the same instant. Sorted sets the key order: the answer starts with announce_recv and
// ends with status, however the list below is arranged.
asio::awaitable<Response> APIServer::handleGossipStats(Request) {
  if (!gossipDisc_) co_return errorObject(kGossipDisabled);
  auto st = gossipDisc_->GetStats();
  co_return writeJSON(Sorted({
      {"status", "ok"},
      {"announce_sent", st.AnnounceSent},
      {"announce_recv", st.AnnounceRecv},
      {"query_sent", st.QuerySent},
      {"query_recv", st.QueryRecv},
      {"response_sent", st.ResponseSent},
      {"response_recv", st.ResponseRecv},
      {"cache_hits", st.CacheHits},
      {"cache_misses", st.CacheMisses},
      {"cache_size", gossipDisc_->CacheSize()},
  }));
}

asio::awaitable<Response> APIServer::handleGossipCachedPeers(Request) {
  if (!gossipDisc_) co_return errorObject(kGossipDisabled);
  auto peers = gossipDisc_->GetCachedPeers();
  // No cached peer is written as null, not as an empty list.
  OrderedJSON list = nullptr;
  if (!peers.empty()) list = peers;
  // An empty cache gives count 0 beside peers null, so clients must accept null there.
  co_return writeJSON(Sorted({{"status", "ok"}, {"count", peers.size()}, {"peers", list}}));
}

}  // namespace qov::api
