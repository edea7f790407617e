// The routing table, the record store and the address scopes: pure data structures.
#include <algorithm>

#include <gtest/gtest.h>

#include "pkg/libp2p/kad/addr_filter.h"
#include "pkg/libp2p/kad/record_store.h"
#include "pkg/libp2p/kad/routing_table.h"

namespace qov::libp2p::kad {
namespace {

using namespace std::chrono_literals;

// The same n gives the same peer on each run, so the tests can rely on fixed distances. The bytes
// 0x12 0x20 are the multihash header of a sha2-256 digest of 32 bytes, which KeyFor supplies from
// n in little-endian order: n = 258 hashes 02 01 00 00.
PeerId PeerN(uint32_t n) {
  Bytes mh = {0x12, 0x20};
  Bytes seed(4);
  for (int i = 0; i < 4; i++) seed[i] = static_cast<uint8_t>(n >> (8 * i));
  KadKey h = KeyFor(seed);
  mh.insert(mh.end(), h.begin(), h.end());
  return PeerId::FromBytes(mh).value();
}

// A prefix length counts the leading bits two keys share. The key `one` differs from zero in the
// last of 256 bits, giving 255, and `high` differs in the first, giving 0.
TEST(KeyTest, DistanceAndPrefixes) {
  KadKey zero{}, one{}, high{};
  one[31] = 1;
  high[0] = 0x80;
  EXPECT_EQ(CommonPrefixLen(zero, zero), 256);
  EXPECT_EQ(CommonPrefixLen(zero, one), 255);
  EXPECT_EQ(CommonPrefixLen(zero, high), 0);
  EXPECT_TRUE(Closer(one, high, zero));
  EXPECT_FALSE(Closer(high, one, zero));
  // Equal distances must compare as false: Closer serves as the order for std::sort below, which
  // needs a strict one.
  EXPECT_FALSE(Closer(one, one, zero));
  KadKey base = KeyForPeer(PeerN(1));
  // The lengths fall on both sides of the byte boundary at 8 as well as inside a byte. The
  // function returns peer ID bytes rather than a key, so they are hashed with KeyFor before the
  // comparison and must also parse as a PeerId.
  for (int cpl : {0, 1, 7, 8, 12}) {
    auto k = RandomPeerKeyWithCpl(base, cpl);
    ASSERT_TRUE(k);
    EXPECT_EQ(CommonPrefixLen(KeyFor(*k), base), cpl);
    EXPECT_TRUE(PeerId::FromBytes(*k));
  }
}

// Uses a bucket size of 4 and six peers that all belong in bucket 0, so the fifth Add has to meet
// a full bucket.
TEST(RoutingTableTest, BucketsFillAndRefuseNewcomersUnlessAPeerFailed) {
  PeerId self = PeerN(0);
  RoutingTable t(self, 4);
  auto now = RoutingTable::Clock::now();
  EXPECT_EQ(t.Add(self, now), RoutingTable::AddResult::kSelf);
  // Peers of the far bucket (prefix length 0): about half of all peers.
  std::vector<PeerId> far;
  // A peer lands in the far bucket when its key differs from the local key in the first bit. The
  // bound on n ends the search if the hashes do not oblige, and the assertion after it reports
  // that before far[4] is read.
  for (uint32_t n = 1; far.size() < 6 && n < 1000; n++) {
    if (CommonPrefixLen(KeyForPeer(PeerN(n)), t.LocalKey()) == 0) far.push_back(PeerN(n));
  }
  ASSERT_EQ(far.size(), 6u);
  for (int i = 0; i < 4; i++) EXPECT_EQ(t.Add(far[i], now), RoutingTable::AddResult::kAdded);
  EXPECT_EQ(t.Add(far[0], now), RoutingTable::AddResult::kUpdated);
  EXPECT_EQ(t.Add(far[4], now), RoutingTable::AddResult::kBucketFull);
  // A failed peer gives up its place only when a newcomer needs it: the next Add of far[4]
  // replaces far[2], and the bucket still holds 4.
  t.MarkFailed(far[2]);
  EXPECT_EQ(t.Add(far[4], now), RoutingTable::AddResult::kAdded);
  EXPECT_FALSE(t.Contains(far[2]));
  EXPECT_TRUE(t.Contains(far[4]));
  EXPECT_EQ(t.BucketLen(0), 4u);
  EXPECT_TRUE(t.Remove(far[4]));
  EXPECT_FALSE(t.Remove(far[4]));
  EXPECT_EQ(t.Size(), 3u);
}

// Checks the bucket walk against a brute-force sort by distance.
TEST(RoutingTableTest, NearestPeersMatchesASortOfAllPeers) {
  RoutingTable t(PeerN(0), 20);
  std::vector<PeerId> in;
  for (uint32_t n = 1; n <= 500; n++) {
    // Full buckets refuse some of the 500 peers, so the expected answers must be drawn from those
    // the table reported as added.
    if (t.Add(PeerN(n), {}) == RoutingTable::AddResult::kAdded) in.push_back(PeerN(n));
  }
  EXPECT_EQ(t.Size(), in.size());
  for (uint32_t probe = 1000; probe < 1010; probe++) {
    KadKey target = KeyForPeer(PeerN(probe));
    auto sorted = in;
    std::sort(sorted.begin(), sorted.end(), [&](const PeerId& a, const PeerId& b) {
      return Closer(KeyForPeer(a), KeyForPeer(b), target);
    });
    sorted.resize(20);
    EXPECT_EQ(t.NearestPeers(target, 20), sorted);
  }
  // Asking for more peers than the table holds returns all of them, with no padding.
  EXPECT_EQ(t.NearestPeers(t.LocalKey(), 1000).size(), in.size());
}

TEST(RecordStoreTest, RecordsExpireAndBetterOnesWin) {
  StoreConfig cfg;
  cfg.max_records = 2;
  RecordStore s(cfg);
  // Picks the longer value, so "better" is visible.
  struct Longest final : Validator {
    Result<void> Validate(std::string_view, BytesView, SysTime) const override { return Ok(); }
    // Reads the first two values, so it needs at least two candidates. A tie goes to index 0.
    size_t Select(std::string_view, const std::vector<BytesView>& v) const override {
      return v[0].size() >= v[1].size() ? 0 : 1;
    }
  } longest;
  // Time is passed into the store, so a fixed start lets the test step across expiry without
  // sleeping.
  auto t0 = std::chrono::system_clock::time_point{} + 1000h;
  ASSERT_TRUE(s.Put("/a/1", ToBytes("xx"), t0, longest));
  auto old = s.Put("/a/1", ToBytes("x"), t0, longest);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().message(), "old record");
  ASSERT_TRUE(s.Put("/a/1", ToBytes("xxx"), t0, longest));
  EXPECT_EQ(s.Get("/a/1", t0)->value, ToBytes("xxx"));
  ASSERT_TRUE(s.Put("/a/2", ToBytes("y"), t0 + 1h, longest));
  // The store already holds /a/1 and /a/2, its limit of two, and neither has expired, so a third
  // key is refused. Replacing the value of a key it holds needs no new room.
  auto full = s.Put("/a/3", ToBytes("z"), t0 + 1h, longest);
  ASSERT_FALSE(full);
  EXPECT_TRUE(is(full.error(), ErrorKind::kLimit));
  // A record lives for less than 48 hours: it is there one second before that age and gone at
  // exactly that age.
  EXPECT_TRUE(s.Get("/a/1", t0 + 48h - 1s));
  EXPECT_FALSE(s.Get("/a/1", t0 + 48h));
  // An expired record makes room, and an expired one loses to anything.
  EXPECT_TRUE(s.Put("/a/3", ToBytes("z"), t0 + 48h, longest));
  // /a/2 was stored at t0 + 1h, so it is exactly 48 hours old here. While live, "y" would beat the
  // empty value under Longest.
  EXPECT_TRUE(s.Put("/a/2", ToBytes(""), t0 + 1h + 48h, longest));
  EXPECT_EQ(s.RecordCount(), 2u);
}

TEST(RecordStoreTest, ProvidersAreBoundedAndExpire) {
  StoreConfig cfg;
  cfg.max_providers_per_key = 3;
  cfg.max_provider_keys = 2;
  RecordStore s(cfg);
  auto t0 = std::chrono::system_clock::time_point{} + 1000h;
  // The announcements are one second apart, which gives them a clear order of age: peer 1 is the
  // oldest and is dropped when peer 4 arrives.
  for (uint32_t n = 1; n <= 4; n++) ASSERT_TRUE(s.AddProvider("k", PeerN(n), t0 + n * 1s));
  // The oldest announcement made room for the fourth.
  EXPECT_EQ(s.Providers("k", t0 + 10s, 10), (std::vector<PeerId>{PeerN(4), PeerN(3), PeerN(2)}));
  EXPECT_EQ(s.Providers("k", t0 + 10s, 1), (std::vector<PeerId>{PeerN(4)}));
  ASSERT_TRUE(s.AddProvider("k2", PeerN(1), t0));
  // "k" and "k2" use up the limit of two keys, which is separate from the limit of providers under
  // one key.
  EXPECT_FALSE(s.AddProvider("k3", PeerN(1), t0));
  // Providers expire one by one. Peer 3 announced at t0 + 3s and is exactly 48 hours old now, so
  // it is gone, while peer 4 has one second left.
  EXPECT_EQ(s.Providers("k", t0 + 48h + 3s, 10), (std::vector<PeerId>{PeerN(4)}));
  // Pruning past the last expiry, t0 + 48h + 4s, must remove the keys too, not just empty their
  // lists.
  s.Prune(t0 + 48h + 10s);
  EXPECT_EQ(s.ProviderKeyCount(), 0u);
}

TEST(AddrFilterTest, ScopesAndHalves) {
  // The second field lets the wide filter accept loopback addresses as well. It does not open it
  // to private ones, as the rows for wan_loop show.
  AddrFilter wan{AddrFilter::kWide, false}, wan_loop{AddrFilter::kWide, true},
      lan{AddrFilter::kLocal, false};
  struct Case {
    const char* addr;
    AddrScope scope;
    bool wan, wan_loop, lan;
  };
  std::vector<Case> cases = {
      {"/ip4/127.0.0.1/tcp/1", AddrScope::kLoopback, false, true, true},
      {"/ip4/10.1.2.3/tcp/1", AddrScope::kPrivate, false, false, true},
      {"/ip4/172.16.0.1/tcp/1", AddrScope::kPrivate, false, false, true},
      {"/ip4/172.32.0.1/tcp/1", AddrScope::kPublic, true, true, false},
      {"/ip4/192.168.1.1/tcp/1", AddrScope::kPrivate, false, false, true},
      {"/ip4/100.64.0.1/tcp/1", AddrScope::kPrivate, false, false, true},
      {"/ip4/169.254.1.1/tcp/1", AddrScope::kPrivate, false, false, true},
      {"/ip4/104.131.131.82/tcp/4001", AddrScope::kPublic, true, true, false},
      {"/ip4/0.0.0.0/tcp/1", AddrScope::kUnspecified, false, false, false},
      {"/ip6/::1/tcp/1", AddrScope::kLoopback, false, true, true},
      {"/ip6/fd00::1/tcp/1", AddrScope::kPrivate, false, false, true},
      {"/ip6/fe80::1/tcp/1", AddrScope::kPrivate, false, false, true},
      {"/ip6/2001:db8::1/tcp/1", AddrScope::kPublic, true, true, false},
      {"/ip6/::ffff:192.168.0.1/tcp/1", AddrScope::kPrivate, false, false, true},
      {"/dnsaddr/bootstrap.libp2p.io", AddrScope::kPublic, true, true, false},
      {"/dns4/localhost/tcp/1", AddrScope::kLoopback, false, true, true},
  };
  for (const auto& c : cases) {
    auto a = Multiaddr::FromString(c.addr).value();
    EXPECT_EQ(ScopeOf(a), c.scope) << c.addr;
    EXPECT_EQ(wan.Accepts(a), c.wan) << c.addr;
    EXPECT_EQ(wan_loop.Accepts(a), c.wan_loop) << c.addr;
    EXPECT_EQ(lan.Accepts(a), c.lan) << c.addr;
  }
}

}  // namespace
}  // namespace qov::libp2p::kad
