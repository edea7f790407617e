/*
 * Checks how identify messages are written to and read from a stream. EncodeMessage output is
 * compared with hand-built bytes and sent back through DecodeStream, which takes the whole stream
 * and the peer id expected at the other end. Reader is driven on its own for framing: Feed takes
 * bytes in pieces and may refuse early, and Finish gives the merged message or reports what is
 * lacking. DecodeInfo gets one unframed message and is tested for what it refuses and what it
 * merely skips.
 */
#include "pkg/libp2p/protocol/identify/codec.h"

#include <gtest/gtest.h>

#include "pkg/libp2p/multiformats/varint.h"
#include "pkg/libp2p/protocol/identify/pb/identify.pb.h"

namespace qov::libp2p::identify {
namespace {

crypto::Ed25519PrivateKey Key(uint8_t seed) {
  return crypto::Ed25519PrivateKey::FromSeed(Bytes(32, seed)).value();
}
PeerId Peer(uint8_t seed) { return PeerId::FromPublicKey(Key(seed).GetPublic()); }
Multiaddr Addr(std::string_view s) { return Multiaddr::FromString(s).value(); }

// Puts the payload length in front as an unsigned varint: 300 bytes get the prefix 0xac 0x02, and
// an empty payload becomes the single byte 0x00.
Bytes Frame(BytesView payload) {
  Bytes out = multiformats::EncodeUvarint(payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
// The serialized string lives until the end of the full expression, so the view of it holds while
// the other Frame copies the bytes.
Bytes Frame(const pb::Identify& msg) { return Frame(AsBytes(msg.SerializeAsString())); }
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Sets everything but signed_peer_record. The key comes from seed 1, so a decode must expect
// Peer(1) or it fails on a key mismatch.
LocalInfo Sample() {
  LocalInfo li;
  li.protocol_version = "ipfs/0.1.0";
  li.agent_version = "qovd/1.0.0";
  li.public_key = Key(1).GetPublic();
  li.listen_addrs = {Addr("/ip4/127.0.0.1/tcp/4001"), Addr("/ip6/::1/tcp/4001")};
  li.protocols = {"/ipfs/id/1.0.0", "/ipfs/ping/1.0.0"};
  li.observed_addr = Addr("/ip4/10.0.0.2/tcp/51000");
  return li;
}

TEST(IdentifyCodec, RoundTrips) {
  struct Case {
    const char* name;
    std::function<void(LocalInfo&)> edit;
  };
  const Case cases[] = {
      {"full", [](LocalInfo&) {}},
      {"no observed addr", [](LocalInfo& li) { li.observed_addr.reset(); }},
      {"no addrs or protocols",
       [](LocalInfo& li) {
         li.listen_addrs.clear();
         li.protocols.clear();
       }},
      {"signed record",
       [](LocalInfo& li) {
         li.signed_peer_record = {1, 2, 3};
       }},
      {"empty versions",
       [](LocalInfo& li) {
         li.agent_version.clear();
         li.protocol_version.clear();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalInfo li = Sample();
    c.edit(li);
    auto info = DecodeStream(EncodeMessage(li), Peer(1));
    ASSERT_TRUE(info) << info.error().message();
    // The decoded versions are optional, and an empty optional is not equal to an empty string.
    // The "empty versions" case therefore passes only if an empty version is still written as a
    // field and comes back as set.
    EXPECT_EQ(info.value().agent_version, li.agent_version);
    EXPECT_EQ(info.value().protocol_version, li.protocol_version);
    EXPECT_EQ(info.value().public_key, li.public_key);
    EXPECT_EQ(info.value().listen_addrs, li.listen_addrs);
    EXPECT_EQ(info.value().protocols, li.protocols);
    EXPECT_EQ(info.value().observed_addr, li.observed_addr);
    EXPECT_EQ(info.value().signed_peer_record, li.signed_peer_record);
  }
}

TEST(IdentifyCodec, FieldNumbersAreTheLibp2pOnes) {
  // A message written by hand with the field numbers of libp2p's identify protobuf.
  LocalInfo li = Sample();
  li.listen_addrs = {Addr("/ip4/1.2.3.4/tcp/5")};
  li.protocols = {"/a"};
  li.observed_addr.reset();
  Bytes key = li.public_key.Marshal();
  Bytes want;
  // Appends one length-delimited protobuf field: tag byte, varint length, value. The tag is the
  // field number shifted left by 3, plus wire type 2, so field 1 gives 0x0a and field 6 gives
  // 0x32. One byte is enough for field numbers below 16.
  auto field = [&](uint8_t tag, BytesView v) {
    want.push_back(tag);
    multiformats::AppendUvarint(want, v.size());
    want.insert(want.end(), v.begin(), v.end());
  };
  // The comparison is byte for byte, so the rising field order matters as much as the numbers.
  field(1 << 3 | 2, key);
  field(2 << 3 | 2, li.listen_addrs[0].bytes());
  field(3 << 3 | 2, AsBytes("/a"));
  field(5 << 3 | 2, AsBytes("ipfs/0.1.0"));
  field(6 << 3 | 2, AsBytes("qovd/1.0.0"));
  EXPECT_EQ(EncodeMessage(li), Frame(want));
}

TEST(IdentifyCodec, ReaderTakesAnySplit) {
  Bytes wire = Concat({EncodeMessage(Sample()), EncodeMessage(Sample())});
  // The sample is longer than 127 bytes, so its length prefix takes two bytes and one-byte pieces
  // split the prefix as well as the payload. The last size hands both messages over in one Feed.
  for (size_t piece : {size_t{1}, size_t{2}, size_t{7}, wire.size()}) {
    SCOPED_TRACE(piece);
    Reader r;
    for (size_t i = 0; i < wire.size(); i += piece) {
      ASSERT_TRUE(r.Feed(BytesView(wire).subspan(i, std::min(piece, wire.size() - i))));
    }
    EXPECT_EQ(r.messages(), 2u);
    ASSERT_TRUE(r.Finish());
  }
}

// Merging follows protobuf rules: the later value of a single field wins and repeated fields are
// appended. Dropping the repeated listen address comes on top of that.
TEST(IdentifyCodec, MessagesOfOneStreamAreMerged) {
  pb::Identify first, second;
  first.set_agentversion("old");
  first.add_protocols("/a");
  first.add_listenaddrs(ToString(Addr("/ip4/1.1.1.1/tcp/1").bytes()));
  second.set_agentversion("new");
  second.add_protocols("/b");
  second.add_listenaddrs(ToString(Addr("/ip4/1.1.1.1/tcp/1").bytes()));  // duplicate
  second.add_listenaddrs(ToString(Addr("/ip4/2.2.2.2/tcp/2").bytes()));
  auto info = DecodeStream(Concat({Frame(first), Frame(second)}), Peer(1));
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info.value().agent_version, "new");
  EXPECT_EQ(info.value().protocols, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(info.value().listen_addrs,
            (std::vector<Multiaddr>{Addr("/ip4/1.1.1.1/tcp/1"), Addr("/ip4/2.2.2.2/tcp/2")}));
  EXPECT_FALSE(info.value().public_key);  // a message without a key is accepted
}

TEST(IdentifyCodec, StreamFramingErrors) {
  pb::Identify ok;
  ok.set_agentversion("x");
  // The four bytes are one for the tag and three for the varint length, as 65532 needs more than
  // 14 bits.
  Bytes big(kMaxMessageSize - 4, 'a');  // with the field header, exactly the bound
  pb::Identify at_bound;
  at_bound.set_agentversion(ToString(big));
  ASSERT_EQ(at_bound.ByteSizeLong(), kMaxMessageSize);
  // Each message is 32768 + 4 = 32772 bytes, so one alone passes but two make 65544, over the
  // bound of 65536. This shows that the bound applies to the sum.
  Bytes half(kMaxMessageSize / 2, 'b');
  pb::Identify halfmsg;
  halfmsg.set_agentversion(ToString(half));

  struct Case {
    const char* name;
    Bytes wire;
    ErrorKind kind;  // kNone: accepted
    const char* message;
  };
  Bytes eleven;
  for (int i = 0; i < 11; ++i) eleven = Concat({eleven, Frame(ok)});
  Bytes ten;
  for (int i = 0; i < 10; ++i) ten = Concat({ten, Frame(ok)});
  // Three 0xff bytes already stand for at least 2097151 with more to come, so the prefix is
  // refused before it ends. 0x81 0x00 spells 1 in two bytes where one would do. 0x0f is field 1
  // with wire type 7, which protobuf does not have. In the truncated payload the prefix promises 5
  // bytes and 2 arrive.
  const Case cases[] = {
      {"one message", Frame(ok), ErrorKind::kNone, ""},
      {"empty message", Frame(Bytes{}), ErrorKind::kNone, ""},
      {"at the size bound", Frame(at_bound), ErrorKind::kNone, ""},
      {"ten messages", ten, ErrorKind::kNone, ""},
      // Only the length prefix: refused before any payload arrives.
      {"prefix over the bound", multiformats::EncodeUvarint(kMaxMessageSize + 1), ErrorKind::kLimit,
       "identify message too large (65537 bytes)"},
      {"huge prefix", multiformats::EncodeUvarint(uint64_t{1} << 62), ErrorKind::kLimit,
       "identify message too large"},
      {"unfinished long prefix", Bytes{0xff, 0xff, 0xff}, ErrorKind::kLimit,
       "identify message too large"},
      {"all messages over the bound", Concat({Frame(halfmsg), Frame(halfmsg)}), ErrorKind::kLimit,
       "identify message too large"},
      {"eleven messages", eleven, ErrorKind::kLimit, "too many identify messages"},
      {"non-minimal prefix", Bytes{0x81, 0x00}, ErrorKind::kProtocol, "identify length prefix"},
      {"garbage protobuf", Frame(Bytes{0xff, 0xff, 0xff}), ErrorKind::kProtocol,
       "malformed identify message"},
      {"invalid wire type", Frame(Bytes{0x0f, 0, 0, 0, 0}), ErrorKind::kProtocol,
       "malformed identify message"},
      {"truncated payload", Bytes{0x05, 0x32, 0x01}, ErrorKind::kProtocol,
       "truncated identify message"},
      {"truncated prefix", Bytes{0x80}, ErrorKind::kProtocol, "truncated identify message"},
      {"nothing", Bytes{}, ErrorKind::kProtocol, "no identify message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r;
    auto fed = r.Feed(c.wire);
    // An error may come from either call. Finish runs only if Feed took everything, so the first
    // error is the one compared.
    Result<Bytes> out = fed ? r.Finish() : Result<Bytes>(fed.error());
    if (c.kind == ErrorKind::kNone) {
      EXPECT_TRUE(out) << out.error().message();
      continue;
    }
    ASSERT_FALSE(out);
    EXPECT_TRUE(is(out.error(), c.kind)) << out.error().message();
    // Only a part of the message is compared, so a row may leave out details such as the byte
    // count.
    EXPECT_NE(out.error().message().find(c.message), std::string::npos) << out.error().message();
  }
}

TEST(IdentifyCodec, ReaderStopsAtTheFirstBadFrame) {
  // Once refused, nothing more is taken: the payload of an oversized frame is never buffered.
  Reader r;
  // The prefix announces 262144 bytes, of which only 1000 follow.
  Bytes wire = multiformats::EncodeUvarint(kMaxMessageSize * 4);
  wire.resize(wire.size() + 1000, 0x11);
  EXPECT_FALSE(r.Feed(wire));
  EXPECT_EQ(r.messages(), 0u);
}

TEST(IdentifyCodec, DecodeInfoChecksWhatThePeerClaims) {
  auto other_key = Key(2).GetPublic().Marshal();
  struct Case {
    const char* name;
    std::function<void(pb::Identify&)> edit;
    ErrorKind kind;
    const char* message;
  };
  const Case cases[] = {
      {"someone else's key", [&](pb::Identify& m) { m.set_publickey(ToString(other_key)); },
       ErrorKind::kPeerIDMismatch, "public key does not match peer id: expected "},
      {"undecodable key", [](pb::Identify& m) { m.set_publickey("\x08\x01\x12\x01x"); },
       ErrorKind::kProtocol, "invalid public key"},
      {"too many addrs",
       [](pb::Identify& m) {
         // The loop runs one past the maximum. All entries are the same address, so the limit
         // counts entries as sent, before duplicates are dropped.
         for (size_t i = 0; i <= kMaxListenAddrs; ++i) {
           m.add_listenaddrs(ToString(Addr("/ip4/1.2.3.4/tcp/1").bytes()));
         }
       },
       ErrorKind::kLimit, "too many listen addrs (257)"},
      {"too many protocols",
       [](pb::Identify& m) {
         for (size_t i = 0; i <= kMaxProtocols; ++i) m.add_protocols("/p");
       },
       ErrorKind::kLimit, "too many protocols (1025)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pb::Identify m;
    // Start from a key that matches Peer(1), so that each row fails only for what its edit
    // changes.
    m.set_publickey(ToString(Key(1).GetPublic().Marshal()));
    c.edit(m);
    auto info = DecodeInfo(AsBytes(m.SerializeAsString()), Peer(1));
    ASSERT_FALSE(info);
    EXPECT_TRUE(is(info.error(), c.kind)) << info.error().message();
    EXPECT_NE(info.error().message().find(c.message), std::string::npos) << info.error().message();
  }
}

// An unreadable address or empty protocol name costs only that entry, and the rest of the message
// is kept. This differs from the limits and the key check, which refuse the whole message.
TEST(IdentifyCodec, DecodeInfoSkipsWhatItCannotRead) {
  pb::Identify m;
  m.add_listenaddrs("\xff\xff\xff");  // no such multiaddr protocol
  m.add_listenaddrs(ToString(Addr("/ip4/1.2.3.4/tcp/1").bytes()));
  m.add_listenaddrs("");
  m.add_protocols("");
  m.add_protocols("/x");
  m.set_observedaddr("\x04\x01");  // truncated ip4
  auto info = DecodeInfo(AsBytes(m.SerializeAsString()), Peer(1));
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info.value().listen_addrs, std::vector<Multiaddr>{Addr("/ip4/1.2.3.4/tcp/1")});
  EXPECT_EQ(info.value().protocols, std::vector<std::string>{"/x"});
  EXPECT_FALSE(info.value().observed_addr);
  // Fields that were never sent stay unset, unlike versions sent as empty strings.
  EXPECT_FALSE(info.value().agent_version);
  EXPECT_FALSE(info.value().protocol_version);
}

}  // namespace
}  // namespace qov::libp2p::identify
