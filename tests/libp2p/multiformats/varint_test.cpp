/*
 * Checks the unsigned varint encoder and decoder against fixed byte strings, then against each
 * other at the powers of two. Values carry seven bits per byte, lowest group first, and may not
 * exceed 63 bits, so nine bytes is the longest form. A decode reports how many bytes it used,
 * which lets callers read on from there.
 */
#include "pkg/libp2p/multiformats/varint.h"

#include <gtest/gtest.h>

namespace qov::libp2p::multiformats {
namespace {

Bytes hex(std::string_view h) {
  Bytes out;
  EXPECT_TRUE(HexDecode(h, &out)) << h;
  return out;
}

struct VarintCase {
  uint64_t value;
  const char* encoded;
};

TEST(Uvarint, EncodesAndDecodesKnownValues) {
  const VarintCase cases[] = {
      {0, "00"},         {1, "01"},
      {127, "7f"},       {128, "8001"},
      {255, "ff01"},     {300, "ac02"},
      {16384, "808001"}, {0x72, "72"},
      {421, "a503"},     {(1ull << 63) - 1, "ffffffffffffffff7f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    Bytes want = hex(c.encoded);
    EXPECT_EQ(EncodeUvarint(c.value), want);
    EXPECT_EQ(UvarintSize(c.value), want.size());
    // The byte already in the buffer shows that the encoding goes after existing content; the
    // comparison starts behind it.
    Bytes appended = {0xaa};
    AppendUvarint(appended, c.value);
    EXPECT_EQ(Bytes(appended.begin() + 1, appended.end()), want);

    // Trailing bytes are left for the caller.
    Bytes with_tail = want;
    // 0x99 has its continuation bit set, so a decoder that ran past the end of the value would not
    // stop here unnoticed.
    with_tail.push_back(0x99);
    auto got = DecodeUvarint(with_tail);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got.value().value, c.value);
    EXPECT_EQ(got.value().length, want.size());
  }
}

struct BadVarintCase {
  const char* encoded;
  const char* message;
  ErrorKind kind;
};

TEST(Uvarint, RefusesMalformedInput) {
  // Kinds matter as much as messages: kEof means that more bytes could still complete the value,
  // kProtocol that none can. Eight ff bytes are therefore kEof, but a ninth byte with its
  // continuation bit set is already too large. A final 00 after other bytes adds no bits, so it is
  // not minimal.
  const BadVarintCase cases[] = {
      {"", "unexpected end of varint", ErrorKind::kEof},
      {"80", "unexpected end of varint", ErrorKind::kEof},
      {"ffffffffffffffff", "unexpected end of varint", ErrorKind::kEof},
      {"8000", "varint not minimally encoded", ErrorKind::kProtocol},
      {"ff00", "varint not minimally encoded", ErrorKind::kProtocol},
      {"8080808000", "varint not minimally encoded", ErrorKind::kProtocol},
      // 2^63 needs ten bytes.
      {"80808080808080808001", "varints larger than uint63 not supported", ErrorKind::kProtocol},
      {"ffffffffffffffffff01", "varints larger than uint63 not supported", ErrorKind::kProtocol},
      {"ffffffffffffffff80", "varints larger than uint63 not supported", ErrorKind::kProtocol},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    auto got = DecodeUvarint(hex(c.encoded));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_TRUE(is(got.error(), c.kind));
  }
}

TEST(Uvarint, RoundTripsEveryLength) {
  for (int bits = 0; bits < 63; bits++) {
    // The neighbours of each power straddle the length changes: for bits = 7, 127 takes one byte
    // while 128 and 129 take two.
    for (uint64_t v : {(1ull << bits), (1ull << bits) - 1, (1ull << bits) + 1}) {
      Bytes enc = EncodeUvarint(v);
      ASSERT_LE(enc.size(), kMaxVarintLen);
      auto got = DecodeUvarint(enc);
      ASSERT_TRUE(got) << v;
      EXPECT_EQ(got.value().value, v);
      EXPECT_EQ(got.value().length, enc.size());
      // Every strict prefix is an incomplete varint.
      for (size_t n = 0; n < enc.size(); n++) {
        auto part = DecodeUvarint(BytesView(enc).first(n));
        ASSERT_FALSE(part);
        EXPECT_TRUE(is(part.error(), ErrorKind::kEof));
      }
    }
  }
}

}  // namespace
}  // namespace qov::libp2p::multiformats
