// Perf between two real hosts on loopback (TCP, Noise, yamux).
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "pkg/libp2p/protocol/perf/perf.h"
#include "tests/libp2p/host/loopback_host.h"
#include "tests/support/async.h"

namespace qov::libp2p::perf {
namespace {

using namespace std::chrono_literals;

TEST(PerfLoopback, UploadAndDownloadCountEveryByte) {
  asio::io_context io;
  auto a = test::NewLoopbackHost(io);
  auto b = test::NewLoopbackHost(io);
  {
    // The bound of 64 MiB lies above the largest download in the cases, 16 MiB, so only the last
    // request, one byte over it, is refused. The inner scope ends the service before the hosts are
    // closed.
    Service service(*b, {.max_send = 64 << 20});
    // Perf is given only b's peer ID, so a must have b's addresses before the first call.
    a->Peers().AddAddrs(b->ID(), b->Addrs(), Peerstore::kTempAddrTTL);
    struct Case {
      uint64_t up, down;
    };
    for (auto c :
         {Case{0, 0}, Case{1, 1}, Case{16 << 20, 0}, Case{0, 16 << 20}, Case{3 << 20, 5 << 20}}) {
      SCOPED_TRACE(testing::Message() << c.up << " up, " << c.down << " down");
      auto st = qov::test::Run(io, Perf(*a, Context::Background(), b->ID(), c.up, c.down));
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(st.value().uploaded, c.up);
      EXPECT_EQ(st.value().downloaded, c.down);
    }
    auto over = qov::test::Run(io, Perf(*a, Context::Background(), b->ID(), 0, (64 << 20) + 1));
    EXPECT_FALSE(over);
  }
  a->Close();
  b->Close();
  // Lets handlers still queued after the two Close calls run, for up to 100 ms, before the hosts
  // and then io are destroyed.
  io.run_for(100ms);
}

}  // namespace
}  // namespace qov::libp2p::perf
