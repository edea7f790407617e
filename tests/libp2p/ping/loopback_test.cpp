// Ping between two real hosts on loopback (TCP, Noise, yamux).
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "pkg/libp2p/protocol/ping/ping.h"
#include "tests/libp2p/host/loopback_host.h"
#include "tests/support/async.h"

namespace qov::libp2p::ping {
namespace {

using namespace std::chrono_literals;

TEST(PingLoopback, PingDialsAndRepeatsOnOneStream) {
  asio::io_context io;
  auto a = test::NewLoopbackHost(io);
  auto b = test::NewLoopbackHost(io);
  {
    Service service(*b);
    // Ping gets only the peer ID, so the address to dial has to be in a's peerstore first.
    a->Peers().AddAddrs(b->ID(), b->Addrs(), Peerstore::kTempAddrTTL);
    // The first ping dials.
    auto rtt = qov::test::Run(io, Ping(*a, Context::Background(), b->ID()));
    ASSERT_TRUE(rtt) << rtt.error().message();
    EXPECT_GT(rtt.value(), Duration::zero());

    // The host pointer and peer ID are taken by value so that they live in the coroutine frame
    // across each suspension.
    auto run = [](std::shared_ptr<host::BasicHost> a, PeerId p) -> Task<RttStats> {
      QOV_CO_TRY(auto ps, co_await PingStream::Open(*a, Context::Background(), p));
      std::vector<Duration> rtts;
      for (int i = 0; i < 50; ++i) {
        QOV_CO_TRY(auto rtt, co_await ps->Ping(Context::Background()));
        rtts.push_back(rtt);
      }
      // Closing comes before the summary, so a stream that does not end cleanly fails the whole
      // run.
      QOV_CO_TRY(co_await ps->Close());
      co_return Summarize(std::move(rtts));
    };
    auto st = qov::test::Run(io, run(a, b->ID()));
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st.value().count, 50u);
    // Real times can't be predicted, so only their order is checked. By nearest rank, the median
    // of 50 values is the 25th smallest and p99 the 50th.
    EXPECT_LE(st.value().median, st.value().p99);
  }
  // Without the service b refuses the protocol.
  auto r = qov::test::Run(io, Ping(*a, Context::Background(), b->ID()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrorKind::kNotSupported)) << r.error().message();
  a->Close();
  b->Close();
  // Runs what the Close calls left queued before the hosts and io are destroyed.
  io.run_for(100ms);
}

}  // namespace
}  // namespace qov::libp2p::ping
