// RPC framing, decoding bounds, message signing and the strict checks of received messages.
#include "pkg/libp2p/pubsub/codec.h"

#include <gtest/gtest.h>

#include "pkg/libp2p/multiformats/varint.h"
#include "tests/libp2p/pubsub/helpers.h"

namespace qov::libp2p::pubsub {
namespace {

using test::Author;

// Fills each of the three parts, subscriptions, a signed message and control, so that a frame
// carries them all.
pb::RPC Sample() {
  pb::RPC rpc = test::Subscribe({"a", "b"});
  *rpc.add_publish() = Author(1).Sign("a", "hello", 7);
  rpc.mutable_control()->add_graft()->set_topicid("a");
  return rpc;
}

TEST(FrameReader, FramesArriveWhateverTheChunking) {
  Bytes stream;
  std::vector<std::string> bodies;
  for (int i = 0; i < 3; i++) {
    pb::RPC rpc = Sample();
    // Topics of 0, 100 and 200 characters make the frames differ in length, so a frame returned
    // out of order or cut in the wrong place shows up. The longest needs a length prefix of more
    // than one byte.
    rpc.mutable_subscriptions(0)->set_topicid(std::string(i * 100, 'x'));
    Bytes f = EncodeFrame(rpc);
    stream.insert(stream.end(), f.begin(), f.end());
    bodies.push_back(rpc.SerializeAsString());
  }
  // Chunks of one byte split even the length prefixes, while stream.size() delivers all three
  // frames in a single Feed.
  for (size_t chunk : {size_t{1}, size_t{2}, size_t{7}, size_t{64}, stream.size()}) {
    FrameReader r(1 << 20);
    std::vector<std::string> got;
    for (size_t off = 0; off < stream.size(); off += chunk) {
      r.Feed(BytesView(stream).subspan(off, std::min(chunk, stream.size() - off)));
      // One Feed may complete several frames or none, so Next is called until it returns success
      // with an empty value, which means that more input is needed. An error is a separate outcome
      // and stops the test.
      for (;;) {
        auto f = r.Next();
        ASSERT_TRUE(f) << f.error().message();
        if (!f.value()) break;
        got.push_back(ToString(*f.value()));
      }
    }
    EXPECT_EQ(got, bodies) << "chunk " << chunk;
    // Every byte fed has been used up, prefixes included.
    EXPECT_EQ(r.Buffered(), 0u);
  }
}

TEST(FrameReader, RefusesBadPrefixes) {
  struct Case {
    const char* name;
    Bytes input;
    ErrorKind kind;
  };
  Bytes too_big;
  // Only the prefix is fed, without a body: the length alone must be enough to refuse the frame,
  // before anything is buffered for it.
  multiformats::AppendUvarint(too_big, (1 << 20) + 1);
  // The bytes 0x80 0x00 spell zero in two bytes where one would do. In ten bytes of 0xff each says
  // that another follows, so the number runs past the nine groups of 7 bits that make 63.
  std::vector<Case> cases = {
      {"over the bound", too_big, ErrorKind::kLimit},
      {"not minimal", Bytes{0x80, 0x00}, ErrorKind::kProtocol},
      {"over 63 bits", Bytes(10, 0xff), ErrorKind::kProtocol},
  };
  for (const auto& c : cases) {
    FrameReader r(1 << 20);
    r.Feed(c.input);
    auto f = r.Next();
    ASSERT_FALSE(f) << c.name;
    EXPECT_TRUE(is(f.error(), c.kind)) << c.name << ": " << f.error().message();
  }
  // An incomplete prefix only waits for more.
  FrameReader r(1 << 20);
  // This is also the first byte of the refused "not minimal" case; only the byte after it decides,
  // so the reader can't reject it yet.
  r.Feed(Bytes{0x80});
  auto f = r.Next();
  ASSERT_TRUE(f);
  EXPECT_FALSE(f.value());
}

TEST(DecodeRPC, Bounds) {
  // The limits are tiny so that each failing case can exceed just one of them by exactly one, such
  // as 3 subscriptions against 2 or a 9-character topic against 8. The two passing cases reach
  // their limits without crossing them.
  RPCLimits small;
  small.max_subscriptions = 2;
  small.max_messages = 1;
  small.max_ihave_ids = 3;
  small.max_iwant_ids = 3;
  small.max_control = 4;
  small.max_prune_peers = 1;
  small.max_topic_len = 8;
  small.max_message_id_len = 4;
  struct Case {
    const char* name;
    pb::RPC rpc;
    bool ok;
  };
  auto ihave = [](int n, size_t len) {
    return test::IHave("t", std::vector<std::string>(n, std::string(len, 'i')));
  };
  auto iwant = [](int n, size_t len) {
    return test::IWant(std::vector<std::string>(n, std::string(len, 'i')));
  };
  pb::RPC prune2 = test::Prune("t");
  prune2.mutable_control()->mutable_prune(0)->add_peers();
  prune2.mutable_control()->mutable_prune(0)->add_peers();
  pb::RPC grafts;
  // Five entries against max_control of 4, each with a short topic, so that the number of entries
  // is the only thing wrong.
  for (int i = 0; i < 5; i++) grafts.mutable_control()->add_graft()->set_topicid("t");
  pb::RPC two_msgs = test::Publish({Author(1).Sign("t", "", 1), Author(1).Sign("t", "", 2)});
  std::vector<Case> cases = {
      {"within bounds", test::Subscribe({"a", "b"}), true},
      {"subscriptions", test::Subscribe({"a", "b", "c"}), false},
      {"topic length", test::Subscribe({"123456789"}), false},
      {"messages", two_msgs, false},
      {"message topic", test::Publish({Author(1).Sign("123456789", "", 1)}), false},
      {"ihave ids", ihave(4, 1), false},
      {"ihave id length", ihave(1, 5), false},
      {"ihave ok", ihave(3, 4), true},
      {"iwant ids", iwant(4, 1), false},
      {"iwant id length", iwant(1, 5), false},
      {"control entries", grafts, false},
      {"prune peers", prune2, false},
  };
  for (const auto& c : cases) {
    auto r = DecodeRPC(AsBytes(c.rpc.SerializeAsString()), small);
    EXPECT_EQ(bool(r), c.ok) << c.name;
    if (!r) {
      // A well-formed RPC that is too large is kLimit; bytes that do not parse, tried below, are
      // kProtocol.
      EXPECT_TRUE(is(r.error(), ErrorKind::kLimit)) << c.name;
    }
  }
  for (const auto& garbage : {std::string("\xff\xff\xff"), std::string("\x0a\x05\x01"),
                              std::string("\x12\x7f")}) {
    auto r = DecodeRPC(AsBytes(garbage), RPCLimits{});
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrorKind::kProtocol));
  }
}

TEST(Signing, SignedMessagesCheckOut) {
  Author a(3);
  // The sequence number has a different value in each byte, so the check on seqno below also fixes
  // its byte order, most significant first.
  pb::Message m = a.Sign("topic", "data", 0x0102030405060708ULL);
  EXPECT_EQ(m.from(), ToString(a.id.bytes()));
  EXPECT_EQ(m.seqno(), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  EXPECT_FALSE(m.has_key());  // an Ed25519 key is inlined in the peer ID
  // The message has no key field, so the key in info has to come from the peer ID in from.
  auto info = CheckMessage(m);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info.value().author, a.id);
  EXPECT_TRUE(VerifySignature(m, info.value().key));
  // The ID is the key's protobuf form and the seqno.
  Bytes key = a.key.GetPublic().Marshal();
  EXPECT_EQ(info.value().id, ToString(key) + m.seqno());
  // What is signed: the prefix and fields 1-4 as encoded.
  pb::Message unsigned_copy = m;
  // The key field is not set here either, so clearing the signature leaves just the signed fields
  // in the serialized copy.
  unsigned_copy.clear_signature();
  EXPECT_EQ(ToString(SigningBytes(m)), "libp2p-pubsub:" + unsigned_copy.SerializeAsString());
}

TEST(Signing, TamperedOrIncompleteMessagesFail) {
  Author a(3), b(4);
  pb::Message good = a.Sign("topic", "data", 9);
  struct Case {
    const char* name;
    std::function<void(pb::Message&)> change;
    bool structural;  // refused before the signature check
  };
  // The first seven cases keep a valid structure, so CheckMessage accepts them and only the
  // signature fails. With the author swapped, for example, the key is taken from b's ID and does
  // not match a's signature. The rest break a field that CheckMessage itself needs.
  std::vector<Case> cases = {
      {"data changed", [](pb::Message& m) { m.set_data("datA"); }, false},
      {"data removed", [](pb::Message& m) { m.clear_data(); }, false},
      {"topic changed", [](pb::Message& m) { m.set_topic("other"); }, false},
      {"seqno changed", [](pb::Message& m) { m.set_seqno(std::string(8, '\0')); }, false},
      {"signature flipped", [](pb::Message& m) { (*m.mutable_signature())[0] ^= 1; }, false},
      {"signed by another key", [&](pb::Message& m) { m.set_signature(b.Sign("topic", "data", 9).signature()); }, false},
      {"author swapped", [&](pb::Message& m) { m.set_from(ToString(b.id.bytes())); }, false},
      {"no from", [](pb::Message& m) { m.clear_from(); }, true},
      {"bad from", [](pb::Message& m) { m.set_from("xyz"); }, true},
      {"no seqno", [](pb::Message& m) { m.clear_seqno(); }, true},
      {"short seqno", [](pb::Message& m) { m.set_seqno("1234567"); }, true},
      {"no signature", [](pb::Message& m) { m.clear_signature(); }, true},
      {"key of another peer", [&](pb::Message& m) { m.set_key(ToString(b.key.GetPublic().Marshal())); }, true},
      {"garbage key", [](pb::Message& m) { m.set_key("junk"); }, true},
  };
  for (const auto& c : cases) {
    // Each case changes its own copy, so the changes do not add up.
    pb::Message m = good;
    c.change(m);
    auto info = CheckMessage(m);
    if (c.structural) {
      ASSERT_FALSE(info) << c.name;
      EXPECT_TRUE(is(info.error(), ErrorKind::kProtocol)) << c.name;
      // A refused message has no info, and so no key to verify with.
      continue;
    }
    ASSERT_TRUE(info) << c.name << ": " << info.error().message();
    EXPECT_FALSE(VerifySignature(m, info.value().key)) << c.name;
  }
  // The author's own key in `key` is accepted.
  pb::Message with_key = good;
  // The signature was made before the key was added and must still verify, which shows that the
  // key field is not part of what is signed.
  with_key.set_key(ToString(a.key.GetPublic().Marshal()));
  auto info = CheckMessage(with_key);
  ASSERT_TRUE(info);
  EXPECT_TRUE(VerifySignature(with_key, info.value().key));
}

}  // namespace
}  // namespace qov::libp2p::pubsub
