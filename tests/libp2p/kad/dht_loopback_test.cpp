// DHTs on real hosts on loopback in one process: servers and a client, puts and gets of "pk"
// and "ipns" records, refusal of other namespaces, providers, find peer, the dual DHT's halves,
// and peers that answer badly or not at all.
#include "pkg/libp2p/kad/dht.h"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "pkg/libp2p/host/basic_host.h"
#include "pkg/libp2p/kad/dual.h"
#include "pkg/libp2p/kad/ipns.h"
#include "pkg/libp2p/kad/network.h"
#include "pkg/libp2p/transport/tcp/tcp.h"
#include "tests/support/async.h"
#include "tests/libp2p/host/loopback_host.h"

namespace qov::libp2p::kad {
namespace {

using namespace std::chrono_literals;

bool Has(const std::vector<Multiaddr>& addrs, const Multiaddr& a) {
  return std::find(addrs.begin(), addrs.end(), a) != addrs.end();
}

class DHTLoopbackTest : public ::testing::Test {
 protected:
  std::shared_ptr<host::BasicHost> NewHost(std::optional<crypto::Ed25519PrivateKey> key = {}) {
    hosts_.push_back(test::NewLoopbackHost(io_, std::move(key)));
    return hosts_.back();
  }

  Config LocalConfig(Mode mode) {
    Config c;
    c.protocol = std::string(kLANProtocolID);
    c.mode = mode;
    c.filter = AddrFilter{AddrFilter::kLocal, false};
    c.peer_timeout = 2s;
    c.query_timeout = 20s;
    return c;
  }

  std::shared_ptr<DHT> NewDHT(host::BasicHost& h, Config c) {
    auto d = DHT::New(h, std::move(c));
    EXPECT_TRUE(d);
    dhts_.push_back(d.value());
    return d.value();
  }

  // What identify would do once a and b are connected: each learns the other's listen
  // addresses and protocols.
  void Introduce(host::BasicHost& a, host::BasicHost& b) {
    auto r = qov::test::Run(io_, a.Connect(Context::Background(), PeerAddrInfo{b.ID(), b.Addrs()}));
    ASSERT_TRUE(r) << r.error().message();
    for (auto [x, y] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      x->Peers().AddAddrs(y->ID(), y->Addrs(), Peerstore::kConnectedAddrTTL);
      x->Peers().SetProtocols(y->ID(), y->Protocols());
      x->Emit(HostEvent{HostEvent::kIdentified, y->ID()});
    }
  }

  template <class T>
  Result<T> Run(asio::awaitable<Result<T>> aw) {
    return qov::test::Run(io_, std::move(aw), std::chrono::seconds(60));
  }

  void TearDown() override {
    for (auto& d : dhts_) d->Close();
    for (auto& h : hosts_) h->Close();
    io_.run_for(100ms);
  }

  asio::io_context io_;
  std::vector<std::shared_ptr<host::BasicHost>> hosts_;
  std::vector<std::shared_ptr<DHT>> dhts_;
};

TEST_F(DHTLoopbackTest, ServersAndAClient) {
  constexpr int kServers = 6;
  std::vector<std::shared_ptr<host::BasicHost>> servers;
  std::vector<std::shared_ptr<DHT>> sdht;
  for (int i = 0; i < kServers; i++) {
    servers.push_back(NewHost());
    sdht.push_back(NewDHT(*servers.back(), LocalConfig(Mode::kServer)));
  }
  auto client_host = NewHost();
  auto client = NewDHT(*client_host, LocalConfig(Mode::kClient));
  // Servers advertise the protocol; the client does not.
  auto speaks = [](host::BasicHost& h) {
    auto p = h.Protocols();
    return std::find(p.begin(), p.end(), std::string(kLANProtocolID)) != p.end();
  };
  EXPECT_TRUE(speaks(*servers[0]));
  EXPECT_FALSE(speaks(*client_host));
  // A chain: every server knows only the one before it; the client knows only server 0.
  for (int i = 1; i < kServers; i++) Introduce(*servers[i], *servers[i - 1]);
  Introduce(*client_host, *servers[0]);
  EXPECT_FALSE(sdht[0]->Table().Contains(client_host->ID()));
  for (auto& d : sdht) (void)Run(d->Bootstrap(Context::Background()));
  ASSERT_TRUE(Run(client->Bootstrap(Context::Background())));

  // The lookups walk the chain.
  auto closest = Run(client->GetClosestPeers(Context::Background(), ToBytes("some key")));
  ASSERT_TRUE(closest) << closest.error().message();
  EXPECT_EQ(closest.value().size(), static_cast<size_t>(kServers));
  client_host->ClosePeer(servers[kServers - 1]->ID());
  LookupStats stats;
  auto found = Run(client->FindPeer(Context::Background(), servers[kServers - 1]->ID(), &stats));
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_TRUE(Has(found.value().addrs, servers[kServers - 1]->Addrs()[0]));
  EXPECT_GE(stats.hops, 1);

  // A "pk" record put by the client is found by a server, from the others.
  auto key = crypto::Ed25519PrivateKey::FromSeed(Bytes(32, 9)).value();
  PeerId id = PeerId::FromPublicKey(key.GetPublic());
  std::string pk_key = "/pk/" + ToString(id.bytes());
  ASSERT_TRUE(Run(client->PutValue(Context::Background(), pk_key, key.GetPublic().Marshal())));
  auto got = Run(sdht[kServers - 1]->GetValue(Context::Background(), pk_key));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got.value(), key.GetPublic().Marshal());

  // IPNS: the higher sequence wins, wherever it was put.
  std::string ipns_key = "/ipns/" + ToString(id.bytes());
  auto eol = FromSystemTime(std::chrono::system_clock::now() + 1h);
  Bytes v1 = NewIPNSRecord(key, AsBytes("/ipfs/one"), 1, eol, 1);
  Bytes v2 = NewIPNSRecord(key, AsBytes("/ipfs/two"), 2, eol, 1);
  ASSERT_TRUE(Run(sdht[2]->PutValue(Context::Background(), ipns_key, v2)));
  auto stale = Run(client->PutValue(Context::Background(), ipns_key, v1));
  EXPECT_FALSE(stale);  // every server holds the better one
  got = Run(client->GetValue(Context::Background(), ipns_key));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got.value(), v2);

  // Our own namespace never enters the DHT.
  auto qov = Run(client->PutValue(Context::Background(), "/qov/peer/x", ToBytes("{}")));
  ASSERT_FALSE(qov);
  EXPECT_TRUE(is(qov.error(), ErrorKind::kInvalidArgument)) << qov.error().message();
  auto miss = Run(client->GetValue(Context::Background(), "/qov/peer/x"));
  ASSERT_FALSE(miss);
  EXPECT_TRUE(is(miss.error(), ErrorKind::kNotFound)) << miss.error().message();

  // Providers.
  Bytes cid_hash = {0x12, 0x20};
  for (int i = 0; i < 32; i++) cid_hash.push_back(static_cast<uint8_t>(i));
  ASSERT_TRUE(Run(sdht[4]->Provide(Context::Background(), cid_hash)));
  auto providers = Run(client->FindProviders(Context::Background(), cid_hash, 5));
  ASSERT_TRUE(providers) << providers.error().message();
  ASSERT_EQ(providers.value().size(), 1u);
  EXPECT_EQ(providers.value()[0].id, servers[4]->ID());
  EXPECT_TRUE(Has(providers.value()[0].addrs, servers[4]->Addrs()[0]));
}

TEST_F(DHTLoopbackTest, DualKeepsLoopbackPeersInTheLocalHalfOnly) {
  auto a = NewHost(), b = NewHost();
  DualConfig cfg;
  cfg.mode = Mode::kAuto;
  auto da = Dual::New(*a, cfg), db = Dual::New(*b, cfg);
  ASSERT_TRUE(da && db);
  // Automatic mode: loopback addresses make a local server, not a wide-area one.
  EXPECT_TRUE(da.value()->LAN().IsServer());
  EXPECT_FALSE(da.value()->WAN().IsServer());
  Introduce(*a, *b);
  EXPECT_EQ(da.value()->LAN().Table().Size(), 1u);
  EXPECT_EQ(da.value()->WAN().Table().Size(), 0u);
  auto key = crypto::Ed25519PrivateKey::FromSeed(Bytes(32, 4)).value();
  std::string pk_key = "/pk/" + ToString(PeerId::FromPublicKey(key.GetPublic()).bytes());
  ASSERT_TRUE(Run(da.value()->PutValue(Context::Background(), pk_key, key.GetPublic().Marshal())));
  auto got = Run(db.value()->GetValue(Context::Background(), pk_key));
  ASSERT_TRUE(got) << got.error().message();
  auto found = Run(da.value()->GetClosestPeers(Context::Background(), ToBytes("k")));
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found.value(), std::vector<PeerId>{b->ID()});
  da.value()->Close();
  db.value()->Close();

  // With loopback accepted as public, the wide-area half takes them too.
  auto c = NewHost(), d = NewHost();
  cfg.wan_accepts_loopback = true;
  auto dc = Dual::New(*c, cfg), dd = Dual::New(*d, cfg);
  ASSERT_TRUE(dc && dd);
  EXPECT_TRUE(dc.value()->WAN().IsServer());
  Introduce(*c, *d);
  EXPECT_EQ(dc.value()->WAN().Table().Size(), 1u);
  dc.value()->Close();
  dd.value()->Close();
}

// A peer that answers every request with garbage peers and itself, and one that never answers.
asio::awaitable<void> Liar(std::shared_ptr<Stream> s, PeerId self) {
  auto req = co_await ReadMessage(*s, Limits{});
  if (!req) co_return;
  Message resp{req.value().type, req.value().key, {}, {}, {}};
  resp.closer.push_back(PeerInfo{self, {Multiaddr::FromString("/ip4/127.0.0.1/tcp/1").value()}});
  for (uint8_t i = 0; i < 30; i++) {
    Bytes mh = {0x12, 0x20};
    mh.insert(mh.end(), 32, i);
    resp.closer.push_back(PeerInfo{PeerId::FromBytes(mh).value(),
                                   {Multiaddr::FromString("/ip4/127.0.0.1/tcp/9").value()}});
  }
  (void)co_await s->Write(EncodeFrame(resp));
}

asio::awaitable<void> Sleeper(std::shared_ptr<Stream> s) {
  std::array<uint8_t, 1024> buf;
  for (int i = 0; i < 1000; i++) {
    if (!co_await s->ReadSome(buf)) break;
  }
}

TEST_F(DHTLoopbackTest, LookupsGoOnPastLiarsAndSleepers) {
  auto target_host = NewHost();
  auto server_host = NewHost();
  auto liar = NewHost(), sleeper = NewHost();
  auto me = NewHost();
  auto target = NewDHT(*target_host, LocalConfig(Mode::kServer));
  auto server = NewDHT(*server_host, LocalConfig(Mode::kServer));
  PeerId liar_id = liar->ID();
  liar->SetStreamHandler(std::string(kLANProtocolID),
                         [liar_id](std::shared_ptr<Stream> s) { return Liar(s, liar_id); });
  sleeper->SetStreamHandler(std::string(kLANProtocolID), Sleeper);
  Config cfg = LocalConfig(Mode::kClient);
  cfg.peer_timeout = 500ms;
  auto client = NewDHT(*me, cfg);
  Introduce(*server_host, *target_host);
  for (auto* h : {server_host.get(), liar.get(), sleeper.get()}) Introduce(*me, *h);
  EXPECT_EQ(client->Table().Size(), 3u);
  me->ClosePeer(target_host->ID());
  auto found = Run(client->FindPeer(Context::Background(), target_host->ID()));
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_TRUE(Has(found.value().addrs, target_host->Addrs()[0]));
  // The sleeper timed out; the liar's made-up peers could not be reached and are not kept.
  auto closest = Run(client->GetClosestPeers(Context::Background(), ToBytes("anything")));
  ASSERT_TRUE(closest) << closest.error().message();
  for (const auto& p : closest.value()) EXPECT_NE(p, sleeper->ID());
  EXPECT_LE(client->Table().Size(), 4u);
}

}  // namespace
}  // namespace qov::libp2p::kad
