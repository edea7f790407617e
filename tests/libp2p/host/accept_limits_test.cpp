// What keeps one host's flood of connections from taking a listener down: the back-off after
// failed accepts and the admission limits checked before a handshake starts.
#include <gtest/gtest.h>

#include "pkg/libp2p/crypto/keys.h"
#include "pkg/libp2p/network/accept_backoff.h"
#include "pkg/libp2p/network/resource_manager.h"

namespace qov::libp2p::network {
namespace {

using namespace std::chrono_literals;

TEST(AcceptBackoff, DoublesToOneSecondAndLogsOncePerSecond) {
  AcceptBackoff b;
  auto t = AcceptBackoff::Clock::time_point{} + 100s;
  std::vector<int64_t> waits;
  int logged = 0;
  std::string last;
  for (int i = 0; i < 12; i++) {
    auto step = b.Failed("accept: too many open files", t);
    waits.push_back(step.wait.count());
    if (step.log) logged++, last = *step.log;
    t += step.wait;
  }
  EXPECT_EQ(waits, (std::vector<int64_t>{10, 20, 40, 80, 160, 320, 640, 1000, 1000, 1000, 1000, 1000}));
  // 12 failures over 5.27 s: the first at once, the next seven folded into one line at 1.27 s,
  // then one a second, once the wait itself is a second.
  EXPECT_EQ(logged, 6);
  EXPECT_EQ(last, "accept: too many open files");
  EXPECT_EQ(b.Succeeded(), std::nullopt);
  // After a success it starts over from 10 ms.
  EXPECT_EQ(b.Failed("accept: no buffer space available", t).wait, 10ms);
}

TEST(AcceptBackoff, ASuccessReportsFailuresNotYetLogged) {
  AcceptBackoff b;
  auto t = AcceptBackoff::Clock::time_point{} + 100s;
  ASSERT_TRUE(b.Failed("accept: too many open files", t).log);  // the first is logged at once
  EXPECT_FALSE(b.Failed("accept: too many open files", t + 10ms).log);
  EXPECT_FALSE(b.Failed("accept: too many open files", t + 30ms).log);
  EXPECT_EQ(b.Succeeded(), "accept: too many open files (2 failed accepts)");
  EXPECT_EQ(b.Succeeded(), std::nullopt);
}

TEST(ResourceManager, AdmitsInboundWithinSystemTransientAndAddressLimits) {
  LimitConfig cfg;
  cfg.system.conns_inbound = 5;
  cfg.transient.conns = 3;
  cfg.inbound_conns_per_ip = 2;
  ResourceManager rm(cfg);
  const std::string a = "127.0.0.2", b = "127.0.0.3", c = "127.0.0.4";
  ASSERT_TRUE(rm.AdmitInbound(a));
  ASSERT_TRUE(rm.AdmitInbound(a));
  auto third = rm.AdmitInbound(a);  // a third from one address
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(), "resource limit exceeded: address inbound connections");
  ASSERT_TRUE(rm.AdmitInbound(b));
  // Three in their handshake: the transient scope is full, whatever the address.
  auto fourth = rm.AdmitInbound(c);
  ASSERT_FALSE(fourth);
  EXPECT_EQ(fourth.error().message(), "resource limit exceeded: transient connections");
  EXPECT_EQ(rm.RefusedInbound(), 2u);

  // Handshakes that end leave the transient scope; the address stays counted while the
  // connection lives.
  rm.EndHandshake();
  rm.EndHandshake();
  EXPECT_EQ(rm.Handshaking(), 1);
  EXPECT_FALSE(rm.AdmitInbound(a));
  rm.ReleaseInbound(a);
  EXPECT_TRUE(rm.AdmitInbound(a));
}

TEST(ResourceManager, EstablishedInboundConnectionsCountTowardTheSystemLimit) {
  LimitConfig cfg;
  cfg.system.conns_inbound = 2;
  ResourceManager rm(cfg);
  auto p = PeerId::FromPublicKey(crypto::Ed25519PrivateKey::Generate().value().GetPublic());
  ASSERT_TRUE(rm.AdmitInbound("x"));
  rm.EndHandshake();
  ASSERT_TRUE(rm.OpenConnection(p, true));
  ASSERT_TRUE(rm.AdmitInbound("y"));  // one established, one in its handshake
  auto over = rm.AdmitInbound("z");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "resource limit exceeded: system inbound connections");
  rm.CloseConnection(p, true);
  EXPECT_TRUE(rm.AdmitInbound("z"));
}

TEST(LimitConfig, FollowsTheOpenFileLimit) {
  struct Case {
    uint64_t open_files;
    int64_t inbound;
  } cases[] = {{1024, 512}, {20000, 4096}, {1u << 20, 4096}, {100, 50}};
  for (auto c : cases) {
    auto l = LimitConfig::ForOpenFiles(c.open_files);
    EXPECT_EQ(l.system.conns_inbound, c.inbound) << c.open_files;
    EXPECT_EQ(l.transient.conns, 256);
    EXPECT_EQ(l.inbound_conns_per_ip, 128);
    EXPECT_EQ(l.system.conns_outbound, Limits::kUnlimited);  // dials are ours
  }
}

}  // namespace
}  // namespace qov::libp2p::network
