/*
 * Checks the framing of multistream messages: a varint length, the text and a newline that the
 * length includes. Whole buffers go through DecodeMessages, while MessageDecoder is driven as a
 * stream reader would drive it, alternating Want and Feed until a message comes out. Protocol
 * lists reuse the same framing one level down, and the ID checks keep out names that could not be
 * sent as a proposal.
 */
#include "pkg/libp2p/multistream/codec.h"

#include <gtest/gtest.h>

namespace qov::libp2p::multistream {
namespace {

Bytes Hex(std::string_view hex) {
  Bytes out;
  EXPECT_TRUE(HexDecode(hex, &out)) << hex;
  return out;
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(MultistreamCodec, EncodesKnownMessages) {
  struct Case {
    std::string text;
    std::string hex;
  };
  const Case cases[] = {
      {"na", "036e610a"},
      {"ls", "036c730a"},
      {"/multistream/1.0.0", "132f6d756c746973747265616d2f312e302e300a"},
      // 127 bytes of text plus the newline need a two-byte length.
      {std::string(127, 'a'), "8001" + Repeat("61", 127) + "0a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HexEncode(EncodeMessage(c.text)), c.hex) << c.text;
    auto decoded = DecodeMessages(Hex(c.hex));
    ASSERT_TRUE(decoded) << decoded.error().message();
    ASSERT_EQ(decoded.value().messages.size(), 1u);
    EXPECT_EQ(decoded.value().messages[0], c.text);
    // The count covers the length prefix as well: "na" is two characters but uses four bytes, 03
    // 6e 61 0a.
    EXPECT_EQ(decoded.value().consumed, c.hex.size() / 2);
  }
}

TEST(MultistreamCodec, RejectsBadMessages) {
  struct Case {
    const char* name;
    Bytes in;
    ErrorKind kind;
    std::string message;
  };
  // EncodeMessage does not enforce the bound, which is what lets it build this input; the decoder
  // refuses it.
  Bytes too_long = EncodeMessage(std::string(kMaxMessageSize, 'x'));  // 1025 with the newline
  // An excessive length is refused before the body arrives: 808001 announces 16384 bytes and none
  // follow, yet the result is kLimit and not a wait for more. Lengths up to 1024 fit in two bytes.
  const Case cases[] = {
      {"empty message", Hex("00"), ErrorKind::kProtocol, "message did not have trailing newline"},
      {"no newline", Hex("026e61"), ErrorKind::kProtocol, "message did not have trailing newline"},
      {"over the bound", too_long, ErrorKind::kLimit, "message too large"},
      {"three-byte length", Hex("808001"), ErrorKind::kLimit, "message too large"},
      {"huge length", Hex("ffffffffffffffff7f"), ErrorKind::kLimit, "message too large"},
      {"non-minimal length", Hex("83006e610a"), ErrorKind::kProtocol,
       "invalid message length: varint not minimally encoded"},
  };
  for (const auto& c : cases) {
    auto r = DecodeMessages(c.in);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(is(r.error(), c.kind)) << c.name << ": " << r.error().message();
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

TEST(MultistreamCodec, AcceptsMessageOfExactlyTheBound) {
  std::string text(kMaxMessageSize - 1, 'y');
  auto r = DecodeMessages(EncodeMessage(text));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r.value().messages.size(), 1u);
  EXPECT_EQ(r.value().messages[0], text);
}

// The decoder must never ask for a byte of what follows a message, whatever the split of the
// input into reads.
TEST(MultistreamCodec, DecoderNeverAsksPastTheMessage) {
  const std::string texts[] = {"na", "/yamux/1.0.0", std::string(200, 'p')};
  for (const auto& text : texts) {
    Bytes wire = Concat({EncodeMessage(text), ToBytes("APPLICATION DATA")});
    size_t msg_len = EncodeMessage(text).size();
    for (size_t chunk = 1; chunk <= 8; chunk++) {
      MessageDecoder dec;
      size_t pos = 0;
      std::optional<std::string> got;
      while (!got) {
        ASSERT_LT(pos, msg_len) << "decoder asked past the message";
        // The remaining size includes the application data, so a Want that is too large really
        // does read past the message, and the final check of pos catches it. The chunk limit
        // imitates short reads that split the length or the text.
        size_t n = std::min({dec.Want(), chunk, wire.size() - pos});
        // A Want of zero before the message is complete would make this loop spin forever.
        ASSERT_GE(n, 1u);
        auto r = dec.Feed(BytesView(wire).subspan(pos, n));
        ASSERT_TRUE(r) << r.error().message();
        pos += n;
        got = r.value();
      }
      EXPECT_EQ(*got, text);
      EXPECT_EQ(pos, msg_len) << "chunk " << chunk;
    }
  }
}

TEST(MultistreamCodec, DecodesConsecutiveMessagesAndStopsAtPartialOne) {
  // The last piece announces seven bytes but holds three. It is no error: its four bytes, length
  // included, stay unconsumed so that the caller can retry with more input.
  Bytes wire = Concat({EncodeMessage(kProtocolID), EncodeMessage("/noise"), Hex("076e6f69")});
  auto r = DecodeMessages(wire);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r.value().messages, (std::vector<std::string>{std::string(kProtocolID), "/noise"}));
  EXPECT_EQ(r.value().consumed, wire.size() - 4);
}

TEST(MultistreamCodec, ListRoundTrips) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"/ipfs/ping/1.0.0"}, {"/a", "/b/1.0.0", std::string(300, 'c')}};
  for (const auto& protos : cases) {
    auto outer = DecodeMessages(EncodeList(protos), 1 << 16);
    ASSERT_TRUE(outer) << outer.error().message();
    ASSERT_EQ(outer.value().messages.size(), 1u);
    auto list = DecodeList(outer.value().messages[0]);
    ASSERT_TRUE(list) << list.error().message();
    EXPECT_EQ(list.value(), protos);
  }
  // The list body is each entry as its own message: "/a" then "/b", 8 bytes plus newline.
  EXPECT_EQ(HexEncode(EncodeList({"/a", "/b"})), "09032f610a032f620a0a");
  // The entry promises five bytes and three follow. Unlike DecodeMessages, DecodeList has no later
  // input to wait for, so a partial entry is an error.
  EXPECT_FALSE(DecodeList("\x05/a\n"));
}

TEST(MultistreamCodec, ValidatesProtocolIDs) {
  EXPECT_TRUE(ValidateProtocol("/noise"));
  EXPECT_TRUE(ValidateProtocol(std::string(kMaxMessageSize - 1, 'a')));
  // "na" and "ls" are messages with their own meaning in the negotiation, and a newline would
  // clash with the terminator. The last case has 1024 characters, one too many once its newline is
  // added. A leading slash is not required, as the accepted run of 'a' shows.
  for (const std::string& bad : {std::string(), std::string("na"), std::string("ls"),
                                 std::string("/a\n/b"), std::string(kMaxMessageSize, 'a')}) {
    auto r = ValidateProtocol(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(is(r.error(), ErrorKind::kInvalidArgument));
  }
}

}  // namespace
}  // namespace qov::libp2p::multistream
