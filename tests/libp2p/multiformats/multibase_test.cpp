/*
 * Checks base58 and multibase coding against fixed vectors, by round trips and with malformed
 * text. Base58 is tested bare first, then as one of the multibase encodings, where the first
 * character of the text names the base and the rest is the data. Decoding covers many more bases
 * than the three the encoders write. The refusals compare whole messages, so the wording of these
 * errors is part of what the tests hold fixed.
 */
#include "pkg/libp2p/multiformats/multibase.h"

#include <gtest/gtest.h>

namespace qov::libp2p::multiformats {
namespace {

// A mistyped vector fails here with its own text, separate from any failure of the code under
// test.
Bytes hex(std::string_view h) {
  Bytes out;
  EXPECT_TRUE(HexDecode(h, &out)) << h;
  return out;
}

struct Base58Case {
  const char* hex;
  const char* text;
};

// Known pairs from Bitcoin's base58 vectors.
TEST(Base58, EncodesAndDecodesKnownVectors) {
  // Base58 treats the bytes as one large number, which would lose zeros at the front, so each
  // leading zero byte is written as a '1'. Ten zero bytes give ten ones, and 0000287fb4cd gives 11
  // followed by the digits of the rest.
  const Base58Case cases[] = {
      {"", ""},
      {"61", "2g"},
      {"626262", "a3gV"},
      {"636363", "aPEr"},
      {"73696d706c792061206c6f6e6720737472696e67", "2cFupjhnEsSn59qHXstmK2ffpLv2"},
      {"00eb15231dfceb60925886b67d065299925915aeb172c06647", "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
      {"516b6fcd0f", "ABnLTmg"},
      {"bf4f89001e670274dd", "3SEo3LWLoPntC"},
      {"572e4794", "3EFU7m"},
      {"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
      {"10c8511e", "Rt5zm"},
      {"00000000000000000000", "1111111111"},
      {"0000287fb4cd", "11233QC4"},
      {"48656c6c6f20576f726c6421", "2NEpo7TZRRrLZSi2U"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Bytes bytes = hex(c.hex);
    EXPECT_EQ(Base58Encode(bytes), c.text);
    // Empty bytes encode to empty text, but Base58Decode refuses empty text, so this row works in
    // one direction only.
    if (bytes.empty()) continue;
    auto got = Base58Decode(c.text);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got.value(), bytes);
    // Multibase adds nothing but the prefix 'z' to the bare encoding.
    EXPECT_EQ(MultibaseEncodeBase58(bytes), std::string("z") + c.text);
  }
}

TEST(Base58, RoundTripsBytePatterns) {
  for (size_t len = 0; len < 70; len++) {
    for (int lead_zeros : {0, 1, 3}) {
      // The zeros are capped at len, so a length of 1 with three zeros asked for gives one zero
      // byte and not three.
      Bytes b(std::min<size_t>(len, lead_zeros), 0);
      // The bytes vary with both position and length and wrap at 256: for len 10, index 3 holds 3
      // * 37 + 10 = 121.
      for (size_t i = b.size(); i < len; i++) b.push_back(static_cast<uint8_t>(i * 37 + len));
      std::string text = Base58Encode(b);
      if (b.empty()) {
        EXPECT_EQ(text, "");
        continue;
      }
      auto got = Base58Decode(text);
      ASSERT_TRUE(got) << text;
      EXPECT_EQ(got.value(), b);
    }
  }
}

TEST(Base58, RefusesBadText) {
  for (std::string_view text : {"", "0", "O", "I", "l", "abc+", "2g ", "\xff"}) {
    EXPECT_FALSE(Base58Decode(text)) << text;
  }
  // Each of these characters is valid, so the refusal is of the length. Base58 decoding usually
  // takes time that grows with the square of the length, which makes a bound worthwhile.
  EXPECT_FALSE(Base58Decode(std::string(5000, '2')));
}

// The base is a label for the trace. The decoder goes by the first character of the text alone.
struct MultibaseCase {
  const char* base;
  std::string text;
};

// The same bytes in every base, from the multibase project's test tables.
TEST(MultibaseDecode, DecodesEveryStandardBase) {
  struct Table {
    std::string decoded;
    std::vector<MultibaseCase> cases;
  };
  // Strings with zero bytes are given a length, or they would end at the first zero. The
  // number-like bases 10, 36 and 58 write a leading zero byte as their zero digit, while bases
  // such as 16 or 32 map groups of bits and need no special case. Those may leave bits over: the
  // 27 digits in the first base8 row carry 81 bits for 10 bytes, and the spare bit must be zero.
  const Table tables[] = {
      {"yes mani !",
       {{"base2",
         "00111100101100101011100110010000001101101011000010110111001101001001000000010"
         "0001"},
        {"base8", "7362625631006654133464440102"},
        {"base10", "9573277761329450583662625"},
        {"base16", "f796573206d616e692021"},
        {"base16upper", "F796573206D616E692021"},
        {"base32", "bpfsxgidnmfxgsibb"},
        {"base32upper", "BPFSXGIDNMFXGSIBB"},
        {"base32hex", "vf5in683dc5n6i811"},
        {"base32hexupper", "VF5IN683DC5N6I811"},
        {"base32pad", "cpfsxgidnmfxgsibb"},
        {"base32padupper", "CPFSXGIDNMFXGSIBB"},
        {"base32hexpad", "tf5in683dc5n6i811"},
        {"base32hexpadupper", "TF5IN683DC5N6I811"},
        {"base32z", "hxf1zgedpcfzg1ebb"},
        {"base36", "k2lcpzo5yikidynfl"},
        {"base36upper", "K2LCPZO5YIKIDYNFL"},
        {"base58flickr", "Z7Pznk19XTTzBtx"},
        {"base58btc", "z7paNL19xttacUY"},
        {"base64", "meWVzIG1hbmkgIQ"},
        {"base64pad", "MeWVzIG1hbmkgIQ=="},
        {"base64url", "ueWVzIG1hbmkgIQ"},
        {"base64urlpad", "UeWVzIG1hbmkgIQ=="},
        {"identity", std::string("\0yes mani !", 11)}}},
      {std::string("\0yes mani !", 11),
       {{"base2",
         "00000000001111001011001010111001100100000011011010110000101101110011010010010"
         "000000100001"},
        {"base8", "7000745453462015530267151100204"},
        {"base10", "90573277761329450583662625"},
        {"base16", "f00796573206d616e692021"},
        {"base32", "bab4wk4zanvqw42jaee"},
        {"base32pad", "cab4wk4zanvqw42jaee======"},
        {"base32hexpadupper", "T01SMASP0DLGMSQ9044======"},
        {"base32z", "hybhskh3ypiosh4jyrr"},
        {"base36", "k02lcpzo5yikidynfl"},
        {"base58flickr", "Z17Pznk19XTTzBtx"},
        {"base58btc", "z17paNL19xttacUY"},
        {"base64", "mAHllcyBtYW5pICE"},
        {"base64pad", "MAHllcyBtYW5pICE="},
        {"base64urlpad", "UAHllcyBtYW5pICE="}}},
      {std::string("\0\0yes mani !", 12),
       {{"base8", "700000171312714403326055632220041"},
        {"base10", "900573277761329450583662625"},
        {"base32hex", "v0007ipbj41mm2rj940gg"},
        {"base32padupper", "CAAAHSZLTEBWWC3TJEAQQ===="},
        {"base36upper", "K002LCPZO5YIKIDYNFL"},
        {"base58btc", "z117paNL19xttacUY"},
        {"base64pad", "MAAB5ZXMgbWFuaSAh"}}},
      // Case-insensitive bases accept mixed case.
      {"hello world",
       {{"base16", "f68656c6c6f20776F726C64"},
        {"base32", "bnbswy3dpeB3W64TMMQ"},
        {"base32padupper", "Cnbswy3dpeB3W64TMMQ======"},
        {"base32hexpad", "td1imor3f41RMUSJCCG======"},
        {"base36", "kfUvrsIvVnfRbjWaJo"},
        {"base36upper", "KfUVrSIVVnFRbJWAJo"}}},
  };
  for (const auto& table : tables) {
    for (const auto& c : table.cases) {
      SCOPED_TRACE(std::string(c.base) + " " + c.text);
      auto got = MultibaseDecode(c.text);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(ToString(got.value()), table.decoded);
    }
  }
}

TEST(MultibaseDecode, RefusesMalformedText) {
  // The hexadecimal number in a message is the offending character. The rest fail on leftover
  // bits: "f123" has 12 bits, a byte and a half, and "bab" has 10, a byte and two spare bits that
  // read 01 instead of 00. Padding belongs only to the bases that name it, so "=" is an invalid
  // character under 'b' and 'm'. The alphabets of 'm' and 'u' differ in two characters and neither
  // accepts the other's.
  const std::pair<std::string, std::string> cases[] = {
      {"", "empty multibase string"},
      {"?abc", "unsupported multibase encoding: ?"},
      {"zabc0", "multibase 'z': invalid character 0x30"},
      {"f123", "multibase 'f': unexpected end of data"},  // odd number of hex digits
      {"fzz", "multibase 'f': invalid character 0x7a"},
      {"b1", "multibase 'b': invalid character 0x31"},
      {"ba", "multibase 'b': unexpected end of data"},                  // 5 bits: not a byte
      {"bab", "multibase 'b': unexpected end of data"},                 // nonzero leftover bits
      {"bpfsxgidnmfxgsibb=", "multibase 'b': invalid character 0x3d"},  // no padding here
      {"meWVzIG1hbmkgIQ==", "multibase 'm': invalid character 0x3d"},
      {"u+/", "multibase 'u': invalid character 0x2b"},
      {"m-_", "multibase 'm': invalid character 0x2d"},
      {"02", "multibase '0': invalid character 0x32"},
      {"0101", "multibase '0': unexpected end of data"},
      {"78", "multibase '7': invalid character 0x38"},
      {"9a", "multibase '9': invalid character 0x61"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto got = MultibaseDecode(text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), message);
  }
}

TEST(MultibaseEncode, Base32AndBase64UrlRoundTrip) {
  // The length of 14 takes in the zero that ends the literal, so the data has a zero byte at both
  // ends and 0xff just before the last.
  Bytes data = ToBytes(std::string("\0\x01yes mani !\xff", 14));
  // Going through each length from 0 to 14 meets all the ways a final group can be cut short, in
  // base32 with its groups of 5 bytes and base64 with its groups of 3. At length 0 the text is
  // just the prefix, which must decode to no bytes, whereas a wholly empty text is refused.
  for (size_t len = 0; len <= data.size(); len++) {
    BytesView part = BytesView(data).first(len);
    for (const std::string& text : {MultibaseEncodeBase32(part), MultibaseEncodeBase64Url(part),
                                    MultibaseEncodeBase58(part)}) {
      auto got = MultibaseDecode(text);
      ASSERT_TRUE(got) << text;
      EXPECT_EQ(got.value(), Bytes(part.begin(), part.end())) << text;
    }
  }
  // A round trip would also pass if encoder and decoder shared a mistake, so fixed texts pin the
  // alphabet and the prefix. They are the unpadded forms from the table above.
  EXPECT_EQ(MultibaseEncodeBase32(ToBytes("yes mani !")), "bpfsxgidnmfxgsibb");
  EXPECT_EQ(MultibaseEncodeBase64Url(ToBytes("yes mani !")), "ueWVzIG1hbmkgIQ");
}

}  // namespace
}  // namespace qov::libp2p::multiformats
