#include "pkg/libp2p/host/peerstore.h"

#include <thread>

#include <gtest/gtest.h>

namespace qov::libp2p::host {
namespace {

using namespace std::chrono_literals;

Multiaddr Addr(int port) { return Multiaddr::FromString("/ip4/127.0.0.1/tcp/" + std::to_string(port)).value(); }

TEST(MemoryPeerstore, AddressesExpireAndTTLsOnlyGrow) {
  MemoryPeerstore ps;
  PeerId p = PeerId::FromPublicKey(crypto::Ed25519PrivateKey::Generate().value().GetPublic());
  ps.AddAddrs(p, {Addr(1)}, 50ms);
  ps.AddAddrs(p, {Addr(2)}, Peerstore::kPermanentAddrTTL);
  ps.AddAddrs(p, {Addr(2)}, 1ms);  // does not shorten
  EXPECT_EQ(ps.Addrs(p).size(), 2u);
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(ps.Addrs(p), std::vector<Multiaddr>{Addr(2)});
  ps.UpdateAddrs(p, Peerstore::kPermanentAddrTTL, 0s);
  EXPECT_TRUE(ps.Addrs(p).empty());
  EXPECT_TRUE(ps.PeersWithAddrs().empty());
}

TEST(MemoryPeerstore, BoundsAddressesPerPeer) {
  MemoryPeerstore ps;
  PeerId p = PeerId::FromPublicKey(crypto::Ed25519PrivateKey::Generate().value().GetPublic());
  for (int i = 0; i < 200; i++) ps.AddAddrs(p, {Addr(1000 + i)}, 1h + std::chrono::seconds(i));
  auto addrs = ps.Addrs(p);
  EXPECT_EQ(addrs.size(), MemoryPeerstore::kMaxAddrsPerPeer);
  // The longest-lived ones stay.
  EXPECT_NE(std::find(addrs.begin(), addrs.end(), Addr(1199)), addrs.end());
  EXPECT_EQ(std::find(addrs.begin(), addrs.end(), Addr(1000)), addrs.end());
}

TEST(MemoryPeerstore, Protocols) {
  MemoryPeerstore ps;
  PeerId p = PeerId::FromPublicKey(crypto::Ed25519PrivateKey::Generate().value().GetPublic());
  ps.SetProtocols(p, {"/ipfs/id/1.0.0", "/ipfs/ping/1.0.0"});
  EXPECT_EQ(ps.SupportsProtocols(p, {"/x", "/ipfs/ping/1.0.0", "/ipfs/id/1.0.0"}),
            (std::vector<std::string>{"/ipfs/ping/1.0.0", "/ipfs/id/1.0.0"}));
}

TEST(MemoryPeerstore, PeerRecordsAreTakenOnlyWhenNewer) {
  PeerId p = PeerId::FromPublicKey(crypto::Ed25519PrivateKey::Generate().value().GetPublic());
  struct Case {
    uint64_t seq;
    bool taken;
  };
  // Held: seq 10. Older and equal records are refused, newer ones replace it.
  std::vector<Case> cases = {{9, false}, {10, false}, {0, false},
                             {11, true}, {11, false}, {12, true}};
  MemoryPeerstore ps;
  ASSERT_TRUE(ps.ConsumePeerRecord(p, 10, {Addr(10)}, Bytes{10}, 1h));
  uint64_t held = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seq);
    EXPECT_EQ(ps.ConsumePeerRecord(p, c.seq, {Addr(static_cast<int>(c.seq))},
                                   Bytes{static_cast<uint8_t>(c.seq)}, 1h),
              c.taken);
    if (c.taken) held = c.seq;
    EXPECT_EQ(ps.CertifiedAddrs(p), std::vector<Multiaddr>{Addr(static_cast<int>(held))});
    EXPECT_EQ(ps.PeerRecordEnvelope(p), Bytes{static_cast<uint8_t>(held)});
  }
  // Clearing the addresses does not let an old record back in.
  ps.ClearAddrs(p);
  EXPECT_FALSE(ps.ConsumePeerRecord(p, 5, {Addr(5)}, Bytes{5}, 1h));
  EXPECT_TRUE(ps.CertifiedAddrs(p).empty());
  // Nor do oversized records or a zero TTL get in.
  EXPECT_FALSE(
      ps.ConsumePeerRecord(p, 100, {Addr(100)}, Bytes(MemoryPeerstore::kMaxRecordBytes + 1), 1h));
  EXPECT_FALSE(ps.ConsumePeerRecord(p, 101, {Addr(101)}, Bytes{1}, 0s));
  EXPECT_TRUE(ps.CertifiedAddrs(p).empty());
}

TEST(MemoryPeerstore, CertifiedAddressesComeFirstAndPlainOnesStay) {
  MemoryPeerstore ps;
  PeerId p = PeerId::FromPublicKey(crypto::Ed25519PrivateKey::Generate().value().GetPublic());
  ps.AddAddrs(p, {Addr(1), Addr(5)}, 1h);
  ASSERT_TRUE(ps.ConsumePeerRecord(p, 1, {Addr(4), Addr(3)}, Bytes{1}, 1h));
  EXPECT_EQ(ps.CertifiedAddrs(p), (std::vector<Multiaddr>{Addr(3), Addr(4)}));
  EXPECT_EQ(ps.Addrs(p), (std::vector<Multiaddr>{Addr(3), Addr(4), Addr(1), Addr(5)}));
  // A newer record: 4 is no longer certified but stays known; 5 becomes certified.
  ASSERT_TRUE(ps.ConsumePeerRecord(p, 2, {Addr(3), Addr(5)}, Bytes{2}, 1h));
  EXPECT_EQ(ps.CertifiedAddrs(p), (std::vector<Multiaddr>{Addr(3), Addr(5)}));
  EXPECT_EQ(ps.Addrs(p), (std::vector<Multiaddr>{Addr(3), Addr(5), Addr(1), Addr(4)}));
  // Re-adding a certified address as a plain one keeps it certified.
  ps.AddAddrs(p, {Addr(3)}, 2h);
  EXPECT_EQ(ps.CertifiedAddrs(p), (std::vector<Multiaddr>{Addr(3), Addr(5)}));
  // TTL updates apply to certified addresses too (a disconnect ages them all).
  ps.UpdateAddrs(p, 1h, 0s);
  EXPECT_EQ(ps.CertifiedAddrs(p), std::vector<Multiaddr>{Addr(3)});
  EXPECT_EQ(ps.Addrs(p), std::vector<Multiaddr>{Addr(3)});
}

TEST(MemoryPeerstore, PlainAddressesNeverDisplaceCertifiedOnes) {
  const int n = static_cast<int>(MemoryPeerstore::kMaxAddrsPerPeer);
  PeerId p = PeerId::FromPublicKey(crypto::Ed25519PrivateKey::Generate().value().GetPublic());
  std::vector<Multiaddr> certified;
  for (int i = 0; i < n; ++i) certified.push_back(Addr(2000 + i));
  {
    // The book is full of certified addresses: long-lived plain ones find no room.
    MemoryPeerstore ps;
    ASSERT_TRUE(ps.ConsumePeerRecord(p, 1, certified, Bytes{1}, 1h));
    ps.AddAddrs(p, {Addr(1), Addr(2)}, Peerstore::kPermanentAddrTTL);
    EXPECT_EQ(ps.CertifiedAddrs(p).size(), certified.size());
    EXPECT_EQ(ps.Addrs(p).size(), certified.size());
  }
  {
    // The book is full of long-lived plain addresses: a record's addresses push them out.
    MemoryPeerstore ps;
    for (int i = 0; i < n; ++i) ps.AddAddrs(p, {Addr(1000 + i)}, Peerstore::kPermanentAddrTTL);
    ASSERT_TRUE(ps.ConsumePeerRecord(p, 1, {Addr(3000), Addr(3001)}, Bytes{1}, 1min));
    EXPECT_EQ(ps.CertifiedAddrs(p), (std::vector<Multiaddr>{Addr(3000), Addr(3001)}));
    EXPECT_EQ(ps.Addrs(p).size(), certified.size());
  }
}

}  // namespace
}  // namespace qov::libp2p::host
