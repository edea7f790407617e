/*
 * Pins the 12-byte yamux frame header to fixed hex strings. One table of headers with their wire
 * form is run through the encoder and then through the decoder, so both directions are held to the
 * same bytes rather than just to each other. A second table feeds headers the decoder must refuse
 * and checks the error kind and text, and a last test fixes the text that Describe gives. The
 * tests share no state and need no session.
 */
#include "pkg/libp2p/muxer/yamux/frame.h"

#include <gtest/gtest.h>

#include "pkg/util/bytes.h"

namespace qov::libp2p::yamux {
namespace {

// Bad hex fails the test but does not stop it, so the caller gets whatever was decoded. Table
// strings must therefore be 24 digits long, since the callers view the result as a full header.
Bytes hex(std::string_view h) {
  Bytes b;
  EXPECT_TRUE(HexDecode(h, &b)) << h;
  return b;
}

struct Case {
  const char* name;
  Header header;
  const char* wire;  // hex
};

// The wire form is one byte of version, one of type, two of flags, four of stream id and four of
// length, big-endian. So 0001000200000002000c0000 reads as version 0, type 1, flags 2 (ACK),
// stream 2 and length 0x000c0000.
const Case kCases[] = {
    {"data", {.type = FrameType::kData, .stream_id = 1, .length = 5}, "000000000000000100000005"},
    {"data syn",
     {.type = FrameType::kData, .flags = kFlagSyn, .stream_id = 3, .length = 0x10000},
     "000000010000000300010000"},
    {"window update syn",
     {.type = FrameType::kWindowUpdate, .flags = kFlagSyn, .stream_id = 1, .length = 0},
     "000100010000000100000000"},
    {"window update ack with delta",
     {.type = FrameType::kWindowUpdate, .flags = kFlagAck, .stream_id = 2, .length = 0x000c0000},
     "0001000200000002000c0000"},
    {"fin",
     {.type = FrameType::kWindowUpdate, .flags = kFlagFin, .stream_id = 0x01020304},
     "000100040102030400000000"},
    {"rst",
     {.type = FrameType::kData, .flags = kFlagRst, .stream_id = 0xfffffffe},
     "00000008fffffffe00000000"},
    {"all flags",
     {.type = FrameType::kData, .flags = 0xf, .stream_id = 7, .length = 0xffffffff},
     "0000000f00000007ffffffff"},
    {"unknown flag bit kept",
     {.type = FrameType::kData, .flags = 0x8010, .stream_id = 9},
     "0000801000000009"
     "00000000"},
    {"ping syn",
     {.type = FrameType::kPing, .flags = kFlagSyn, .length = 0xdeadbeef},
     "0002000100000000deadbeef"},
    {"ping ack",
     {.type = FrameType::kPing, .flags = kFlagAck, .length = 42},
     "00020002000000000000002a"},
    {"go-away normal", {.type = FrameType::kGoAway}, "000300000000000000000000"},
    {"go-away protocol error",
     {.type = FrameType::kGoAway, .length = 1},
     "000300000000000000000001"},
    {"go-away internal error",
     {.type = FrameType::kGoAway, .length = 2},
     "000300000000000000000002"},
};

TEST(FrameTest, EncodesAndDecodesEveryTypeAndFlag) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto enc = EncodeHeader(c.header);
    EXPECT_EQ(HexEncode(enc), c.wire);
    Bytes wire = hex(c.wire);
    // Must stay fatal: the span below has a fixed extent, so building it over fewer bytes would be
    // undefined.
    ASSERT_EQ(wire.size(), kHeaderSize);
    auto dec = DecodeHeader(std::span<const uint8_t, kHeaderSize>(wire.data(), kHeaderSize));
    ASSERT_TRUE(dec) << dec.error().message();
    EXPECT_EQ(dec.value(), c.header) << Describe(dec.value());
  }
}

TEST(FrameTest, RefusesUnknownVersionsAndTypes) {
  const struct {
    const char* wire;
    const char* message;
  } kBad[] = {
      {"010000000000000100000000", "unsupported version 1"},
      {"ff0000000000000100000000", "unsupported version 255"},
      {"000400000000000100000000", "unknown frame type 4"},
      {"00ff00000000000100000000", "unknown frame type 255"},
  };
  for (const auto& c : kBad) {
    SCOPED_TRACE(c.wire);
    Bytes wire = hex(c.wire);
    auto dec = DecodeHeader(std::span<const uint8_t, kHeaderSize>(wire.data(), kHeaderSize));
    ASSERT_FALSE(dec);
    EXPECT_TRUE(is(dec.error(), ErrorKind::kProtocol));
    EXPECT_EQ(dec.error().message(), c.message);
  }
}

TEST(FrameTest, DescribeNamesTypeFlagsAndFields) {
  EXPECT_EQ(Describe({.type = FrameType::kWindowUpdate,
                      .flags = kFlagSyn | kFlagFin,
                      .stream_id = 3,
                      .length = 7}),
            "WindowUpdate[SYN|FIN] id=3 len=7");
  // A flag bit without a name is printed in hex instead of being dropped.
  EXPECT_EQ(Describe({.type = FrameType::kPing, .flags = 0x20}), "Ping[0x20] id=0 len=0");
}

}  // namespace
}  // namespace qov::libp2p::yamux
