/*
 * Checks Multiaddr in its text form, its binary form and as a list of components. Accepted
 * addresses are sent through both forms and must come back equal, and the tables of refusals probe
 * text and bytes separately because each has its own ways to be malformed. The later tests take
 * addresses apart: reading component values, appending and cutting, and splitting off the peer at
 * the end. The helpers parse and hex report a failure without stopping the test, so a bad row
 * shows up under its trace and the rest still run.
 */
#include "pkg/libp2p/multiformats/multiaddr.h"

#include <gtest/gtest.h>

namespace qov::libp2p {
namespace {

// The older form of peer ID: base58 of a sha2-256 multihash. The hex below is the same 34 bytes,
// 0x12 for the hash, 0x20 for its length of 32, then the digest.
constexpr const char* kQmPeer = "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N";
constexpr const char* kQmPeerHex =
    "12209dff3b17d74cf4d38a50d8b6383e92d181a10395a5e73a726dcccbd21bf6f0b9";
// The newer form, an identity multihash that carries the public key itself. Its 38 bytes are why
// the binary row below has the length 0x26 where the older ID has 0x22.
constexpr const char* kEdPeer = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";

Bytes hex(std::string_view h) {
  Bytes out;
  EXPECT_TRUE(HexDecode(h, &out)) << h;
  return out;
}

// The assertion is the kind that carries on, as gtest's fatal ones cannot be used in a function
// that returns a value. An empty address stands in after a failure.
Multiaddr parse(std::string_view text) {
  auto m = Multiaddr::FromString(text);
  EXPECT_TRUE(m) << text << ": " << m.error().message();
  return m ? m.value() : Multiaddr();
}

struct BinaryCase {
  std::string text;
  std::string hex;
};

TEST(Multiaddr, TextAndBinaryOfKnownAddresses) {
  const BinaryCase cases[] = {
      {"/ip4/127.0.0.1/udp/1234", "047f000001910204d2"},
      {"/ip4/127.0.0.1/tcp/4321", "047f0000010610e1"},
      {"/ip4/127.0.0.1/udp/1234/ip4/127.0.0.1/tcp/4321", "047f000001910204d2047f0000010610e1"},
      {"/ip6zone/eth0/ip6/::1", "2a04657468302900000000000000000000000000000001"},
      {"/dns4/example.com/tcp/443/wss", "360b6578616d706c652e636f6d0601bbde03"},
      {"/ip4/1.2.3.4/udp/4001/quic-v1", "040102030491020fa1cd03"},
      {"/ip6/2001:db8::1/tcp/80/http",
       "2920010db80000000000000000000000010600"
       "50e003"},
      {"/ip4/127.0.0.1/tcp/443/tls/sni/example.com/http",
       "047f0000010601bbc003c1030b6578616d706c652e636f6de003"},
      {"/unix/a/b/c/d", "9003082f612f622f632f64"},
      {std::string("/p2p/") + kQmPeer, std::string("a50322") + kQmPeerHex},
      {"/ip4/1.2.3.4/tcp/1/p2p/" + std::string(kQmPeer) + "/p2p-circuit/p2p/" + kEdPeer,
       "0401020304060001a50322" + std::string(kQmPeerHex) +
           "a202a50326"
           "0024080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e"},
      {"/dnsaddr/bootstrap.libp2p.io", "3813626f6f7473747261702e6c69627032702e696f"},
      {"/ip4/10.0.0.0/ipcidr/8", "040a0000002b08"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Multiaddr m = parse(c.text);
    EXPECT_EQ(HexEncode(m.bytes()), c.hex);
    auto from_bytes = Multiaddr::FromBytes(hex(c.hex));
    ASSERT_TRUE(from_bytes) << from_bytes.error().message();
    EXPECT_EQ(from_bytes.value().ToString(), c.text);
    // Equality is checked as well as the text, so the address built from bytes must match the one
    // built from text.
    EXPECT_EQ(from_bytes.value(), m);
  }
}

// Several spellings of one address must lead to one text, and parsing that text must give the same
// address again.
TEST(Multiaddr, WritesTheCanonicalText) {
  // Peer IDs are written as /p2p/ with base58, even when read from /ipfs/ or a base32 CID. In IPv6
  // the longest run of zeros is shortened, so 0:0:1:0:0:0:0:1 becomes 0:0:1::1. Of two equal runs
  // the first is taken, and a single zero is left alone. Ports lose leading zeros, certhash values
  // are written in base64url whatever base they came in, and slashes at the end are dropped.
  const std::pair<std::string, std::string> cases[] = {
      {"/ipfs/QmbHVEEepCi7rn7VL7Exxpd2Ci9NNB6ifvqwhsrbRMgQFP",
       "/p2p/QmbHVEEepCi7rn7VL7Exxpd2Ci9NNB6ifvqwhsrbRMgQFP"},
      {"/p2p/bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe",
       std::string("/p2p/") + kQmPeer},
      {"/p2p/bafzaajaiaejcahwr5d5ofrfbis4l5d6uwr57hu5tjodrypfm6yaq6dsc2r2pzyt6",
       std::string("/p2p/") + kEdPeer},
      {"/ip4/127.0.0.1/tcp/1234/", "/ip4/127.0.0.1/tcp/1234"},
      {"/ip4/127.0.0.1/tcp/1234///", "/ip4/127.0.0.1/tcp/1234"},
      {"/ip6/::ffff:127.0.0.1/tcp/111", "/ip6/::ffff:127.0.0.1/tcp/111"},
      {"/ip6/2001:0DB8:0000:0000:0000:0000:0000:0001", "/ip6/2001:db8::1"},
      {"/ip6/0:0:1:0:0:0:0:1", "/ip6/0:0:1::1"},
      {"/ip6/1:0:0:2:0:0:3:4", "/ip6/1::2:0:0:3:4"},
      {"/ip6/1:0:2:3:4:5:6:7", "/ip6/1:0:2:3:4:5:6:7"},
      {"/ip6/::", "/ip6/::"},
      {"/ip6/fe80::", "/ip6/fe80::"},
      {"/tcp/0080", "/tcp/80"},
      {"/ip4/127.0.0.1/udp/1234/quic-v1/webtransport/certhash/b2uaraocy6yrdblb4sfptaddgimjmmpy",
       "/ip4/127.0.0.1/udp/1234/quic-v1/webtransport/certhash/u1QEQOFj2IjCsPJFfMAxmQxLGPw"},
      {"/ip4/127.0.0.1/udp/1234/quic-v1/webtransport/certhash/"
       "uEiDDq4_xNyDorZBH3TlGazyJdOWSwvo4PUo5YHFMrvDE8g",
       "/ip4/127.0.0.1/udp/1234/quic-v1/webtransport/certhash/"
       "uEiDDq4_xNyDorZBH3TlGazyJdOWSwvo4PUo5YHFMrvDE8g"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    Multiaddr m = parse(in);
    EXPECT_EQ(m.ToString(), want);
    EXPECT_EQ(parse(want), m);
  }
}

// Addresses go-multiaddr's tests accept, in the protocols we support.
TEST(Multiaddr, AcceptsCommonAddresses) {
  // Parsing checks each component but not whether the sequence makes sense as a transport, so
  // /udp/1234/sctp/1234 or a bare /tcp/65535 passes. Ports take both ends of their range, 0 and
  // 65535. A unix path takes the rest of the text, slashes included, so /unix/a/b/c/d/e/f is one
  // component.
  const char* cases[] = {
      "/ip4/1.2.3.4",
      "/ip4/0.0.0.0",
      "/ip4/192.0.2.0/ipcidr/24",
      "/ip6/::1",
      "/ip6/2601:9:4f81:9700:803e:ca65:66e8:c21",
      "/ip6/2601:9:4f81:9700:803e:ca65:66e8:c21/udp/1234/quic",
      "/ip6/2001:db8::/ipcidr/32",
      "/ip6zone/x/ip6/fe80::1",
      "/ip6zone/x%y/ip6/fe80::1",
      "/ip6zone/x/ip6/fe80::1/udp/1234/quic-v1",
      "/udp/0",
      "/tcp/65535",
      "/sctp/1234",
      "/ipfs/QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC",
      "/ipfs/k2k4r8oqamigqdo6o7hsbfwd45y70oyynp98usk7zmyfrzpqxh1pohl7",
      "/p2p/bafzbeigvf25ytwc3akrijfecaotc74udrhcxzh2cx3we5qqnw5vgrei4bm",
      "/p2p/12D3KooWCryG7Mon9orvQxcS1rYZjotPgpwoJNHHKcLLfE4Hf5mV",
      "/p2p/k51qzi5uqu5dhb6l8spkdx7yxafegfkee5by8h7lmjh2ehc2sgg34z7c15vzqs",
      "/p2p/bafzaajaiaejcalj543iwv2d7pkjt7ykvefrkfu7qjfi6sduakhso4lay6abn2d5u",
      "/udp/1234/sctp/1234",
      "/udp/1234/utp",
      "/tcp/1234/tls/http",
      "/tcp/1234/https",
      "/ipfs/QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC/tcp/1234",
      "/ip4/127.0.0.1/udp/1234/quic-v1/webtransport/certhash/"
      "b2uaraocy6yrdblb4sfptaddgimjmmpy/certhash/zQmbWTwYGcmdyK9CYfNBcfs9nhZs17a6FQ4Y8oea278xx41",
      "/ip4/127.0.0.1/p2p/QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC/tcp/1234/unix/stdio",
      "/ip4/1.2.3.4/tcp/80/unix/a/b/c/d/e/f",
      "/ip4/127.0.0.1/tcp/9090/http/p2p-webrtc-direct",
      "/ip4/127.0.0.1/tcp/127/tls/ws",
      "/ip4/127.0.0.1/tcp/127/noise",
      "/ip4/127.0.0.1/udp/127/webrtc-direct",
      "/ip4/127.0.0.1/tcp/127/webrtc",
      "/dns/example.com/tcp/1/p2p/12D3KooWCryG7Mon9orvQxcS1rYZjotPgpwoJNHHKcLLfE4Hf5mV",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    Multiaddr m = parse(text);
    // Whatever was accepted survives the trip through both forms.
    auto again = Multiaddr::FromString(m.ToString());
    ASSERT_TRUE(again) << m.ToString();
    EXPECT_EQ(again.value(), m);
    // Binary parsing has to accept whatever text parsing let through, or an address could be built
    // here that another node's bytes could not express.
    auto from_bytes = Multiaddr::FromBytes(m.bytes());
    ASSERT_TRUE(from_bytes);
    EXPECT_EQ(from_bytes.value().ToString(), m.ToString());
  }
}

TEST(Multiaddr, RefusesMalformedText) {
  const std::string cases[] = {
      "",
      "/",
      "///",
      "ip4/1.2.3.4",
      "/ip4",
      "/ip4/::1",
      "/ip4/fdpsofodsajfdoisa",
      "/ip4/1.2.3",
      "/ip4/1.2.3.4.5",
      "/ip4/256.1.1.1",
      std::string("/ip4/1.2.3.4\0", 13),
      "/ip6/::/ipcidr/1026",
      "/ip4/1.2.3.4/ipcidr/256",
      "/ip6",
      "/ip6/1.2.3.4.5",
      "/ip6/:::",
      "/ip6zone",
      "/ip6zone/",
      "/ip6zone//ip6/fe80::1",
      "/udp",
      "/tcp",
      "/sctp",
      "/udp/65536",
      "/tcp/65536",
      "/tcp/-1",
      "/tcp/+80",
      "/tcp/ 80",
      "/tcp/0x50",
      "/tcp/99999999999999999999",
      "/quic/65536",
      "/quic-v1/65536",
      "/udp/1234/sctp",
      "/ip4/127.0.0.1/udp/jfodsajfidosajfoidsa",
      "/ip4/127.0.0.1/tcp",
      "/ip4/127.0.0.1/quic/1234",
      "/ip4/1.2.3.4//tcp/1",
      "/ip4/127.0.0.1/udp/1234/quic-v1/webtransport/certhash",
      "/ip4/127.0.0.1/udp/1234/quic-v1/webtransport/certhash/b2uaraocy6yrdblb4sfptaddgimjmmp",
      "/ip4/127.0.0.1/udp/1234/quic-v1/webtransport/certhash/?x",
      "/ip4/127.0.0.1/ipfs",
      "/ip4/127.0.0.1/ipfs/tcp",
      "/ip4/127.0.0.1/p2p",
      "/ip4/127.0.0.1/p2p/tcp",
      "/p2p/QmxoHT6iViN5xAjoz1VZ553cL31U9F94ht3QvWR1FrEbZY",            // sha256 digest of 33 bytes
      "/p2p/k2jmtxwoe2phm1hbqp0e7nufqf6umvuu2e9qd7ana7h411a0haqj6i2z",  // not libp2p-key
      "/p2p/k2k4r8oqamigqdo6o7hsbfwd45y70oyynp98usk7zmyfrzpqxh1pohl-",
      "/p2p/?unknownmultibase",
      "/unix",
      "/ip4/1.2.3.4/tcp/80/unix",
      "/ip4/127.0.0.1/tcp/9090/http/p2p-webcrt-direct",
      "/dns4",
      "/dns/" + std::string(256, 'a'),
      "/unix/" + std::string(600, 'a'),
      std::string(17000, '/') + "tcp/1",
      "/p2p/" + std::string(300, '1'),
      "/memory/4",
  };
  for (const auto& text : cases) {
    auto m = Multiaddr::FromString(text);
    // The streamed message runs only when the assertion fails, which is when m does hold a value
    // to print.
    EXPECT_FALSE(m) << "accepted " << text << " as " << m.value().ToString();
  }
  // The message names the protocol that was not recognised, so a user can find the bad part of a
  // long address.
  auto unknown = Multiaddr::FromString("/ip4/1.2.3.4/foo/1");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message().find("unknown protocol: foo"), std::string::npos)
      << unknown.error().message();
  auto bad_ip = Multiaddr::FromString("/ip4/1.2.3");
  EXPECT_NE(bad_ip.error().message().find("invalid ip4 address: 1.2.3"), std::string::npos)
      << bad_ip.error().message();
}

TEST(Multiaddr, RefusesMalformedBinary) {
  // Repeats /tcp/443, bytes 06 01 bb, until the size passes 1024, which happens at 342 copies or
  // 1026 bytes. Each copy is valid, so the refusal is of the size.
  Bytes too_long;
  while (too_long.size() <= 1024) {
    for (uint8_t b : {0x06, 0x01, 0xbb}) too_long.push_back(b);
  }
  // Bytes are held to the same rules as text, plus those of the encoding. Code 4 written as 84 00
  // is refused so that an address has one binary form. Lengths can lie at two levels: 3605616263
  // promises five bytes and has three, while the certhash d203031205aa has a correct outer length
  // of 3 around a multihash that claims five digest bytes and has one. A unix path must be last,
  // since in text it would swallow whatever follows it.
  const Bytes cases[] = {
      {},
      hex("04"),
      hex("047f0000"),
      hex("0601"),
      hex("63"),                    // code 99: unknown
      hex("8400"),                  // code 4 not minimally encoded
      hex("ffffffffffffffffff01"),  // code too large
      hex("3600"),                  // empty dns4 name
      hex("36"),                    // no length
      hex("3605616263"),            // length past the end
      hex("3580020000"),            // 256-byte name
      hex("36032f2f2f"),            // name with '/'
      hex("2a012f29"
          "00000000000000000000000000000001"),  // zone with '/'
      hex("9003012f"),                          // unix path "/"
      hex("9003032f612f"),                      // unix path ending in '/'
      hex("9003022f610601bb"),                  // unix path not last
      hex("90030261610601bb"),                  // unix path without '/'
      hex("a503221221c05877cbae039d70a5e600ea02c6f9f2942439285c9e344e26f8d280c850fad6"),
      hex("a503021300"),    // sha2-512 multihash is no peer ID
      hex("d203031205aa"),  // certhash multihash length mismatch
      hex("d20300"),
      too_long,
  };
  for (const auto& b : cases) {
    auto m = Multiaddr::FromBytes(b);
    EXPECT_FALSE(m) << "accepted " << HexEncode(b) << " as " << m.value().ToString();
  }
}

TEST(Multiaddr, ComponentsAndValues) {
  Multiaddr m = parse(
      "/ip6/::1/udp/4001/quic-v1/webtransport/certhash/"
      "uEiDDq4_xNyDorZBH3TlGazyJdOWSwvo4PUo5YHFMrvDE8g/p2p/" +
      std::string(kEdPeer));
  auto comps = m.Components();
  // This has to stop the test on a mismatch: the loop below indexes `want` by the size of comps
  // and would run past its end.
  ASSERT_EQ(comps.size(), 6u);
  const std::pair<uint64_t, std::string> want[] = {
      {multiaddr_code::kIp6, "::1"},
      {multiaddr_code::kUdp, "4001"},
      {multiaddr_code::kQuicV1, ""},
      {multiaddr_code::kWebtransport, ""},
      {multiaddr_code::kCerthash, "uEiDDq4_xNyDorZBH3TlGazyJdOWSwvo4PUo5YHFMrvDE8g"},
      {multiaddr_code::kP2p, kEdPeer},
  };
  for (size_t i = 0; i < comps.size(); i++) {
    EXPECT_EQ(comps[i].code, want[i].first) << i;
    EXPECT_EQ(comps[i].ValueText(), want[i].second) << i;
  }
  EXPECT_EQ(comps[1].name, "udp");
  // The value is the raw binary one, with ports in network byte order: 0x0fa1 is 15 * 256 + 161 =
  // 4001. ValueText gives the readable form.
  EXPECT_EQ(comps[1].value, (Bytes{0x0f, 0xa1}));
  EXPECT_TRUE(comps[2].value.empty());

  // First returns an optional component, empty when the protocol does not occur.
  auto port = m.First(multiaddr_code::kUdp);
  ASSERT_TRUE(port);
  EXPECT_EQ(port->ValueText(), "4001");
  EXPECT_FALSE(m.First(multiaddr_code::kTcp));
  // The empty address exists as a default value, although neither FromString nor FromBytes accepts
  // empty input.
  EXPECT_TRUE(Multiaddr().Components().empty());
  EXPECT_EQ(Multiaddr().ToString(), "");

  auto unix_path = parse("/unix/tmp/qov.sock").First(multiaddr_code::kUnix);
  ASSERT_TRUE(unix_path);
  // The text of a unix value keeps its leading slash, so it can be used as a path as it stands.
  EXPECT_EQ(unix_path->ValueText(), "/tmp/qov.sock");
}

TEST(Multiaddr, EncapsulateAndDecapsulate) {
  // The relay address already ends in a peer ID, so the circuit built from it holds two /p2p/
  // components and shows which one a cut removes.
  Multiaddr relay = parse("/ip4/1.2.3.4/tcp/1/p2p/" + std::string(kQmPeer));
  Multiaddr circuit = relay.Encapsulate(parse("/p2p-circuit/p2p/" + std::string(kEdPeer)));
  EXPECT_EQ(circuit.ToString(),
            "/ip4/1.2.3.4/tcp/1/p2p/" + std::string(kQmPeer) + "/p2p-circuit/p2p/" + kEdPeer);
  // The last /p2p/ goes, with everything after it.
  EXPECT_EQ(circuit.DecapsulateCode(multiaddr_code::kP2p).ToString(),
            "/ip4/1.2.3.4/tcp/1/p2p/" + std::string(kQmPeer) + "/p2p-circuit");
  // The cut takes the named component itself along with what follows. Cutting at the first
  // component leaves the empty address, and a protocol that does not occur leaves the address
  // unchanged.
  EXPECT_EQ(circuit.DecapsulateCode(multiaddr_code::kP2pCircuit), relay);
  EXPECT_EQ(circuit.DecapsulateCode(multiaddr_code::kIp4), Multiaddr());
  EXPECT_EQ(circuit.DecapsulateCode(multiaddr_code::kUdp), circuit);

  auto trailing = circuit.TrailingPeerId();
  ASSERT_TRUE(trailing);
  EXPECT_EQ(trailing->ToBase58(), kEdPeer);
  // A peer ID counts as trailing only in the last place. The relay's ID is still in this address,
  // but /p2p-circuit comes after it.
  EXPECT_FALSE(circuit.DecapsulateCode(multiaddr_code::kP2p).TrailingPeerId());
}

// Splits an address into the peer to reach and the way to reach it, which is what remains once the
// last component is taken off.
TEST(AddrInfoFromMultiaddr, SplitsPeerAndTransport) {
  struct Case {
    std::string addr;
    std::string peer;
    std::vector<std::string> addrs;
  };
  // A bare peer ID gives an empty list, not a list with an empty address in it. With a relay, the
  // peer is the one after /p2p-circuit, and the relay's own ID stays in the transport address,
  // where it is needed to find the relay.
  const Case cases[] = {
      {"/ip4/1.2.3.4/tcp/4001/p2p/" + std::string(kEdPeer), kEdPeer, {"/ip4/1.2.3.4/tcp/4001"}},
      {"/p2p/" + std::string(kQmPeer), kQmPeer, {}},
      {"/ipfs/" + std::string(kQmPeer), kQmPeer, {}},
      {"/dnsaddr/bootstrap.libp2p.io/p2p/" + std::string(kQmPeer),
       kQmPeer,
       {"/dnsaddr/bootstrap.libp2p.io"}},
      {"/ip4/1.2.3.4/tcp/1/p2p/" + std::string(kQmPeer) + "/p2p-circuit/p2p/" + kEdPeer,
       kEdPeer,
       {"/ip4/1.2.3.4/tcp/1/p2p/" + std::string(kQmPeer) + "/p2p-circuit"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto info = AddrInfoFromMultiaddr(parse(c.addr));
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info.value().id.ToBase58(), c.peer);
    // Comparing texts makes a mismatch readable in the test output.
    std::vector<std::string> got;
    for (const auto& a : info.value().addrs) got.push_back(a.ToString());
    EXPECT_EQ(got, c.addrs);
  }
  // The second address does contain a peer ID, but as the relay. Taking it for the destination
  // would name the wrong peer, so it is refused like an address with none.
  for (const char* no_peer : {"/ip4/1.2.3.4/tcp/4001",
                              "/p2p/"
                              "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N/p2p-circuit"}) {
    auto info = AddrInfoFromMultiaddr(parse(no_peer));
    ASSERT_FALSE(info) << no_peer;
    EXPECT_EQ(info.error().message(), "no peer ID in multiaddr");
  }
}

}  // namespace
}  // namespace qov::libp2p
