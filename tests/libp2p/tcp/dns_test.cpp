// The c-ares resolver and DNS dialing against a fake DNS server on 127.0.0.1.
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "pkg/libp2p/transport/tcp/resolver.h"
#include "pkg/libp2p/transport/tcp/tcp.h"
#include "tests/libp2p/tcp/fake_dns.h"
#include "tests/support/async.h"

namespace qov::libp2p::tcp {
namespace {

// Makes a well-formed ID without a key: two header bytes, then 32 copies of fill, 34 bytes in all.
// Different fills give different peers.
std::string Peer(uint8_t fill) {
  Bytes mh{0x12, 0x20};
  mh.resize(34, fill);
  return PeerId::FromBytes(mh).value().ToBase58();
}

Multiaddr MA(std::string_view text) {
  auto m = Multiaddr::FromString(text);
  EXPECT_TRUE(m) << text;
  return m ? m.value() : Multiaddr();
}

std::vector<std::string> Texts(const std::vector<asio::ip::address>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.to_string());
  std::sort(out.begin(), out.end());
  return out;
}

class DNSTest : public ::testing::Test {
 protected:
  // Sends lookups to the fake server, with a short timeout so that a lost answer fails a test
  // quickly.
  ResolverOptions Options() {
    return {.servers = dns_.Server(), .timeout = std::chrono::milliseconds(500), .tries = 2};
  }
  std::shared_ptr<Resolver> NewResolver() {
    auto r = NewCaresResolver(ioc_.get_executor(), Options());
    EXPECT_TRUE(r) << r.error().message();
    return r.value();
  }

  // Declared before dns_, which is built on it and so has to be destroyed first.
  asio::io_context ioc_;
  test::FakeDNS dns_{ioc_};
};

TEST_F(DNSTest, LooksUpAddressesByFamily) {
  dns_.AddA("node.test", "192.0.2.1");
  dns_.AddA("node.test", "192.0.2.2");
  dns_.AddAAAA("node.test", "2001:db8::5");
  dns_.AddAAAA("six.test", "2001:db8::6");
  auto resolver = NewResolver();
  struct Case {
    std::string host;
    IPFamily family;
    std::vector<std::string> want;  // empty: kNotFound
  };
  // six.test exists but has no IPv4 address, and it must give the same "no such host" as
  // missing.test, which has no records at all. kAny merges both families into one list.
  const Case cases[] = {
      {"node.test", IPFamily::kV4, {"192.0.2.1", "192.0.2.2"}},
      {"node.test", IPFamily::kV6, {"2001:db8::5"}},
      {"node.test", IPFamily::kAny, {"192.0.2.1", "192.0.2.2", "2001:db8::5"}},
      {"six.test", IPFamily::kV6, {"2001:db8::6"}},
      {"six.test", IPFamily::kV4, {}},
      {"missing.test", IPFamily::kAny, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + std::to_string(static_cast<int>(c.family)));
    auto r = test::Run(ioc_, resolver->LookupIP(c.host, c.family));
    if (c.want.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(is(r.error(), ErrorKind::kNotFound)) << r.error().message();
      EXPECT_EQ(r.error().message(), "lookup " + c.host + ": no such host");
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(Texts(r.value()), c.want);
  }
}

TEST_F(DNSTest, LooksUpTXTJoiningStrings) {
  dns_.AddTXT("_dnsaddr.x.test", {"dnsaddr=/ip4/192.0.2.1", "/tcp/4001"});
  dns_.AddTXT("_dnsaddr.x.test", {"dnsaddr=/ip4/192.0.2.2/tcp/1"});
  auto resolver = NewResolver();
  auto r = test::Run(ioc_, resolver->LookupTXT("_dnsaddr.x.test"));
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> got = r.value();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"dnsaddr=/ip4/192.0.2.1/tcp/4001",
                                           "dnsaddr=/ip4/192.0.2.2/tcp/1"}));
  auto missing = test::Run(ioc_, resolver->LookupTXT("_dnsaddr.y.test"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), ErrorKind::kNotFound));
}

constexpr int kCount = 20;

TEST_F(DNSTest, ManyLookupsAtOnce) {
  for (int i = 0; i < kCount; i++)
    dns_.AddA("h" + std::to_string(i) + ".test", "192.0.2." + std::to_string(i));
  auto resolver = NewResolver();
  auto all = [](std::shared_ptr<Resolver> r, asio::any_io_executor ex) -> Task<int> {
    // One slot for each lookup, indexed by its number, so the answers can finish in any order
    // without getting in each other's way.
    auto results = std::make_shared<std::vector<std::string>>(kCount);
    int done = 0;
    auto one = [](std::shared_ptr<Resolver> r, int i, std::shared_ptr<std::vector<std::string>> out,
                  int* done) -> asio::awaitable<void> {
      // A failure leaves its message in the slot. It cannot equal the expected address, so the
      // comparison at the end returns it as the error.
      auto a = co_await r->LookupIP("h" + std::to_string(i) + ".test", IPFamily::kV4);
      (*out)[i] = a ? a.value().at(0).to_string() : a.error().message();
      (*done)++;
    };
    for (int i = 0; i < kCount; i++) asio::co_spawn(ex, one(r, i, results, &done), asio::detached);
    asio::steady_timer t(ex);
    // Gives the lookups up to 500 waits of 10 ms, about 5 seconds, and stops early once all are
    // done. The waits also let the spawned coroutines run.
    for (int i = 0; i < 500 && done < kCount; i++) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
    for (int i = 0; i < kCount; i++) {
      // Host i has the address ending in i, so an answer handed to the wrong lookup shows up here
      // and not just a missing one.
      if ((*results)[i] != "192.0.2." + std::to_string(i)) co_return Error((*results)[i]);
    }
    co_return done;
  };
  auto r = test::Run(ioc_, all(resolver, ioc_.get_executor()));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r.value(), kCount);
}

TEST_F(DNSTest, ServerThatDoesNotAnswer) {
  // A bound UDP socket that never replies: the lookup ends by c-ares' own timeout.
  asio::ip::udp::socket silent(ioc_,
                               asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // One try of 100 ms keeps the test short. The port is read back from the socket, since binding
  // to 0 lets the system choose it.
  auto r =
      NewCaresResolver(ioc_.get_executor(),
                       {.servers = "127.0.0.1:" + std::to_string(silent.local_endpoint().port()),
                        .timeout = std::chrono::milliseconds(100),
                        .tries = 1});
  ASSERT_TRUE(r);
  auto got = test::Run(ioc_, r.value()->LookupIP("node.test", IPFamily::kV4));
  ASSERT_FALSE(got);
  // No answer is not the same as no such name: a caller must be able to tell a silent server from
  // a host that does not exist.
  EXPECT_FALSE(is(got.error(), ErrorKind::kNotFound)) << got.error().message();
  EXPECT_TRUE(got.error().message().starts_with("lookup node.test: ")) << got.error().message();
}

TEST_F(DNSTest, BadServerList) {
  // The list is parsed when the resolver is made, so a bad one fails here and not at the first
  // lookup.
  auto r = NewCaresResolver(ioc_.get_executor(), {.servers = "not a server"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrorKind::kInvalidArgument));
}

// Dialing by name: /dns4 straight to a listener, and /dnsaddr through two levels of records,
// keeping only the addresses of the peer asked for.
TEST_F(DNSTest, DialsDnsAndDnsaddr) {
  Config config;
  config.dns = Options();
  Transport transport(ioc_.get_executor(), config);
  auto l = transport.Listen(MA("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(l);
  // The listener was given port 0, so the real port is taken from the second component of its
  // address, after /ip4.
  std::string port = l.value()->Addr().Components()[1].ValueText();
  // A port nobody listens on, for the other peer's addresses.
  auto closed = transport.Listen(MA("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(closed);
  std::string closed_port = closed.value()->Addr().Components()[1].ValueText();
  // The number is read before closing, and connecting to it afterwards is refused.
  closed.value()->Close();

  const std::string a = Peer(0xaa), b = Peer(0xbb);
  dns_.AddA("node.test", "127.0.0.1");
  dns_.AddTXT("_dnsaddr.boot.test", {"dnsaddr=/ip4/127.0.0.1/tcp/" + closed_port + "/p2p/" + a});
  dns_.AddTXT("_dnsaddr.boot.test", {"dnsaddr=/dnsaddr/second.test/p2p/" + b});
  dns_.AddTXT("_dnsaddr.second.test", {"dnsaddr=/dns4/node.test/tcp/" + port + "/p2p/" + b});
  dns_.AddTXT("_dnsaddr.second.test", {"dnsaddr=/ip4/127.0.0.1/tcp/" + closed_port + "/p2p/" + a});

  auto resolved = test::Run(ioc_, transport.Resolve(MA("/dnsaddr/boot.test/p2p/" + b)));
  ASSERT_TRUE(resolved) << resolved.error().message();
  ASSERT_EQ(resolved.value().size(), 1u);
  EXPECT_EQ(resolved.value()[0].ToString(), "/ip4/127.0.0.1/tcp/" + port + "/p2p/" + b);

  // Dials and then accepts in one coroutine. That works because the system completes a TCP
  // connection to a listening socket before anyone accepts it. The two bytes read on the accepted
  // side show that both ends belong to the same connection.
  auto dial_and_accept = [](Transport& t, Listener& l, Multiaddr addr) -> Task<std::string> {
    QOV_CO_TRY(auto c, co_await t.Dial(addr));
    QOV_CO_TRY(auto s, co_await l.Accept());
    QOV_CO_TRY(co_await c->Write(AsBytes("hi")));
    uint8_t buf[2];
    QOV_CO_TRY(co_await ReadExact(*s, buf));
    co_return c->RemoteAddr().ToString() + " " + ToString(buf);
  };
  // The same text for all three dials: the remote address is the numeric one actually reached,
  // without the name and without the peer ID.
  const std::string target = "/ip4/127.0.0.1/tcp/" + port + " hi";
  for (std::string addr : {"/dns4/node.test/tcp/" + port, "/dns/node.test/tcp/" + port,
                           "/dnsaddr/boot.test/p2p/" + b}) {
    auto r = test::Run(ioc_, dial_and_accept(transport, *l.value(), MA(addr)));
    ASSERT_TRUE(r) << addr << ": " << r.error().message();
    EXPECT_EQ(r.value(), target) << addr;
  }
  // Peer a's only address is closed: the dial fails with the connection error.
  auto refused = test::Run(ioc_, transport.Dial(MA("/dnsaddr/boot.test/p2p/" + a)));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is(refused.error(), ErrorKind::kIo)) << refused.error().message();
  EXPECT_NE(refused.error().message().find("connection refused"), std::string::npos);

  // The lookup's error keeps its kind on the way through Dial, which only puts the dialed address
  // in front of the message.
  auto unknown = test::Run(ioc_, transport.Dial(MA("/dns4/nowhere.test/tcp/1")));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(is(unknown.error(), ErrorKind::kNotFound)) << unknown.error().message();
  EXPECT_EQ(unknown.error().message(),
            "dial /dns4/nowhere.test/tcp/1: lookup nowhere.test: no such host");

  // The questions went to the fake server, and only about the names involved.
  EXPECT_FALSE(dns_.questions().empty());
  // Each name used here ends in .test, so a question without it would mean that something else,
  // such as a numeric address, had been looked up.
  for (const auto& q : dns_.questions()) {
    EXPECT_TRUE(q.find(".test") != std::string::npos) << q;
  }
}

}  // namespace
}  // namespace qov::libp2p::tcp
