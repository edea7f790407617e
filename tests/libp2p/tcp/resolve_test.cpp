// Resolution of DNS multiaddrs against an in-memory resolver (no sockets).
#include "pkg/libp2p/transport/tcp/resolve.h"

#include <map>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "tests/support/async.h"

namespace qov::libp2p::tcp {
namespace {

// Checks ResolveAddr against canned answers and compares the resulting addresses as text. A test
// fills the host and TXT tables of the fixture's resolver, then calls Resolve, which parses the
// address, runs the coroutine to its end on the fixture's io_context and turns the result back
// into strings. The resolver also logs the names it is asked for, so a test can count lookups as
// well as judge the outcome. Tables and log persist between Resolve calls within one test.
class TableResolver final : public Resolver {
 public:
  Task<std::vector<asio::ip::address>> LookupIP(std::string host, IPFamily family) override {
    // Logged before the table is consulted, so failed lookups count towards the limits checked
    // below.
    lookups.push_back(host);
    std::vector<asio::ip::address> out;
    // Indexing adds an empty entry for an unknown host, which then ends in the same not-found
    // error as a host without an address of the wanted family.
    for (const auto& text : ips[host]) {
      auto a = asio::ip::make_address(text);
      if (family == IPFamily::kAny || (family == IPFamily::kV4) == a.is_v4()) out.push_back(a);
    }
    if (out.empty()) co_return Error("lookup " + host + ": no such host", ErrorKind::kNotFound);
    co_return out;
  }
  Task<std::vector<std::string>> LookupTXT(std::string name) override {
    lookups.push_back(name);
    // The name is matched exactly as passed, so keys in txt need the "_dnsaddr." prefix that the
    // caller puts in front.
    auto it = txt.find(name);
    if (it == txt.end()) co_return Error("lookup " + name + ": no such host", ErrorKind::kNotFound);
    co_return it->second;
  }
  std::map<std::string, std::vector<std::string>> ips, txt;
  std::vector<std::string> lookups;
};

std::string Peer(uint8_t fill) {
  Bytes mh{0x12, 0x20};
  // Growing from 2 to 34 bytes writes fill into the 32 new bytes alone, so the header stays intact
  // and different fills give different peer IDs.
  mh.resize(34, fill);
  return PeerId::FromBytes(mh).value().ToBase58();
}

class ResolveTest : public ::testing::Test {
 protected:
  Result<std::vector<std::string>> Resolve(const std::string& text, ResolveOptions opts = {}) {
    auto addr = Multiaddr::FromString(text);
    EXPECT_TRUE(addr) << text;
    auto r = test::Run(ioc_, ResolveAddr(resolver_, addr.value(), opts));
    if (!r) return r.error();
    std::vector<std::string> out;
    for (const auto& m : r.value()) out.push_back(m.ToString());
    return out;
  }
  asio::io_context ioc_;
  std::shared_ptr<TableResolver> resolver_ = std::make_shared<TableResolver>();
};

TEST_F(ResolveTest, HostNamesByFamily) {
  resolver_->ips["node.example"] = {"192.0.2.1", "2001:db8::1", "192.0.2.2"};
  struct Case {
    std::string addr;
    std::vector<std::string> want;
  };
  // The name component is replaced while the rest, such as /tcp/7 and the peer ID, is carried
  // over. Results keep the table's order, so /dns gives the IPv6 address between the two IPv4
  // ones.
  const Case cases[] = {
      {"/ip4/127.0.0.1/tcp/1", {"/ip4/127.0.0.1/tcp/1"}},
      {"/dns4/node.example/tcp/7", {"/ip4/192.0.2.1/tcp/7", "/ip4/192.0.2.2/tcp/7"}},
      {"/dns6/node.example/tcp/7", {"/ip6/2001:db8::1/tcp/7"}},
      {"/dns/node.example/tcp/7/p2p/" + Peer(1),
       {"/ip4/192.0.2.1/tcp/7/p2p/" + Peer(1), "/ip6/2001:db8::1/tcp/7/p2p/" + Peer(1),
        "/ip4/192.0.2.2/tcp/7/p2p/" + Peer(1)}},
  };
  for (const auto& c : cases) {
    auto r = Resolve(c.addr);
    ASSERT_TRUE(r) << c.addr << ": " << r.error().message();
    EXPECT_EQ(r.value(), c.want) << c.addr;
  }
  auto missing = Resolve("/dns4/nowhere.example/tcp/1");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), ErrorKind::kNotFound));
}

// bootstrap.example lists two peers, one directly and one through a second dnsaddr name; each
// entry carries its peer ID, and resolving with a peer ID keeps only that peer's addresses.
TEST_F(ResolveTest, DnsaddrChainFilteredByPeer) {
  const std::string a = Peer(0xaa), b = Peer(0xbb);
  // The last two strings must be skipped without failing the lookup as a whole.
  resolver_->txt["_dnsaddr.bootstrap.example"] = {
      "dnsaddr=/ip4/192.0.2.10/tcp/4001/p2p/" + a,
      "dnsaddr=/dnsaddr/b.bootstrap.example/p2p/" + b,
      "something else",
      "dnsaddr=not a multiaddr",
  };
  resolver_->txt["_dnsaddr.b.bootstrap.example"] = {
      "dnsaddr=/dns4/b-host.example/tcp/4001/p2p/" + b,
      "dnsaddr=/ip4/192.0.2.20/udp/4001/quic-v1/p2p/" + b,  // not for TCP
      "dnsaddr=/ip4/192.0.2.21/tcp/4001/p2p/" + a,          // another peer
  };
  resolver_->ips["b-host.example"] = {"192.0.2.30"};

  struct Case {
    std::string addr;
    std::vector<std::string> want;
  };
  // For the first case the direct entry gives peer a's address; the nested name leads to
  // b-host.example and so to 192.0.2.30.
  const Case cases[] = {
      // The nested name is resolved for peer b only, as its own entry says.
      {"/dnsaddr/bootstrap.example",
       {"/ip4/192.0.2.10/tcp/4001/p2p/" + a, "/ip4/192.0.2.30/tcp/4001/p2p/" + b}},
      {"/dnsaddr/bootstrap.example/p2p/" + b, {"/ip4/192.0.2.30/tcp/4001/p2p/" + b}},
      {"/dnsaddr/bootstrap.example/p2p/" + a, {"/ip4/192.0.2.10/tcp/4001/p2p/" + a}},
  };
  for (const auto& c : cases) {
    auto r = Resolve(c.addr);
    ASSERT_TRUE(r) << c.addr << ": " << r.error().message();
    EXPECT_EQ(r.value(), c.want) << c.addr;
  }
  // A well-formed peer ID that no entry carries: filtering everything out must give kNotFound, not
  // an empty success.
  auto none = Resolve("/dnsaddr/bootstrap.example/p2p/" + Peer(0xcc));
  ASSERT_FALSE(none);
  EXPECT_TRUE(is(none.error(), ErrorKind::kNotFound)) << none.error().message();
}

TEST_F(ResolveTest, BoundsDepthLookupsAndResults) {
  // A dnsaddr name that points at itself would recurse forever.
  resolver_->txt["_dnsaddr.loop.example"] = {"dnsaddr=/dnsaddr/loop.example"};
  auto loop = Resolve("/dnsaddr/loop.example", {.max_depth = 3});
  ASSERT_FALSE(loop);
  EXPECT_TRUE(is(loop.error(), ErrorKind::kLimit)) << loop.error().message();
  // One TXT lookup is spent per level, so a depth of 3 means exactly three.
  EXPECT_EQ(resolver_->lookups.size(), 3u);

  std::vector<std::string> many;
  for (int i = 0; i < 50; i++)
    many.push_back("dnsaddr=/ip4/192.0.2." + std::to_string(i) + "/tcp/1");
  resolver_->txt["_dnsaddr.many.example"] = many;
  // Unlike the depth limit, this cap shortens the list and still succeeds.
  auto r = Resolve("/dnsaddr/many.example", {.max_results = 5});
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value().size(), 5u);

  std::vector<std::string> names;
  for (int i = 0; i < 10; i++)
    names.push_back("dnsaddr=/dns4/h" + std::to_string(i) + ".example/tcp/1");
  resolver_->txt["_dnsaddr.names.example"] = names;
  // The two calls above left names in the log, and the count below must cover the next call alone.
  resolver_->lookups.clear();
  // The TXT query takes one of the four lookups, leaving three for the ten hosts. None of them is
  // in ips, so no address is found and the call fails.
  auto limited = Resolve("/dnsaddr/names.example", {.max_lookups = 4});
  EXPECT_FALSE(limited);
  EXPECT_EQ(resolver_->lookups.size(), 4u);
}

}  // namespace
}  // namespace qov::libp2p::tcp
