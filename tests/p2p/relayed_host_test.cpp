// The node's host behind a relay: "/qov/1.0.0" streams reach a host that is only reachable
// through a relay, over the limited connection the relay gives.
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "pkg/libp2p/relay/relay.h"
#include "pkg/p2p/host.h"
#include "tests/libp2p/host/loopback_host.h"
#include "tests/libp2p/relay/test_relay.h"
#include "tests/support/async.h"

namespace qov::p2p {
namespace {

using namespace std::chrono_literals;

// Sends every chunk back as it arrives until a read fails, which is also how the other side's end
// of writing shows up. It then closes only its own write side. A failed write ends it at once,
// without that close.
asio::awaitable<void> Echo(std::shared_ptr<libp2p::Stream> s) {
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = co_await s->ReadSome(buf);
    if (!n) break;
    if (!co_await s->Write(BytesView(buf.data(), n.value()))) co_return;
  }
  (void)co_await s->CloseWrite();
}

// Ends its own writing before it reads, so Echo's loop can finish, then reads exactly as many
// bytes as it sent. The text is taken by value because the coroutine keeps using it across
// suspensions.
libp2p::Task<std::string> Exchange(std::shared_ptr<libp2p::Stream> s, std::string text) {
  QOV_CO_TRY(co_await s->Write(AsBytes(text)));
  QOV_CO_TRY(co_await s->CloseWrite());
  Bytes back(text.size());
  QOV_CO_TRY(co_await libp2p::ReadExact(*s, back));
  co_return ToString(back);
}

TEST(RelayedHostTest, QovStreamsRunOverARelayedConnection) {
  asio::io_context io;
  auto relay_host = libp2p::test::NewLoopbackHost(io);
  auto relay = libp2p::relay::test::TestRelay::Serve(relay_host);
  HostConfig cfg;
  cfg.ListenPort = 0;
  cfg.RelayClient = false;
  auto a = NewHost(Context::Background(), io.get_executor(), cfg);
  auto b = NewHost(Context::Background(), io.get_executor(), cfg);
  ASSERT_TRUE(a && b);
  b.value()->SetStreamHandler(Echo);

  auto& bh = b.value()->Libp2pHost();
  // Reserve is given only the relay's peer ID, so b's peerstore must hold the relay's addresses
  // first.
  bh.Peers().AddAddrs(relay_host->ID(), relay_host->Addrs(), libp2p::Peerstore::kTempAddrTTL);
  // B's reservation has to exist at the relay before A tries to reach B through it.
  auto r =
      qov::test::Run(io, libp2p::relay::Reserve(bh, Context::Background(), relay_host->ID()), 20s);
  ASSERT_TRUE(r) << r.error().message();

  // A knows B only by its relayed address.
  auto circuit = libp2p::relay::RelayedAddr(relay_host->Addrs()[0], relay_host->ID());
  a.value()->Libp2pHost().Peers().AddAddrs(b.value()->ID(), {circuit},
                                           libp2p::Peerstore::kTempAddrTTL);
  auto s = qov::test::Run(io, a.value()->NewQovStream(Context::Background(), b.value()->ID()), 20s);
  ASSERT_TRUE(s) << s.error().message();
  // The limited flag and the circuit address together show that the stream went through the relay
  // and not over a direct connection.
  EXPECT_TRUE(s.value()->Conn().limited);
  EXPECT_EQ(s.value()->Conn().remote_addr, circuit);
  auto back = qov::test::Run(io, Exchange(s.value(), "an envelope through the relay"), 20s);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back.value(), "an envelope through the relay");

  // The closes only start the teardown. The last run of 100 ms lets pending coroutines finish
  // while the hosts and the io_context still exist.
  s.value()->Close();
  (void)a.value()->Close();
  (void)b.value()->Close();
  relay_host->Close();
  io.run_for(100ms);
}

}  // namespace
}  // namespace qov::p2p
