// The TCP transport on loopback: listen, dial, echo, half-close, errors.
#include "pkg/libp2p/transport/tcp/tcp.h"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tests/support/async.h"

namespace qov::libp2p::tcp {
namespace {

// Exercises the transport over real loopback sockets, with client and server running as coroutines
// on the fixture's single io_context. EchoThrough starts the accepting side first and then runs
// the dialing side; half-closing is what lets the reader at the other end finish. The other tests
// provoke failures, such as a refused port, an unusable address, a closed listener or a slow
// resolver, and check the error's kind and in places its exact text.
Multiaddr MA(std::string_view text) {
  auto m = Multiaddr::FromString(text);
  EXPECT_TRUE(m) << text;
  return m ? m.value() : Multiaddr();
}

// Reads until end of stream, at most 1 MiB.
Task<std::string> ReadToEnd(std::shared_ptr<RawConn> c) {
  std::string out;
  uint8_t buf[4096];
  // The size is checked before each read, so a stream of exactly 1 MiB also ends in the error: the
  // loop stops before it can see the end of stream.
  while (out.size() < (1 << 20)) {
    auto n = co_await c->ReadSome(buf);
    if (!n) {
      if (is(n.error(), ErrorKind::kEof)) co_return out;
      co_return n.error();
    }
    out.append(reinterpret_cast<char*>(buf), n.value());
  }
  co_return Error("too much data");
}

// Accepts one connection, echoes what it reads until end of stream, then half-closes.
Task<std::string> EchoOnce(Listener& l) {
  QOV_CO_TRY(auto c, co_await l.Accept());
  // Nothing is echoed until the client half-closes. A client that waited for the reply before
  // calling CloseWrite would leave both sides waiting.
  QOV_CO_TRY(auto got, co_await ReadToEnd(c));
  QOV_CO_TRY(co_await c->Write(AsBytes(got)));
  QOV_CO_TRY(co_await c->CloseWrite());
  co_return c->RemoteAddr().ToString();
}

// The client coroutine fills the first three fields; EchoThrough adds seen_by_server once the
// server has finished too.
struct Echoed {
  std::string reply, local, remote, seen_by_server;
};

class TcpTransportTest : public ::testing::Test {
 protected:
  Result<Echoed> EchoThrough(Listener& l, const Multiaddr& dial, std::string payload) {
    // Empty until the server coroutine ends. It is shared because that coroutine may still be
    // suspended when this function returns early, and its own copy keeps the slot alive.
    auto server = std::make_shared<std::optional<Result<std::string>>>();
    // What the coroutine needs is passed as parameters, which are stored in its frame. Captures
    // would live in the lambda object, which is gone once this function returns.
    auto serve = [](Listener& l, decltype(server) out) -> asio::awaitable<void> {
      out->emplace(co_await EchoOnce(l));
    };
    // Rethrowing makes an exception from the server surface where the io_context is run; a
    // detached spawn would swallow it.
    asio::co_spawn(ioc_, serve(l, server), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    auto client = [](Transport& t, Multiaddr a, std::string payload) -> Task<Echoed> {
      QOV_CO_TRY(auto c, co_await t.Dial(a));
      QOV_CO_TRY(co_await c->Write(AsBytes(payload)));
      QOV_CO_TRY(co_await c->CloseWrite());
      QOV_CO_TRY(auto reply, co_await ReadToEnd(c));
      c->Close();
      c->Close();  // idempotent
      co_return Echoed{reply, c->LocalAddr().ToString(), c->RemoteAddr().ToString(), ""};
    };
    auto r = test::Run(ioc_, client(transport_, dial, std::move(payload)));
    // The client can be done while the server still has to resume and store its result. Each turn
    // runs at most one handler or waits 10 ms, so the wait is bounded at about two seconds.
    for (int i = 0; i < 200 && !server->has_value(); i++)
      ioc_.run_one_for(std::chrono::milliseconds(10));
    if (!r) return r.error();
    if (!server->has_value()) return Error("server did not finish");
    // The first star reaches through the shared pointer, the second through the optional, which
    // the line above has shown to hold a value.
    if (!**server) return (**server).error();
    r.value().seen_by_server = (**server).value();
    return r;
  }

  // Declared before transport_, which takes its executor during construction and is destroyed
  // first.
  asio::io_context ioc_;
  Transport transport_{ioc_.get_executor()};
};

TEST_F(TcpTransportTest, ListenDialEchoHalfClose) {
  for (std::string host : {"/ip4/127.0.0.1", "/ip6/::1"}) {
    SCOPED_TRACE(host);
    // Port 0 lets the system pick a free port, so Addr() must report the port actually bound, as
    // checked below.
    auto l = transport_.Listen(MA(host + "/tcp/0"));
    // The skip leaves the whole test, which is why IPv4 comes first: its checks have already run
    // by then.
    if (!l && host == "/ip6/::1") GTEST_SKIP() << "no IPv6 loopback: " << l.error().message();
    ASSERT_TRUE(l) << l.error().message();
    Multiaddr bound = l.value()->Addr();
    EXPECT_TRUE(bound.ToString().starts_with(host + "/tcp/")) << bound.ToString();
    EXPECT_NE(bound.ToString(), host + "/tcp/0");

    std::string payload(300000, 'x');  // more than one socket buffer
    // A repeating alphabet shows up misplaced or swapped bytes that a uniform payload would hide.
    for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>('a' + i % 26);
    auto r = EchoThrough(*l.value(), bound, payload);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r.value().reply, payload);
    EXPECT_EQ(r.value().remote, bound.ToString());
    // The server saw our local address as the remote one.
    EXPECT_EQ(r.value().seen_by_server, r.value().local);
    EXPECT_TRUE(r.value().local.starts_with(host + "/tcp/"));
  }
}

TEST_F(TcpTransportTest, DialRefusedPort) {
  // Listen and close again, so the port is very likely free.
  auto l = transport_.Listen(MA("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(l);
  // Read before Close, since the system chose the port and the listener is what knows it.
  Multiaddr addr = l.value()->Addr();
  l.value()->Close();
  auto r = test::Run(ioc_, transport_.Dial(addr));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrorKind::kIo));
  EXPECT_EQ(r.error().message(), "dial " + addr.ToString() + ": connection refused");
}

TEST_F(TcpTransportTest, RefusesAddressesItCannotUse) {
  for (std::string a : {"/ip4/127.0.0.1/udp/1/quic-v1", "/ip4/127.0.0.1/tcp/1/ws"}) {
    // The kind must be kInvalidArgument, which tells an unusable address apart from the kIo of a
    // failed connection.
    auto addr = MA(a);
    EXPECT_FALSE(transport_.CanDial(addr)) << a;
    auto r = test::Run(ioc_, transport_.Dial(addr));
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrorKind::kInvalidArgument)) << a;
  }
  // Listening is stricter than dialing: a DNS name can be dialed, as checked below, but not
  // listened on, and a trailing peer ID is refused here.
  for (std::string a :
       {"/dns4/x.example/tcp/1", "/ip4/127.0.0.1/udp/1/quic-v1",
        "/ip4/127.0.0.1/tcp/0/p2p/QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC"}) {
    auto l = transport_.Listen(MA(a));
    ASSERT_FALSE(l) << a;
    EXPECT_TRUE(is(l.error(), ErrorKind::kInvalidArgument)) << a;
  }
  for (std::string a : {"/ip4/127.0.0.1/tcp/1", "/dns/x.example/tcp/1", "/dnsaddr/x.example"}) {
    EXPECT_TRUE(transport_.CanDial(MA(a))) << a;
  }
}

TEST_F(TcpTransportTest, ListenOnAPortInUseFails) {
  auto a = transport_.Listen(MA("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(a);
  // The first listener is still open and its address holds the real port, not 0, so the second
  // bind must collide.
  auto b = transport_.Listen(a.value()->Addr());
  ASSERT_FALSE(b);
  EXPECT_TRUE(is(b.error(), ErrorKind::kIo));
  EXPECT_NE(b.error().message().find("address already in use"), std::string::npos)
      << b.error().message();
}

TEST_F(TcpTransportTest, CloseEndsAcceptAndReads) {
  auto l = transport_.Listen(MA("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(l);
  Listener* listener = l.value().get();
  // A pending Accept ends with kClosed when the listener closes.
  auto accept_then_close = [](Listener* l, asio::any_io_executor ex) -> Task<void> {
    // The 20 ms delay gives Accept below time to become pending before the listener closes. An
    // Accept made after closing is a separate case, tested by again.
    asio::steady_timer t(ex, std::chrono::milliseconds(20));
    auto closer = [](asio::steady_timer& t, Listener* l) -> asio::awaitable<void> {
      co_await t.async_wait(asio::use_awaitable);
      l->Close();
    };
    // The closer holds t by reference. That works because this frame stays suspended in Accept
    // until the closer has finished with the timer and closed the listener.
    asio::co_spawn(ex, closer(t, l), asio::detached);
    auto r = co_await l->Accept();
    if (r) co_return Error("accepted after close");
    if (!is(r.error(), ErrorKind::kClosed)) co_return r.error();
    co_return Ok();
  };
  auto r = test::Run(ioc_, accept_then_close(listener, ioc_.get_executor()));
  EXPECT_TRUE(r) << r.error().message();
  auto again = test::Run(ioc_, listener->Accept());
  ASSERT_FALSE(again);
  EXPECT_TRUE(is(again.error(), ErrorKind::kClosed));

  // A connection's reads and writes fail with kClosed once it is closed; the peer sees EOF.
  auto l2 = transport_.Listen(MA("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(l2);
  auto pair = [](Transport& t, Listener& l) -> Task<std::string> {
    // Dial can complete before Accept is called, because the kernel finishes the handshake from
    // the listen backlog. One coroutine can therefore do both in turn.
    QOV_CO_TRY(auto c, co_await t.Dial(l.Addr()));
    QOV_CO_TRY(auto s, co_await l.Accept());
    c->Close();
    uint8_t b[4];
    auto mine = co_await c->ReadSome(b);
    if (mine || !is(mine.error(), ErrorKind::kClosed)) co_return Error("read after close");
    auto w = co_await c->Write(AsBytes("x"));
    if (w || !is(w.error(), ErrorKind::kClosed)) co_return Error("write after close");
    // Nothing was sent, so any data here is a failure. The error text is returned as the success
    // value for the test to compare.
    auto theirs = co_await s->ReadSome(b);
    if (theirs) co_return Error("peer read data");
    co_return theirs.error().message();
  };
  auto seen = test::Run(ioc_, pair(transport_, *l2.value()));
  ASSERT_TRUE(seen) << seen.error().message();
  EXPECT_EQ(seen.value(), "EOF");
}

// A resolver that never answers: the dial must end at its timeout.
class SilentResolver final : public Resolver {
 public:
  Task<std::vector<asio::ip::address>> LookupIP(std::string, IPFamily) override {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex, std::chrono::hours(1));
    // With as_tuple a cancelled wait comes back as a value instead of an exception, so the
    // coroutine goes on to return kCanceled.
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return Error("woken", ErrorKind::kCanceled);
  }
  Task<std::vector<std::string>> LookupTXT(std::string name) override {
    co_return Error("no", ErrorKind::kNotFound);
  }
};

TEST_F(TcpTransportTest, DialTimesOut) {
  Config config;
  config.dial_timeout = std::chrono::milliseconds(100);
  config.resolver = std::make_shared<SilentResolver>();
  Transport t(ioc_.get_executor(), config);
  auto r = test::Run(ioc_, t.Dial(MA("/dns4/slow.example/tcp/1")), std::chrono::seconds(20));
  ASSERT_FALSE(r);
  // The resolver itself ends with kCanceled when woken, so the dial must report its own deadline
  // instead of passing that error on.
  EXPECT_TRUE(is(r.error(), ErrorKind::kDeadlineExceeded)) << r.error().message();
  EXPECT_EQ(r.error().message(), "dial /dns4/slow.example/tcp/1: context deadline exceeded");
}

}  // namespace
}  // namespace qov::libp2p::tcp
