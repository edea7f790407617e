// Dialing from the listening port and connections whose security and muxer roles the caller
// gives: the TCP transport, the upgrader over a pipe, and two hosts on loopback dialing each
// other at once as a hole punch does.
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "pkg/libp2p/io/pipe.h"
#include "pkg/libp2p/muxer/yamux/yamux.h"
#include "pkg/libp2p/network/upgrader.h"
#include "pkg/libp2p/security/noise/transport.h"
#include "pkg/libp2p/transport/tcp/tcp.h"
#include "tests/libp2p/host/loopback_host.h"
#include "tests/support/async.h"

namespace qov::libp2p {
namespace {

using namespace std::chrono_literals;

Multiaddr MA(std::string_view text) {
  auto m = Multiaddr::FromString(text);
  EXPECT_TRUE(m) << text;
  return m ? m.value() : Multiaddr();
}

uint16_t PortOf(const Multiaddr& a) {
  auto c = a.First(multiaddr_code::kTcp);
  return c ? static_cast<uint16_t>(c->value[0] << 8 | c->value[1]) : 0;
}

class Fixture : public ::testing::Test {
 protected:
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

  asio::io_context io_;
};

// --- TCP ----------------------------------------------------------------------------------------

using TcpFromListenPort = Fixture;

TEST_F(TcpFromListenPort, DialsLeaveFromTheListeningPortOnlyWhenAsked) {
  tcp::Transport plain(io_.get_executor());
  tcp::Config cfg;
  cfg.dial_from_listen_port = true;
  tcp::Transport reusing(io_.get_executor(), cfg);
  auto server = tcp::Transport(io_.get_executor()).Listen(MA("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(server);
  auto l_plain = plain.Listen(MA("/ip4/127.0.0.1/tcp/0"));
  auto l_reusing = reusing.Listen(MA("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(l_plain && l_reusing);
  Multiaddr target = server.value()->Addr();

  struct Case {
    std::string name;
    tcp::Transport* t;
    bool from_listen_port;  // DialFromListenPort instead of Dial
    uint16_t want_port;     // 0: any port but the listening one
  };
  std::vector<Case> cases = {
      {"ordinary dial, default", &plain, false, 0},
      {"hole punch dial", &plain, true, PortOf(l_plain.value()->Addr())},
      {"ordinary dial, reusing", &reusing, false, PortOf(l_reusing.value()->Addr())},
  };
  std::vector<std::shared_ptr<RawConn>> keep;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = qov::test::Run(io_, c.from_listen_port ? c.t->DialFromListenPort(target) : c.t->Dial(target));
    ASSERT_TRUE(conn) << conn.error().message();
    keep.push_back(conn.value());
    auto accepted = qov::test::Run(io_, server.value()->Accept());
    ASSERT_TRUE(accepted);
    keep.push_back(accepted.value());
    uint16_t port = PortOf(conn.value()->LocalAddr());
    if (c.want_port) {
      EXPECT_EQ(port, c.want_port);
    } else {
      EXPECT_NE(port, PortOf(c.t == &plain ? l_plain.value()->Addr() : l_reusing.value()->Addr()));
    }
    EXPECT_EQ(PortOf(accepted.value()->RemoteAddr()), port);
  }

  // The same port pair again: an ordinary dial falls back to a fresh port, a hole punch dial
  // (which only makes sense from the listening port) fails.
  auto again = qov::test::Run(io_, reusing.Dial(target));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_NE(PortOf(again.value()->LocalAddr()), PortOf(l_reusing.value()->Addr()));
  keep.push_back(again.value());
  auto punch_again = qov::test::Run(io_, reusing.DialFromListenPort(target));
  EXPECT_FALSE(punch_again);

  // Without a listener there is no port to punch from; DNS names cannot be punched.
  tcp::Transport none(io_.get_executor());
  auto no_port = qov::test::Run(io_, none.DialFromListenPort(target));
  ASSERT_FALSE(no_port);
  EXPECT_TRUE(is(no_port.error(), ErrorKind::kNotSupported)) << no_port.error().message();
  auto dns = qov::test::Run(io_, plain.DialFromListenPort(MA("/dns4/localhost/tcp/1")));
  EXPECT_FALSE(dns);
  for (auto& c : keep) c->Close();
}

TEST_F(TcpFromListenPort, APortSomeoneListensOnIsStillRefused) {
  tcp::Transport a(io_.get_executor()), b(io_.get_executor());
  auto la = a.Listen(MA("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(la);
  Multiaddr addr = la.value()->Addr();
  // Both sockets would carry SO_REUSEPORT; the second listener must not share the port.
  auto lb = b.Listen(addr);
  ASSERT_FALSE(lb);
  EXPECT_NE(lb.error().message().find("bind"), std::string::npos) << lb.error().message();
  // Once the port is free it can be taken again.
  la.value()->Close();
  auto again = b.Listen(addr);
  EXPECT_TRUE(again) << again.error().message();
}

// --- the upgrader's roles -----------------------------------------------------------------------

using UpgraderRoles = Fixture;

TEST_F(UpgraderRoles, TheCallerGivesTheRoleOfBothEndsOfOneConnection) {
  // Two ends of one byte stream that neither side accepted, as after a simultaneous open.
  struct PipeConn : RawConn {
    explicit PipeConn(std::shared_ptr<ByteStream> s) : s(std::move(s)) {}
    Task<size_t> ReadSome(std::span<uint8_t> b) override { return s->ReadSome(b); }
    Task<void> Write(BytesView d) override { return s->Write(d); }
    Task<void> CloseWrite() override { return s->CloseWrite(); }
    void Close() override { s->Close(); }
    Multiaddr LocalAddr() const override { return {}; }
    Multiaddr RemoteAddr() const override { return {}; }
    std::shared_ptr<ByteStream> s;
  };
  auto ka = crypto::Ed25519PrivateKey::Generate().value();
  auto kb = crypto::Ed25519PrivateKey::Generate().value();
  PeerId ida = PeerId::FromPublicKey(ka.GetPublic()), idb = PeerId::FromPublicKey(kb.GetPublic());
  auto upgrader = [&](const crypto::Ed25519PrivateKey& k) {
    std::vector<std::string> muxers = {std::string(yamux::kProtocolID)};
    return std::make_shared<network::Upgrader>(
        std::vector<std::shared_ptr<SecurityTransport>>{std::make_shared<noise::Transport>(k, muxers)},
        std::vector<std::shared_ptr<Muxer>>{yamux::NewMuxer(io_.get_executor())}, 2s);
  };
  struct Case {
    bool a_initiator, b_initiator;
    bool works;
    std::optional<PeerId> a_expects;  // the peer a requires at the other end
  };
  PeerId stranger = PeerId::FromPublicKey(crypto::Ed25519PrivateKey::Generate().value().GetPublic());
  std::vector<Case> cases = {
      {true, false, true, idb},
      {false, true, true, idb},       // the responder checks the peer too
      {false, true, false, stranger},  // ... and refuses another
      {true, true, false, idb},        // both initiators: no agreement
      {false, false, false, idb},      // both responders: each waits for the other
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.a_initiator) + std::to_string(c.b_initiator));
    auto [pa, pb] = io::MakePipe(io_.get_executor());
    auto ua = upgrader(ka), ub = upgrader(kb);
    auto ra = Spawn(ua->Upgrade(std::make_shared<PipeConn>(pa), c.a_initiator, c.a_expects));
    auto rb = Spawn(ub->Upgrade(std::make_shared<PipeConn>(pb), c.b_initiator, ida));
    ASSERT_TRUE(RunUntil([&] { return ra->has_value() && rb->has_value(); }));
    EXPECT_EQ(ra->value().has_value(), c.works) << (ra->value() ? "" : ra->value().error().message());
    if (c.a_expects == stranger) {
      EXPECT_TRUE(is(ra->value().error(), ErrorKind::kPeerIDMismatch));
    }
    if (c.works) {
      ASSERT_TRUE(rb->value()) << rb->value().error().message();
      EXPECT_EQ(ra->value().value().secure->RemotePeer(), idb);
      EXPECT_EQ(rb->value().value().secure->RemotePeer(), ida);
      // The muxers took opposite roles: a stream opened on each side reaches the other.
      auto sa = Spawn(ra->value().value().muxed->OpenStream());
      auto sb = Spawn(rb->value().value().muxed->OpenStream());
      auto aa = Spawn(ra->value().value().muxed->AcceptStream());
      auto ab = Spawn(rb->value().value().muxed->AcceptStream());
      ASSERT_TRUE(RunUntil([&] { return sa->has_value() && sb->has_value(); }));
      ASSERT_TRUE(sa->value() && sb->value());
      auto wa = Spawn(sa->value().value()->Write(AsBytes(std::string("a"))));
      auto wb = Spawn(sb->value().value()->Write(AsBytes(std::string("b"))));
      ASSERT_TRUE(RunUntil([&] { return aa->has_value() && ab->has_value(); }));
      ASSERT_TRUE(aa->value() && ab->value());
      EXPECT_NE(aa->value().value()->Id(), ab->value().value()->Id());
      ra->value().value().muxed->Close();
      rb->value().value().muxed->Close();
    }
  }
}

// --- two hosts dialing each other at once -------------------------------------------------------

using HostsDialEachOther = Fixture;

Task<std::string> ReadAll(std::shared_ptr<Stream> s) {
  std::string out;
  uint8_t buf[256];
  for (;;) {
    auto n = co_await s->ReadSome(buf);
    if (!n) {
      if (is(n.error(), ErrorKind::kEof)) co_return out;
      co_return n.error();
    }
    out.append(reinterpret_cast<char*>(buf), n.value());
  }
}

TEST_F(HostsDialEachOther, OneConnectionFromListenPortToListenPortWithTheGivenRoles) {
  auto a = test::NewLoopbackHost(io_);
  auto b = test::NewLoopbackHost(io_);
  for (auto& h : {a, b}) {
    h->SetStreamHandler("/test/hello", [](std::shared_ptr<Stream> s) -> asio::awaitable<void> {
      (void)co_await s->WriteAndClose(AsBytes(std::string("hello from ") + s->Conn().local_peer.ToBase58()));
    });
  }
  Context ctx = Context::WithTimeout(Context::Background(), 10s);
  // a dialed through the relay: it is the client; b is the server.
  auto ra = Spawn(a->Network().DialDirect(ctx, b->ID(), b->ListenAddrs(), true));
  auto rb = Spawn(b->Network().DialDirect(ctx, a->ID(), a->ListenAddrs(), false));
  ASSERT_TRUE(RunUntil([&] { return ra->has_value() && rb->has_value(); }));
  ASSERT_TRUE(**ra) << (**ra).error().message();
  ASSERT_TRUE(**rb) << (**rb).error().message();

  auto ca = a->Network().ConnsToPeer(b->ID());
  auto cb = b->Network().ConnsToPeer(a->ID());
  ASSERT_EQ(ca.size(), 1u);
  ASSERT_EQ(cb.size(), 1u);
  EXPECT_EQ(ca[0], (**ra).value());
  EXPECT_EQ(cb[0], (**rb).value());
  // One TCP connection between the two listening ports.
  EXPECT_EQ(ca[0]->Info().local_addr, a->ListenAddrs()[0]);
  EXPECT_EQ(ca[0]->Info().remote_addr, b->ListenAddrs()[0]);
  EXPECT_EQ(cb[0]->Info().local_addr, b->ListenAddrs()[0]);
  EXPECT_EQ(cb[0]->Info().remote_addr, a->ListenAddrs()[0]);

  // Streams both ways on it.
  auto sa = qov::test::Run(io_, a->NewStream(ctx, b->ID(), {"/test/hello"}));
  ASSERT_TRUE(sa) << sa.error().message();
  auto got_a = qov::test::Run(io_, ReadAll(sa.value()));
  ASSERT_TRUE(got_a);
  EXPECT_EQ(got_a.value(), "hello from " + b->ID().ToBase58());
  auto sb = qov::test::Run(io_, b->NewStream(ctx, a->ID(), {"/test/hello"}));
  ASSERT_TRUE(sb) << sb.error().message();
  auto got_b = qov::test::Run(io_, ReadAll(sb.value()));
  ASSERT_TRUE(got_b);
  EXPECT_EQ(got_b.value(), "hello from " + a->ID().ToBase58());
  EXPECT_EQ(a->Network().ConnsToPeer(b->ID()).size(), 1u);
  a->Close();
  b->Close();
  io_.run_for(100ms);
}

TEST_F(HostsDialEachOther, TheServersDialReachingTheClientsListenerTakesTheClientsRole) {
  // Without a NAT in between the first SYN reaches the other side's listener. When the server's
  // comes first, the connection the client's listener accepts must still have the client's role.
  auto a = test::NewLoopbackHost(io_);
  auto b = test::NewLoopbackHost(io_);
  Context ctx = Context::WithTimeout(Context::Background(), 10s);
  auto rb = Spawn(b->Network().DialDirect(ctx, a->ID(), a->ListenAddrs(), false));  // dials first
  auto ra = Spawn(a->Network().DialDirect(ctx, b->ID(), b->ListenAddrs(), true));
  ASSERT_TRUE(RunUntil([&] { return ra->has_value() && rb->has_value(); }));
  ASSERT_TRUE(**ra) << (**ra).error().message();
  ASSERT_TRUE(**rb) << (**rb).error().message();
  auto ca = a->Network().ConnsToPeer(b->ID());
  ASSERT_EQ(ca.size(), 1u);
  EXPECT_FALSE(ca[0]->Info().outbound);  // a's listener took it
  EXPECT_TRUE(b->Network().ConnsToPeer(a->ID())[0]->Info().outbound);
  a->Close();
  b->Close();
  io_.run_for(100ms);
}

TEST_F(HostsDialEachOther, TwoServersNeverAgree) {
  // The role is the caller's even on the socket that dialed: with both sides told to be the
  // server, the connection never gets past the handshake.
  auto a = test::NewLoopbackHost(io_);
  auto b = test::NewLoopbackHost(io_);
  Context ctx = Context::WithTimeout(Context::Background(), 1500ms);
  auto ra = Spawn(a->Network().DialDirect(ctx, b->ID(), b->ListenAddrs(), false));
  auto rb = Spawn(b->Network().DialDirect(ctx, a->ID(), a->ListenAddrs(), false));
  ASSERT_TRUE(RunUntil([&] { return ra->has_value() && rb->has_value(); }));
  EXPECT_FALSE(**ra);
  EXPECT_FALSE(**rb);
  EXPECT_TRUE(a->Network().ConnsToPeer(b->ID()).empty());
  EXPECT_TRUE(b->Network().ConnsToPeer(a->ID()).empty());
  a->Close();
  b->Close();
  io_.run_for(100ms);
}

}  // namespace
}  // namespace qov::libp2p
