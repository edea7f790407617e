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

}  // namespace
}  // namespace qov::libp2p::host
