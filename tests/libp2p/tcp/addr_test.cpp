/*
 * Checks the conversions between multiaddrs and the addresses a TCP transport works with, mostly
 * as tables of text in and text out. MA turns a text into a Multiaddr, the function under test
 * takes it, and the result is compared as text, number or kind. Nothing here opens a socket or
 * looks up a name, so the hosts need not exist. The tests share only a constant peer ID and can
 * run in any order.
 */
#include "pkg/libp2p/transport/tcp/addr.h"

#include <gtest/gtest.h>

namespace qov::libp2p::tcp {
namespace {

// A text that does not parse is recorded as a failure and becomes an empty Multiaddr, so the rest
// of a table still runs.
Multiaddr MA(std::string_view text) {
  auto m = Multiaddr::FromString(text);
  EXPECT_TRUE(m) << text << ": " << m.error().message();
  return m ? m.value() : Multiaddr();
}

const std::string kPeer = "QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC";

TEST(TcpAddr, Classifies) {
  struct Case {
    std::string addr;
    AddrKind kind;
  };
  // A peer ID at the end does not change the kind, but another part after the port does, such as
  // /ws. A /dnsaddr takes no port at all: with /tcp it is kOther.
  const Case cases[] = {
      {"/ip4/127.0.0.1/tcp/4001", AddrKind::kIP},
      {"/ip6/::1/tcp/0", AddrKind::kIP},
      {"/ip4/1.2.3.4/tcp/1/p2p/" + kPeer, AddrKind::kIP},
      {"/dns4/example.com/tcp/443", AddrKind::kDNS},
      {"/dns6/example.com/tcp/443", AddrKind::kDNS},
      {"/dns/example.com/tcp/443/p2p/" + kPeer, AddrKind::kDNS},
      {"/dnsaddr/bootstrap.libp2p.io", AddrKind::kDNSAddr},
      {"/dnsaddr/bootstrap.libp2p.io/p2p/" + kPeer, AddrKind::kDNSAddr},
      {"/ip4/1.2.3.4/udp/1/quic-v1", AddrKind::kOther},
      {"/ip4/1.2.3.4/tcp/1/ws", AddrKind::kOther},
      {"/ip4/1.2.3.4", AddrKind::kOther},
      {"/dnsaddr/host/tcp/1", AddrKind::kOther},
      {"/tcp/1", AddrKind::kOther},
      {"/ip4/1.2.3.4/tcp/1/p2p/" + kPeer + "/p2p-circuit", AddrKind::kOther},
  };
  for (const auto& c : cases) EXPECT_EQ(Classify(MA(c.addr)), c.kind) << c.addr;
}

TEST(TcpAddr, EndpointRoundTrip) {
  struct Case {
    std::string addr, ip;
    uint16_t port;
    std::string back;  // FromEndpoint of the endpoint
  };
  // An endpoint has no room for a peer ID, so the second case comes back without one.
  const Case cases[] = {
      {"/ip4/127.0.0.1/tcp/4001", "127.0.0.1", 4001, "/ip4/127.0.0.1/tcp/4001"},
      {"/ip4/10.1.2.3/tcp/65535/p2p/" + kPeer, "10.1.2.3", 65535, "/ip4/10.1.2.3/tcp/65535"},
      {"/ip6/::1/tcp/80", "::1", 80, "/ip6/::1/tcp/80"},
      {"/ip6/2001:db8::7/tcp/0", "2001:db8::7", 0, "/ip6/2001:db8::7/tcp/0"},
  };
  for (const auto& c : cases) {
    auto ep = ToEndpoint(MA(c.addr));
    ASSERT_TRUE(ep) << c.addr;
    EXPECT_EQ(ep.value().address().to_string(), c.ip);
    EXPECT_EQ(ep.value().port(), c.port);
    EXPECT_EQ(FromEndpoint(ep.value()).ToString(), c.back);
  }
  // A name has no endpoint until it is looked up, so it is refused as a bad argument.
  auto dns = ToEndpoint(MA("/dns4/example.com/tcp/1"));
  ASSERT_FALSE(dns);
  EXPECT_TRUE(is(dns.error(), ErrorKind::kInvalidArgument));
}

TEST(TcpAddr, MappedV4AndZonesPrintPlainly) {
  asio::ip::tcp::endpoint mapped(asio::ip::make_address("::ffff:192.0.2.1"), 9);
  EXPECT_EQ(FromEndpoint(mapped).ToString(), "/ip4/192.0.2.1/tcp/9");
  asio::ip::tcp::endpoint zoned(asio::ip::make_address("fe80::1%1"), 9);
  EXPECT_EQ(FromEndpoint(zoned).ToString(), "/ip6/fe80::1/tcp/9");
}

TEST(TcpAddr, ReplacesHostKeepingTheRest) {
  struct Case {
    std::string addr, ip, want;
  };
  // The new address's family picks the protocol, whatever the name's was: /dns given an IPv6
  // address becomes /ip6. Port and peer ID stay.
  const Case cases[] = {
      {"/dns4/a.example/tcp/4001", "192.0.2.7", "/ip4/192.0.2.7/tcp/4001"},
      {"/dns/a.example/tcp/1/p2p/" + kPeer, "2001:db8::1", "/ip6/2001:db8::1/tcp/1/p2p/" + kPeer},
      {"/dns6/a.example/tcp/5", "::1", "/ip6/::1/tcp/5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReplaceHost(MA(c.addr), asio::ip::make_address(c.ip)).ToString(), c.want);
  }
  EXPECT_EQ(AfterFirst(MA("/dnsaddr/x.example/p2p/" + kPeer)).ToString(), "/p2p/" + kPeer);
  EXPECT_TRUE(AfterFirst(MA("/dnsaddr/x.example")).empty());
}

}  // namespace
}  // namespace qov::libp2p::tcp
