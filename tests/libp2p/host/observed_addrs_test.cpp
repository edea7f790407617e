/*
 * Checks when an address that remote peers report for this node counts as confirmed. The tests
 * turn Obs rows into ConnInfo values through Conn and feed them to an ObservedAddrManager with
 * Add, along with the listen addresses in kListen. The results are read back with Confirmed, which
 * lists the addresses that reached the threshold, and All, which lists the others too. Retain
 * takes the ids of the connections still live and drops what the rest had reported.
 */
#include "pkg/libp2p/host/observed_addrs.h"

#include <gtest/gtest.h>

namespace qov::libp2p::host {
namespace {

Multiaddr Addr(std::string_view s) { return Multiaddr::FromString(s).value(); }
// The seed fills all 32 key bytes, so equal seeds give the same peer id; the one-peer rows rely on
// that.
PeerId Peer(uint8_t seed) {
  return PeerId::FromPublicKey(
      crypto::Ed25519PrivateKey::FromSeed(Bytes(32, seed)).value().GetPublic());
}

const std::vector<Multiaddr> kListen = {Addr("/ip4/0.0.0.0/tcp/4001"), Addr("/ip6/::/tcp/4001"),
                                        Addr("/ip4/0.0.0.0/udp/4001/quic-v1")};
// TCP port 4001 matches the first entry of kListen, so a row that leaves local out passes the
// listen port check.
constexpr std::string_view kLocal = "/ip4/198.19.0.2/tcp/4001";

// One report, made over connection conn. Rows may stop after observed, as the last two members
// have defaults.
struct Obs {
  uint64_t conn;
  uint8_t peer;
  std::string remote;  // the observer's address on the connection
  std::string observed;
  std::string local = std::string(kLocal);
  bool limited = false;
};

ConnInfo Conn(const Obs& o) {
  ConnInfo c;
  c.id = o.conn;
  c.remote_peer = Peer(o.peer);
  c.remote_addr = Addr(o.remote);
  c.local_addr = Addr(o.local);
  c.limited = o.limited;
  return c;
}

TEST(ObservedAddrs, ConfirmsWhatEnoughDistinctObserversSee) {
  const std::string x = "/ip4/198.18.0.9/tcp/4001";
  const std::string y = "/ip4/198.18.0.9/tcp/55555";  // a NAT that maps the port
  struct Case {
    std::string name;
    size_t threshold;
    std::vector<Obs> obs;
    std::vector<std::string> confirmed;
  };
  // The /56 rows differ in the fourth group: 0001 and 0002 share its high byte, so the first 56
  // bits are equal and count as one observer, while 0100 and 0200 differ there and count as two.
  // In the replacement row connection 1 moves from x to y, which leaves one observer for each. In
  // the suffix row the bare udp/777 is completed with quic-v1, so both reports meet on one
  // address.
  std::vector<Case> cases = {
      {"one observer", 2, {{1, 1, "/ip4/198.18.1.1/tcp/5000", x}}, {}},
      {"threshold one", 1, {{1, 1, "/ip4/198.18.1.1/tcp/5000", x}}, {x}},
      {"two peers on two IPs",
       2,
       {{1, 1, "/ip4/198.18.1.1/tcp/5000", x}, {2, 2, "/ip4/198.18.1.2/tcp/5000", x}},
       {x}},
      {"mapped port confirmed too",
       2,
       {{1, 1, "/ip4/198.18.1.1/tcp/5000", y}, {2, 2, "/ip4/198.18.1.2/tcp/5000", y}},
       {y}},
      {"two peers on one IP",
       2,
       {{1, 1, "/ip4/198.18.1.1/tcp/5000", x}, {2, 2, "/ip4/198.18.1.1/tcp/5001", x}},
       {}},
      {"one peer on two IPs",
       2,
       {{1, 1, "/ip4/198.18.1.1/tcp/5000", x}, {2, 1, "/ip4/198.18.1.2/tcp/5000", x}},
       {}},
      {"IPv6 observers in one /56",
       2,
       {{1, 1, "/ip6/2001:db8:0:1::1/tcp/5000", x}, {2, 2, "/ip6/2001:db8:0:2::1/tcp/5000", x}},
       {}},
      {"IPv6 observers in two /56",
       2,
       {{1, 1, "/ip6/2001:db8:0:100::1/tcp/5000", x}, {2, 2, "/ip6/2001:db8:0:200::1/tcp/5000", x}},
       {x}},
      // Peers 1 and 2 share an IP, peer 3 has two: at most two observers are distinct.
      {"distinct pairs, not distinct peers and IPs",
       3,
       {{1, 1, "/ip4/198.18.1.1/tcp/5000", x},
        {2, 2, "/ip4/198.18.1.1/tcp/5001", x},
        {3, 3, "/ip4/198.18.1.2/tcp/5000", x},
        {4, 3, "/ip4/198.18.1.3/tcp/5000", x}},
       {}},
      {"different ports are different addresses",
       2,
       {{1, 1, "/ip4/198.18.1.1/tcp/5000", x}, {2, 2, "/ip4/198.18.1.2/tcp/5000", y}},
       {}},
      {"relayed connection does not count",
       2,
       {{1, 1, "/ip4/198.18.1.1/tcp/5000", x},
        {2, 2, "/ip4/198.18.1.2/tcp/5000/p2p/" + Peer(9).ToBase58() + "/p2p-circuit", x}},
       {}},
      {"limited connection does not count",
       2,
       {{1, 1, "/ip4/198.18.1.1/tcp/5000", x},
        {2, 2, "/ip4/198.18.1.2/tcp/5000", x, std::string(kLocal), true}},
       {}},
      {"local port not a listen port",
       2,
       {{1, 1, "/ip4/198.18.1.1/tcp/5000", x},
        {2, 2, "/ip4/198.18.1.2/tcp/5000", x, "/ip4/198.19.0.2/tcp/40123"}},
       {}},
      {"other transport than the connection's",
       2,
       {{1, 1, "/ip4/198.18.1.1/tcp/5000", x},
        {2, 2, "/ip4/198.18.1.2/tcp/5000", "/ip4/198.18.0.9/udp/4001"}},
       {}},
      {"other IP family than the connection's",
       2,
       {{1, 1, "/ip4/198.18.1.1/tcp/5000", "/ip6/2001:db8::9/tcp/4001"},
        {2, 2, "/ip4/198.18.1.2/tcp/5000", "/ip6/2001:db8::9/tcp/4001"}},
       {}},
      {"a connection's new observation replaces its old one",
       2,
       {{1, 1, "/ip4/198.18.1.1/tcp/5000", x},
        {1, 1, "/ip4/198.18.1.1/tcp/5000", y},
        {2, 2, "/ip4/198.18.1.2/tcp/5000", x}},
       {}},
      {"suffix of the listen address",
       2,
       {{1, 1, "/ip4/198.18.1.1/udp/5000", "/ip4/198.18.0.9/udp/777", "/ip4/198.19.0.2/udp/4001"},
        {2, 2, "/ip4/198.18.1.2/udp/5000", "/ip4/198.18.0.9/udp/777/quic-v1",
         "/ip4/198.19.0.2/udp/4001"}},
       {"/ip4/198.18.0.9/udp/777/quic-v1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new manager, since the rows reuse connection ids and a repeated id
    // replaces the earlier report.
    ObservedAddrManager m(c.threshold);
    for (const auto& o : c.obs) m.Add(Addr(o.observed), Conn(o), kListen);
    std::vector<Multiaddr> want;
    for (const auto& s : c.confirmed) want.push_back(Addr(s));
    EXPECT_EQ(m.Confirmed(), want);
  }
}

TEST(ObservedAddrs, AllObservationsAreExposedWithTheListenAddressTheyMap) {
  ObservedAddrManager m(2);
  // The empty observed field is never parsed: Conn does not read it, and the address goes to Add
  // directly.
  m.Add(Addr("/ip4/198.18.0.9/tcp/55555"), Conn({1, 1, "/ip4/198.18.1.1/tcp/5000", ""}), kListen);
  m.Add(Addr("/ip4/198.18.0.9/tcp/4001"), Conn({2, 2, "/ip4/198.18.1.2/tcp/5000", ""}), kListen);
  m.Add(Addr("/ip4/198.18.0.9/tcp/4001"), Conn({3, 3, "/ip4/198.18.1.3/tcp/5000", ""}), kListen);
  auto all = m.All();
  ASSERT_EQ(all.size(), 2u);
  // The address reported first is expected last, so the order is not that of arrival.
  EXPECT_EQ(all[0].addr, Addr("/ip4/198.18.0.9/tcp/4001"));
  EXPECT_EQ(all[0].observers, 2u);
  EXPECT_TRUE(all[0].confirmed);
  EXPECT_EQ(all[0].local, kListen[0]);
  EXPECT_EQ(all[1].addr, Addr("/ip4/198.18.0.9/tcp/55555"));
  EXPECT_EQ(all[1].observers, 1u);
  EXPECT_FALSE(all[1].confirmed);
}

TEST(ObservedAddrs, ConfirmedAddressesGoWithTheirConnections) {
  const Multiaddr x = Addr("/ip4/198.18.0.9/tcp/4001");
  ObservedAddrManager m(2);
  // Add returns true only when the confirmed set changes: the second observer reaches the
  // threshold of 2, the third adds nothing new.
  EXPECT_FALSE(m.Add(x, Conn({1, 1, "/ip4/198.18.1.1/tcp/5000", ""}), kListen));
  EXPECT_TRUE(m.Add(x, Conn({2, 2, "/ip4/198.18.1.2/tcp/5000", ""}), kListen));
  EXPECT_FALSE(m.Add(x, Conn({3, 3, "/ip4/198.18.1.3/tcp/5000", ""}), kListen));  // no change
  struct Step {
    std::set<uint64_t> live;
    bool changed;
    bool confirmed;
  };
  // The steps run in order on one manager, each keeping a subset of the step before. In the last
  // one an observation still goes, but the result is false because the address had already lost
  // its confirmation.
  std::vector<Step> steps = {
      {{1, 2, 3}, false, true},
      {{1, 3}, false, true},  // two observers are left
      {{3}, true, false},     // one is not enough
      {{}, false, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.live.size());
    EXPECT_EQ(m.Retain(s.live), s.changed);
    EXPECT_EQ(m.Confirmed().empty(), !s.confirmed);
  }
  EXPECT_TRUE(m.All().empty());
}

TEST(ObservedAddrs, BoundedInConnections) {
  ObservedAddrManager m(2);
  // The ports run up to 10009 + kMaxObservations and must fit in 16 bits. The reports all come
  // from one peer and IP, so the bound is shown to cover addresses that stay below the threshold.
  for (uint64_t i = 0; i < ObservedAddrManager::kMaxObservations + 10; ++i) {
    m.Add(Addr("/ip4/198.18.0.9/tcp/" + std::to_string(10000 + i)),
          Conn({i, 1, "/ip4/198.18.1.1/tcp/5000", ""}), kListen);
  }
  auto all = m.All();
  EXPECT_EQ(all.size(), ObservedAddrManager::kMaxObservations);
  // The oldest went first.
  for (const auto& o : all) EXPECT_NE(o.addr, Addr("/ip4/198.18.0.9/tcp/10000"));
}

}  // namespace
}  // namespace qov::libp2p::host
