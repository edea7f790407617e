// A real TCP simultaneous open between two hosts. The test process moves into a network
// namespace of its own (loopback only, gone when the process ends) where nftables drops the
// first SYN of each port pair between the two listening ports, the way a NAT drops a SYN it has
// no mapping for; the second side's SYN then meets the first side's socket while it still waits
// for an answer, and the two dials become one TCP connection that both sides dialed.
#include <sched.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "tests/libp2p/host/loopback_host.h"
#include "tests/support/async.h"

namespace qov::libp2p {
namespace {

using namespace std::chrono_literals;

uint16_t PortOf(const Multiaddr& a) {
  auto c = a.First(multiaddr_code::kTcp);
  return c ? static_cast<uint16_t>(c->value[0] << 8 | c->value[1]) : 0;
}

class NetnsSimultaneousOpen : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) {
      skip_ = "needs root for a network namespace";
    } else if (unshare(CLONE_NEWNET) != 0) {
      skip_ = "cannot create a network namespace";
    } else if (std::system("ip link set lo up") != 0 ||
               std::system("nft add table inet punch && nft add chain inet punch in "
                           "'{ type filter hook input priority 0; }'") != 0) {
      skip_ = "no ip or nft in the namespace";
    }
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }
  // Drops the first SYN (a new connection) from either port to the other.
  static void DropFirstSyns(uint16_t a, uint16_t b) {
    std::string rule = fmt::format(
        "nft add rule inet punch in tcp sport {} tcp dport {} ct state new drop && "
        "nft add rule inet punch in tcp sport {} tcp dport {} ct state new drop",
        a, b, b, a);
    ASSERT_EQ(std::system(rule.c_str()), 0);
  }

  template <class T>
  std::shared_ptr<std::optional<T>> Spawn(asio::awaitable<T> aw) {
    auto slot = std::make_shared<std::optional<T>>();
    auto wrapper = [](asio::awaitable<T> a, std::shared_ptr<std::optional<T>> out) -> asio::awaitable<void> {
      out->emplace(co_await std::move(a));
    };
    asio::co_spawn(io_, wrapper(std::move(aw), slot), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    return slot;
  }
  bool RunUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!cond() && std::chrono::steady_clock::now() < until) {
      if (io_.stopped()) io_.restart();
      io_.run_one_for(10ms);
    }
    return cond();
  }
  // a dials b at once, b dials a a moment later: both SYNs are out before a's first SYN would
  // be sent again.
  struct Outcome {
    Result<std::shared_ptr<network::Connection>> a = Error(""), b = Error("");
  };
  Outcome Punch(std::shared_ptr<host::BasicHost> a, std::shared_ptr<host::BasicHost> b,
                bool a_initiator, bool b_initiator, std::chrono::milliseconds limit) {
    Context ctx = Context::WithTimeout(Context::Background(), limit);
    auto ra = Spawn(a->Network().DialDirect(ctx, b->ID(), b->ListenAddrs(), a_initiator));
    auto later = [](std::shared_ptr<host::BasicHost> b, PeerId a_id, std::vector<Multiaddr> addrs,
                    Context ctx, bool init) -> Task<std::shared_ptr<network::Connection>> {
      asio::steady_timer t(b->Executor(), 100ms);
      co_await t.async_wait(asio::use_awaitable);
      co_return co_await b->Network().DialDirect(ctx, a_id, addrs, init);
    };
    auto rb = Spawn(later(b, a->ID(), a->ListenAddrs(), ctx, b_initiator));
    EXPECT_TRUE(RunUntil([&] { return ra->has_value() && rb->has_value(); }));
    Outcome out;
    if (ra->has_value()) out.a = **ra;
    if (rb->has_value()) out.b = **rb;
    return out;
  }

  static inline std::string skip_;
  asio::io_context io_;
};

TEST_F(NetnsSimultaneousOpen, BothDialsBecomeOneConnectionWithTheRolesTheyWereGiven) {
  auto a = test::NewLoopbackHost(io_);
  auto b = test::NewLoopbackHost(io_);
  DropFirstSyns(PortOf(a->ListenAddrs()[0]), PortOf(b->ListenAddrs()[0]));
  auto out = Punch(a, b, true, false, 5s);
  ASSERT_TRUE(out.a) << out.a.error().message();
  ASSERT_TRUE(out.b) << out.b.error().message();
  auto ca = a->Network().ConnsToPeer(b->ID());
  auto cb = b->Network().ConnsToPeer(a->ID());
  ASSERT_EQ(ca.size(), 1u);
  ASSERT_EQ(cb.size(), 1u);
  // Both sides dialed it (neither listener accepted it), from listening port to listening port.
  EXPECT_TRUE(ca[0]->Info().outbound);
  EXPECT_TRUE(cb[0]->Info().outbound);
  EXPECT_EQ(ca[0]->Info().local_addr, a->ListenAddrs()[0]);
  EXPECT_EQ(cb[0]->Info().local_addr, b->ListenAddrs()[0]);
  EXPECT_EQ(ca[0]->Info().remote_addr, b->ListenAddrs()[0]);
  // It carries streams.
  bool served = false;
  b->SetStreamHandler("/test/punched", [&served](std::shared_ptr<Stream> s) -> asio::awaitable<void> {
    served = true;
    (void)co_await s->WriteAndClose(AsBytes(std::string("ok")));
  });
  auto s = qov::test::Run(io_, a->NewStream(Context::Background(), b->ID(), {"/test/punched"}));
  ASSERT_TRUE(s) << s.error().message();
  uint8_t buf[2];
  auto r = qov::test::Run(io_, ReadExact(*s.value(), buf));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(served);
  a->Close();
  b->Close();
  io_.run_for(100ms);
}

TEST_F(NetnsSimultaneousOpen, TwoClientsOnOneConnectionFail) {
  // What a peer that takes its role from the socket does: both ends of a simultaneous open
  // dialed, both start the handshake as its initiator.
  auto a = test::NewLoopbackHost(io_);
  auto b = test::NewLoopbackHost(io_);
  DropFirstSyns(PortOf(a->ListenAddrs()[0]), PortOf(b->ListenAddrs()[0]));
  auto out = Punch(a, b, true, true, 3s);
  EXPECT_FALSE(out.a);
  EXPECT_FALSE(out.b);
  EXPECT_TRUE(a->Network().ConnsToPeer(b->ID()).empty());
  a->Close();
  b->Close();
  io_.run_for(100ms);
}

}  // namespace
}  // namespace qov::libp2p
