// Fakes of the agent card service's collaborators: an identity with a real key whose signing
// can be made to fail, a DHT store with a read delay, and a gossip discovery answering from
// records the test plants.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/a2a/card.h"

namespace qov::a2a::cardtest {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Answers from the identity it holds at the time of the call, so a test can change id or fail_sign
// between calls.
class KeyIdentity : public IdentityProvider {
 public:
  explicit KeyIdentity(identity::QOVIdentity id) : id(std::move(id)) {}
  std::string GetDID() const override { return id.DID; }
  std::string GetPeerID() const override { return id.PeerID; }
  Result<Bytes> Sign(BytesView msg) const override {
    if (fail_sign) return Error("key unavailable");
    return id.Sign(msg);
  }
  identity::QOVIdentity id;
  bool fail_sign = false;
};

// Both calls work on the public maps and flags, which a test fills and inspects directly. Only
// reads can be delayed, and writes ignore their context.
class StoreDHT : public DHTProvider {
 public:
  asio::awaitable<Result<Bytes>> GetValue(Context ctx, std::string key) override {
    // Recorded before the delay and the lookup, so cancelled and failed reads count too.
    gets.push_back(key);
    if (delay > std::chrono::milliseconds(0)) {
      asio::steady_timer t(co_await asio::this_coro::executor, delay);
      // Whichever ends first cancels the other. as_tuple makes the timer hand back its error as a
      // value instead of throwing.
      co_await (t.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx.Wait());
      // The context is looked at only on this path: with a zero delay, a read goes ahead even if
      // the context is already done.
      if (ctx.Done()) co_return ctx.Err();
    }
    auto it = values.find(key);
    if (it == values.end()) co_return Error("routing: not found", ErrorKind::kNotFound);
    co_return it->second;
  }
  asio::awaitable<Result<void>> PutValue(Context, std::string key, Bytes value) override {
    // Fails before storing, so an earlier value under the key survives.
    if (fail_put) co_return Error("invalid record keytype");
    values[key] = std::move(value);
    co_return Ok();
  }
  std::map<std::string, Bytes> values;
  std::vector<std::string> gets;
  bool fail_put = false;
  std::chrono::milliseconds delay{0};
};

// Lookups answer at once from the planted records; an unknown DID or peer gets the timeout error
// without any waiting.
class FakeGossip : public GossipDiscoveryProvider {
 public:
  asio::awaitable<Result<void>> AnnounceAgentCard(Context, v1::AgentCard card,
                                                  std::string peer_id) override {
    // Kept even when fail_announce is set, so tests can see attempts that failed.
    announced.emplace_back(std::move(card), std::move(peer_id));
    if (fail_announce) co_return Error("topic closed");
    co_return Ok();
  }
  asio::awaitable<Result<v1::AgentIdentity>> DiscoverByDID(Context, std::string did) override {
    by_did_calls++;
    auto it = by_did.find(did);
    if (it == by_did.end()) co_return Error("query timeout for DID " + did);
    co_return it->second;
  }
  asio::awaitable<Result<v1::AgentIdentity>> DiscoverByPeerID(Context,
                                                              std::string peer_id) override {
    by_peer_calls++;
    auto it = by_peer.find(peer_id);
    if (it == by_peer.end()) co_return Error("query timeout for peer " + peer_id);
    co_return it->second;
  }
  std::vector<std::string> GetCachedPeers() const override { return cached_peers; }

  // Files a record as the gossip discovery would: under its DID and under its peer.
  void Plant(const std::string& peer, v1::AgentIdentity rec) {
    // Copied, because rec is still needed for the DID entry below. Planting a peer again replaces
    // its record here but lists the peer twice in cached_peers.
    by_peer[peer] = rec;
    cached_peers.push_back(peer);
    // A record without a DID can be found by peer only.
    if (!rec.did().empty()) by_did[rec.did()] = std::move(rec);
  }

  std::vector<std::pair<v1::AgentCard, std::string>> announced;
  // The two maps hold separate copies, so editing a record in one does not change the other.
  std::map<std::string, v1::AgentIdentity> by_did, by_peer;
  std::vector<std::string> cached_peers;
  bool fail_announce = false;
  int by_did_calls = 0, by_peer_calls = 0;
};

// A record another node announced for itself.
inline v1::AgentIdentity RecordOf(const identity::QOVIdentity& id, std::vector<std::string> caps,
                                  std::string name = "peer") {
  v1::AgentIdentity rec;
  rec.set_did(id.DID);
  rec.set_name(std::move(name));
  rec.set_description("an agent");
  for (auto& c : caps) rec.add_capabilities(std::move(c));
  // A fixed time keeps records the same from run to run.
  rec.set_updated_at(1700000000000);
  return rec;
}

}  // namespace qov::a2a::cardtest
