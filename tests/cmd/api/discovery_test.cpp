// Discovery endpoints through a real socket: DID resolution (card first, then the DHT),
// registration, announcement, and the gossip discovery's counters and cache.
#include "pkg/util/log.h"
#include "tests/cmd/api/api_fixture.h"
#include "tests/cmd/api/fakes.h"

namespace qov::test {
namespace {

using nlohmann::ordered_json;

std::vector<std::string> Keys(const ordered_json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}
using Keys_t = std::vector<std::string>;

class DiscoveryAPITest : public APITest {};

TEST_F(DiscoveryAPITest, ResolveAsksTheCardProviderFirstThenTheDHT) {
  LogCapture log;
  auto cards = std::make_shared<FakeCards>();
  v1::AgentCard known;
  known.set_did("did:key:zKnown");
  known.set_name("known <agent>");
  known.set_version("1.0");
  known.set_created_at(5);
  cards->known[known.did()] = known;
  NodeOptions opts;
  opts.a2a = cards;
  auto& a = Start(opts);

  ExpectPlain(Http(a.port, "GET", "/api/v1/dht/resolve"), 400, "did required");
  ExpectPlain(Http(a.port, "GET", "/api/v1/dht/resolve?did="), 400, "did required");
  ExpectPlain(Http(a.port, "POST", "/api/v1/dht/resolve", R"({"did":"did:key:zKnown"})"), 400,
              "did required");

  // A card found is the whole answer: the card record itself, and the DHT is not asked.
  auto gets = [&] { return Http(a.port, "GET", "/api/v1/status").JSON()["dht_stats"]["GetCount"]; };
  auto before = gets();
  auto card = Http(a.port, "GET", "/api/v1/dht/resolve?did=did:key:zKnown&did=other");
  EXPECT_EQ(
      card.body,
      R"({"did":"did:key:zKnown","name":"known \u003cagent\u003e","version":"1.0","created_at":5})"
      "\n");
  EXPECT_EQ(gets(), before);
  EXPECT_EQ(log.Count("⚠️ A2A resolve failed"), 0u);

  // Without a card, one line and then the identity record from the DHT discovery.
  auto reg = Http(a.port, "POST", "/api/v1/dht/register").JSON();
  EXPECT_EQ(Keys(reg), (Keys_t{"did", "peer_id", "status"}));
  EXPECT_EQ(reg["status"], "ok");
  EXPECT_EQ(reg["did"], a.id.DID);
  EXPECT_EQ(reg["peer_id"], a.id.PeerID);
  auto ident = Http(a.port, "GET", "/api/v1/dht/resolve?did=" + a.id.DID).JSON();
  EXPECT_EQ(ident["did"], a.id.DID);
  EXPECT_EQ(ident["peer_id"], a.id.PeerID);
  EXPECT_FALSE(ident.contains("status"));
  EXPECT_EQ(
      log.Count("⚠️ A2A resolve failed, falling back to DHT: card not found: " + a.id.DID), 1u);
  EXPECT_EQ(Net().Do([&] { return cards->asked; }),
            (std::vector<std::string>{"did:did:key:zKnown", "did:" + a.id.DID}));
}

TEST_F(DiscoveryAPITest, GossipCountersAndCache) {
  auto& a = Start();
  auto& b = Start();
  EXPECT_EQ(Http(a.port, "GET", "/api/v1/gossip/cached-peers").body,
            "{\"count\":0,\"peers\":null,\"status\":\"ok\"}\n");
  auto stats = Http(a.port, "GET", "/api/v1/gossip/stats").JSON();
  EXPECT_EQ(Keys(stats),
            (Keys_t{"announce_recv", "announce_sent", "cache_hits", "cache_misses", "cache_size",
                    "query_recv", "query_sent", "response_recv", "response_sent", "status"}));
  EXPECT_EQ(stats["status"], "ok");

  Connect(a, b);
  // b announces until a has heard it (the topic's mesh forms within a few heartbeats).
  EXPECT_TRUE(Eventually([&] {
    auto ann = Http(b.port, "POST", "/api/v1/gossip/announce").JSON();
    EXPECT_EQ(Keys(ann), (Keys_t{"did", "peer_id", "status"}));
    return Http(a.port, "GET", "/api/v1/gossip/cached-peers").JSON()["count"] == 1;
  }));
  auto cached = Http(a.port, "GET", "/api/v1/gossip/cached-peers").JSON();
  EXPECT_EQ(cached["peers"], ordered_json::array({b.id.PeerID}));
  auto after = Http(a.port, "GET", "/api/v1/gossip/stats").JSON();
  EXPECT_GE(after["announce_recv"].get<int>(), 1);
  EXPECT_GE(after["cache_size"].get<int>(), 1);
  EXPECT_GE(Http(b.port, "GET", "/api/v1/gossip/stats").JSON()["announce_sent"].get<int>(), 1);

  // a resolves b's DID through the gossip discovery; without a card provider the identity
  // record is the answer.
  auto ident = Http(a.port, "GET", "/api/v1/dht/resolve?did=" + b.id.DID).JSON();
  EXPECT_EQ(ident["peer_id"], b.id.PeerID);
}

TEST_F(DiscoveryAPITest, WithoutGossipDiscovery) {
  NodeOptions opts;
  opts.gossip = false;
  auto& a = Start(opts);
  for (const char* path :
       {"/api/v1/gossip/announce", "/api/v1/gossip/stats", "/api/v1/gossip/cached-peers"}) {
    EXPECT_EQ(Http(a.port, "GET", path).body,
              "{\"error\":\"GossipDiscovery not enabled\",\"status\":\"error\"}\n")
        << path;
  }
  // An unknown DID, no card provider and no gossip: the DHT discovery's error.
  auto r = Http(a.port, "GET", "/api/v1/dht/resolve?did=did:key:zNobody").JSON();
  EXPECT_EQ(r["status"], "error");
  EXPECT_EQ(r["error"].get<std::string>().rfind("resolve DID: ", 0), 0u) << r.dump();
}

}  // namespace
}  // namespace qov::test
