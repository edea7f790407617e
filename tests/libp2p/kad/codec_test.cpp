// Message framing and decoding: round trips, bounds, and the parts of an answer that are dropped
// rather than trusted.
#include "pkg/libp2p/kad/codec.h"

#include <gtest/gtest.h>

#include "pkg/libp2p/kad/pb/dht.pb.h"
#include "pkg/libp2p/multiformats/varint.h"

namespace qov::libp2p::kad {
namespace {

// Makes a sha2-256 multihash by hand: code 0x12, length 0x20 (32), then 32 bytes counting up from
// n. Seed 1 gives 1 to 32 and seed 2 gives 2 to 33, so different seeds give different ids without
// a key.
PeerId PeerFromSeed(uint8_t n) {
  Bytes mh = {0x12, 0x20};
  for (int i = 0; i < 32; i++) mh.push_back(static_cast<uint8_t>(n + i));
  return PeerId::FromBytes(mh).value();
}

Multiaddr Addr(const char* text) { return Multiaddr::FromString(text).value(); }

// Gives the bare protobuf body without a length prefix, as DecodeMessage takes it. It bypasses
// EncodeFrame, so a test can build bodies with broken or oversized fields.
Bytes Serialize(const pb::Message& m) {
  Bytes out(m.ByteSizeLong());
  m.SerializeToArray(out.data(), static_cast<int>(out.size()));
  return out;
}

TEST(CodecTest, MessagesRoundTrip) {
  PeerInfo a{PeerFromSeed(1), {Addr("/ip4/127.0.0.1/tcp/4001"), Addr("/ip6/::1/tcp/4002")}};
  PeerInfo b{PeerFromSeed(2), {}};
  // The 5000-byte value pushes the length prefix past one byte, which holds at most 127, and b
  // covers a peer without addresses.
  std::vector<Message> cases = {
      {MessageType::kPing, {}, {}, {}, {}},
      {MessageType::kFindNode, PeerFromSeed(3).bytes(), {}, {a, b}, {}},
      {MessageType::kGetValue,
       ToBytes("/pk/abc"),
       Record{ToBytes("/pk/abc"), ToBytes("v"), "t"},
       {a},
       {}},
      {MessageType::kPutValue,
       ToBytes("/ipns/x"),
       Record{ToBytes("/ipns/x"), Bytes(5000, 7), ""},
       {},
       {}},
      {MessageType::kAddProvider, ToBytes("\x12\x20key"), {}, {}, {a}},
      {MessageType::kGetProviders, ToBytes("k"), {}, {b}, {a, b}},
  };
  for (const auto& m : cases) {
    Bytes frame = EncodeFrame(m);
    FrameReader r(1 << 20);
    r.Feed(frame);
    auto body = r.Next();
    // Two layers: the outer result is false on a framing error, the inner value is empty while the
    // frame is incomplete.
    ASSERT_TRUE(body && body.value());
    auto back = DecodeMessage(*body.value(), Limits{});
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back.value(), m) << static_cast<int>(m.type);
  }
}

TEST(CodecTest, FramesArriveInPiecesAndInBatches) {
  Message m{MessageType::kFindNode, ToBytes("key"), {}, {}, {}};
  Bytes two = EncodeFrame(m);
  Bytes second = EncodeFrame(Message{MessageType::kPing, {}, {}, {}, {}});
  two.insert(two.end(), second.begin(), second.end());
  FrameReader r(1024);
  size_t got = 0;
  for (uint8_t byte : two) {
    r.Feed(BytesView(&byte, 1));
    // Drains the reader after each byte. Next succeeds with an empty value until the last byte of
    // a frame is in, so got rises once per frame and a partial frame is not an error.
    for (;;) {
      auto body = r.Next();
      ASSERT_TRUE(body);
      if (!body.value()) break;
      got++;
    }
  }
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(r.Buffered(), 0u);
}

TEST(CodecTest, RefusesOversizedAndBrokenInput) {
  // Small limits that the cases below exceed by one: 17 against 16, 33 against 32, 4097 against
  // 4096.
  Limits limits;
  limits.max_key = 16;
  limits.max_value = 32;
  limits.max_message = 4096;
  auto over = [](const Error& e) { return is(e, ErrorKind::kLimit); };
  auto broken = [](const Error& e) { return is(e, ErrorKind::kProtocol); };
  pb::Message long_key;
  long_key.set_key(std::string(17, 'k'));
  pb::Message long_value;
  long_value.mutable_record()->set_value(std::string(33, 'v'));
  pb::Message long_record_key;
  long_record_key.mutable_record()->set_key(std::string(17, 'k'));
  pb::Message bad_type;
  // 9 is outside the protocol's message types, yet the number is written out as it is, so the
  // decoder has to notice.
  bad_type.set_type(static_cast<pb::Message::MessageType>(9));
  struct Case {
    const char* name;
    Bytes body;
    std::function<bool(const Error&)> want;
  };
  // The 4097 zero bytes are no valid message either, since a protobuf tag of 0 is illegal; getting
  // kLimit shows that the size is checked before parsing.
  std::vector<Case> cases = {
      {"key", Serialize(long_key), over},
      {"record value", Serialize(long_value), over},
      {"record key", Serialize(long_record_key), over},
      {"frame", Bytes(4097, 0), over},
      {"garbage", Bytes{0xff, 0xff, 0xff}, broken},
      {"unknown type", Serialize(bad_type), broken},
  };
  for (const auto& c : cases) {
    auto r = DecodeMessage(c.body, limits);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(c.want(r.error())) << c.name << ": " << r.error().message();
  }
  // The length prefix alone is enough to refuse a frame.
  FrameReader reader(4096);
  // Announces a body of 1 GiB against a bound of 4096 and sends none of it. Next has to fail here
  // and not ask for more bytes.
  reader.Feed(multiformats::EncodeUvarint(1 << 30));
  auto next = reader.Next();
  ASSERT_FALSE(next);
  EXPECT_TRUE(over(next.error()));
}

TEST(CodecTest, BadPeersAndAddressesAreDroppedNotTrusted) {
  Limits limits;
  // Unlike an oversized key, too many peers or addresses do not fail the message; the surplus is
  // cut.
  limits.max_closer_peers = 3;
  limits.max_addrs_per_peer = 2;
  pb::Message m;
  m.set_type(pb::Message::FIND_NODE);
  auto* good = m.add_closerpeers();
  good->set_id(ToString(PeerFromSeed(1).bytes()));
  good->add_addrs(ToString(Addr("/ip4/1.2.3.4/tcp/1").bytes()));
  // Dropped alone and without using up the bound of 2, so tcp/1 and tcp/2 are both kept.
  good->add_addrs("\xff\xff garbage");
  good->add_addrs(ToString(Addr("/ip4/1.2.3.4/tcp/2").bytes()));
  good->add_addrs(ToString(Addr("/ip4/1.2.3.4/tcp/3").bytes()));  // past the per-peer bound
  m.add_closerpeers()->set_id("not a multihash");
  for (uint8_t i = 2; i < 10; i++) m.add_closerpeers()->set_id(ToString(PeerFromSeed(i).bytes()));
  auto r = DecodeMessage(Serialize(m), limits);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r.value().closer.size(), 3u);
  EXPECT_EQ(r.value().closer[0].id, PeerFromSeed(1));
  EXPECT_EQ(r.value().closer[0].addrs,
            (std::vector<Multiaddr>{Addr("/ip4/1.2.3.4/tcp/1"), Addr("/ip4/1.2.3.4/tcp/2")}));
  // The malformed id left no gap and took no slot: seed 2 follows seed 1 directly, and it is kept
  // although it has no addresses.
  EXPECT_EQ(r.value().closer[1].id, PeerFromSeed(2));
}

}  // namespace
}  // namespace qov::libp2p::kad
