// Several hosts in one process on loopback: Noise + yamux + multistream end to end.
#include "pkg/libp2p/host/basic_host.h"
#include "pkg/libp2p/transport/tcp/tcp.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tests/support/async.h"
#include "tests/libp2p/host/loopback_host.h"

namespace qov::libp2p::host {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// Protocol ID under which NewHost registers Echo; a test that proposes some other ID gets a
// refusal to check.
constexpr const char* kEcho = "/qov-test/echo/1.0.0";

// Sends back each chunk as it is read. End of stream and read errors both leave the loop, and
// closing the write side then gives the peer's reader its own end of stream. A failed write
// returns at once, since nothing more can be delivered.
asio::awaitable<void> Echo(std::shared_ptr<Stream> s) {
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await s->ReadSome(buf);
    if (!n) break;
    if (!co_await s->Write(BytesView(buf.data(), n.value()))) co_return;
  }
  (void)co_await s->CloseWrite();
}

// Keeps every host of a test in hosts_ until TearDown has closed it. Members are destroyed in
// reverse order, so io_, declared first, outlives the hosts that run on its executor.
class HostTest : public ::testing::Test {
 protected:
  asio::io_context io_;
  std::shared_ptr<BasicHost> NewHost() {
    auto h = test::NewLoopbackHost(io_);
    h->SetStreamHandler(kEcho, Echo);
    hosts_.push_back(h);
    return h;
  }
  static PeerAddrInfo Info(BasicHost& h) { return PeerAddrInfo{h.ID(), h.Addrs()}; }
  // Closing only starts the shutdown; the 100 ms run lets pending coroutines and event handlers
  // finish while hosts_ and events_ still exist.
  void TearDown() override {
    for (auto& h : hosts_) h->Close();
    io_.run_for(100ms);
  }
  std::vector<std::shared_ptr<BasicHost>> hosts_;
  // Event handlers outlive the test body (hosts close in TearDown), so what they record lives
  // in the fixture.
  std::vector<HostEvent> events_;
};

// Sends `size` bytes over a fresh stream and checks the echo.
Task<void> EchoRoundTrip(BasicHost& from, PeerId to, std::vector<std::string> protocols, size_t size) {
  QOV_CO_TRY(auto s, co_await from.NewStream(Context::Background(), to, protocols));
  Bytes out(size);
  // The bytes run 1, 8, 15 and so on, and since 7 is odd they repeat only after 256. Lost,
  // reordered or shifted data therefore shows in the comparison, unless the shift is a multiple of
  // 256.
  for (size_t i = 0; i < size; i++) out[i] = static_cast<uint8_t>(i * 7 + 1);
  auto writer = [](std::shared_ptr<Stream> s, const Bytes& out) -> Task<void> {
    // Writes in pieces of at most 100000 bytes: 1 << 20 bytes become ten full pieces and a last
    // one of 48576. Closing the write side afterwards is what ends the loop in Echo.
    for (size_t off = 0; off < out.size(); off += 100000) {
      QOV_CO_TRY(co_await s->Write(BytesView(out).subspan(off, std::min<size_t>(100000, out.size() - off))));
    }
    co_return co_await s->CloseWrite();
  };
  auto reader = [](std::shared_ptr<Stream> s, size_t size) -> Task<Bytes> {
    Bytes in;
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto n = co_await s->ReadSome(buf);
      if (!n) {
        if (n.error().Is(ErrorKind::kEof)) break;
        co_return n.error();
      }
      in.insert(in.end(), buf.begin(), buf.begin() + n.value());
      // One byte too many already proves a mismatch, so an endless echo cannot keep the reader
      // going.
      if (in.size() > size) break;
    }
    co_return in;
  };
  // Both directions must run at once. The peer echoes while data is still going out, so writing
  // everything before reading could fill the flow-control windows and stall both ends. Errors come
  // back as values, so both halves finish before either result is looked at.
  auto [w, r] = co_await (writer(s, out) && reader(s, size));
  QOV_CO_TRY(w);
  QOV_CO_TRY(auto in, r);
  if (in != out) co_return Error("echo mismatch", ErrorKind::kProtocol);
  co_return Ok();
}

TEST_F(HostTest, ConnectAndEchoInBothDirections) {
  auto a = NewHost(), b = NewHost();
  std::vector<HostEvent>& b_events = events_;
  b->Subscribe([this](const HostEvent& e) { events_.push_back(e); });
  auto c = qov::test::Run(io_, a->Connect(Context::Background(), Info(*b)));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(a->ConnectednessTo(b->ID()), Connectedness::kConnected);
  // The dialer's Connect can return before b has processed its end of the connection, so the loop
  // runs on before b's state and events are read.
  io_.run_for(50ms);
  EXPECT_EQ(b->ConnectednessTo(a->ID()), Connectedness::kConnected);
  ASSERT_FALSE(b_events.empty());
  EXPECT_EQ(b_events[0].kind, HostEvent::kConnected);
  EXPECT_EQ(b_events[0].peer, a->ID());

  auto r1 = qov::test::Run(io_, EchoRoundTrip(*a, b->ID(), {kEcho}, 1 << 20));
  EXPECT_TRUE(r1) << r1.error().message();
  // The first protocol has no handler on a, so negotiation has to move on to the second.
  auto r2 = qov::test::Run(io_, EchoRoundTrip(*b, a->ID(), {"/not/this", kEcho}, 3000));
  EXPECT_TRUE(r2) << r2.error().message();
  EXPECT_EQ(a->Network().NumConns(), 1u);  // b reused a's connection
}

TEST_F(HostTest, UnsupportedProtocolsFail) {
  auto a = NewHost(), b = NewHost();
  // With the addresses in the peerstore, NewStream can dial by itself; no Connect comes first.
  a->Peers().AddAddrs(b->ID(), b->Addrs(), Peerstore::kTempAddrTTL);
  // With two proposals the host must learn which one is accepted before it can return a stream, so
  // here NewStream itself reports the refusal.
  auto many = qov::test::Run(io_, a->NewStream(Context::Background(), b->ID(), {"/x/1", "/y/1"}));
  ASSERT_FALSE(many);
  EXPECT_TRUE(many.error().Is(ErrorKind::kNotSupported)) << many.error().message();
  // A single protocol is proposed lazily: the refusal shows on the first read.
  auto lazy = qov::test::Run(io_, EchoRoundTrip(*a, b->ID(), {"/x/1"}, 10));
  ASSERT_FALSE(lazy);
  EXPECT_TRUE(lazy.error().Is(ErrorKind::kNotSupported)) << lazy.error().message();
}

// A dialer with one secure channel proposes it lazily, its first handshake message right behind
// the proposal: a listener without that channel still fails the dial as a negotiation, and
// goes on serving dialers it can talk to.
TEST_F(HostTest, SecureChannelRefusedByTheListener) {
  auto tls_only = test::NewLoopbackHost(io_, std::nullopt, {"/tls/1.0.0"});
  hosts_.push_back(tls_only);
  tls_only->SetStreamHandler(kEcho, Echo);
  auto noise_only = NewHost();
  auto r = qov::test::Run(io_, noise_only->Connect(Context::Background(), Info(*tls_only)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::kNotSupported)) << r.error().message();
  EXPECT_NE(r.error().message().find("security negotiation"), std::string::npos) << r.error().message();
  EXPECT_EQ(noise_only->ConnectednessTo(tls_only->ID()), Connectedness::kNotConnected);

  // TLS is the only channel this host shares with tls_only, so its success shows that the failed
  // dial left the listener working.
  auto both = test::NewLoopbackHost(io_, std::nullopt, {"/noise", "/tls/1.0.0"});
  hosts_.push_back(both);
  ASSERT_TRUE(qov::test::Run(io_, both->Connect(Context::Background(), Info(*tls_only))));
  ASSERT_TRUE(qov::test::Run(io_, EchoRoundTrip(*both, tls_only->ID(), {kEcho}, 1000)));
}

TEST_F(HostTest, DialUnderTheWrongPeerIDIsRefused) {
  auto a = NewHost(), b = NewHost(), c = NewHost();
  // c's ID at b's address.
  auto r = qov::test::Run(io_, a->Connect(Context::Background(), PeerAddrInfo{c->ID(), b->Addrs()}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::kPeerIDMismatch)) << r.error().message();
  EXPECT_EQ(a->ConnectednessTo(c->ID()), Connectedness::kNotConnected);
  // The connection must not be kept under the ID that really answered either.
  EXPECT_EQ(a->ConnectednessTo(b->ID()), Connectedness::kNotConnected);
}

// Five streams are requested before any connection exists. Each must succeed, and the single
// connection at the end shows that the later requests joined the first dial instead of starting
// their own.
TEST_F(HostTest, ConcurrentDialsShareOneConnection) {
  auto a = NewHost(), b = NewHost();
  a->Peers().AddAddrs(b->ID(), b->Addrs(), Peerstore::kTempAddrTTL);
  int ok = 0;
  const std::vector<std::string> protocols{kEcho};
  auto many = [&]() -> asio::awaitable<void> {
    auto one = [&]() -> asio::awaitable<void> {
      if (co_await EchoRoundTrip(*a, b->ID(), protocols, 1000)) ok++;
    };
    co_await (one() && one() && one() && one() && one());
  };
  qov::test::Run(io_, many());
  EXPECT_EQ(ok, 5);
  EXPECT_EQ(a->Network().NumConns(), 1u);
}

// Each side dials before it knows of the other's attempt. The number of connections left is not
// checked, only that both calls succeed and that streams then work from either side.
TEST_F(HostTest, SimultaneousConnectBothWays) {
  auto a = NewHost(), b = NewHost();
  auto both = [&]() -> Task<void> {
    auto [x, y] = co_await (a->Connect(Context::Background(), Info(*b)) &&
                            b->Connect(Context::Background(), Info(*a)));
    QOV_CO_TRY(x);
    QOV_CO_TRY(y);
    co_return Ok();
  };
  auto r = qov::test::Run(io_, both());
  ASSERT_TRUE(r) << r.error().message();
  auto e = qov::test::Run(io_, EchoRoundTrip(*a, b->ID(), {kEcho}, 5000));
  EXPECT_TRUE(e) << e.error().message();
  auto e2 = qov::test::Run(io_, EchoRoundTrip(*b, a->ID(), {kEcho}, 5000));
  EXPECT_TRUE(e2) << e2.error().message();
}

TEST_F(HostTest, DisconnectIsSeenByBothSides) {
  auto a = NewHost(), b = NewHost();
  b->Subscribe([this](const HostEvent& e) { events_.push_back(e); });
  // Searches the whole list, because the connected event is recorded ahead of the disconnected
  // one.
  auto b_saw_disconnect = [&] {
    for (auto& e : events_) {
      if (e.kind == HostEvent::kDisconnected) return true;
    }
    return false;
  };
  ASSERT_TRUE(qov::test::Run(io_, a->Connect(Context::Background(), Info(*b))));
  a->ClosePeer(b->ID());
  // Polls for up to 40 × 50 ms = 2 s and stops as soon as the event arrives.
  for (int i = 0; i < 40 && !b_saw_disconnect(); i++) io_.run_for(50ms);
  EXPECT_TRUE(b_saw_disconnect());
  EXPECT_EQ(a->ConnectednessTo(b->ID()), Connectedness::kNotConnected);
  // The address stays known for a while, so a new stream redials.
  auto e = qov::test::Run(io_, EchoRoundTrip(*a, b->ID(), {kEcho}, 100));
  EXPECT_TRUE(e) << e.error().message();
}

}  // namespace
}  // namespace qov::libp2p::host
