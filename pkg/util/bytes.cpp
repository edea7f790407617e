/*
 * Converts bytes to hex and base64 text and back. The decoders build their result in a local
 * buffer and move it to the caller only after the whole input has passed, so a failed call leaves
 * *out as it was.
 */
#include "pkg/util/bytes.h"

#include <array>

namespace qov {

std::string HexEncode(BytesView b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (uint8_t c : b) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Upper and lower case both decode, though HexEncode writes lower case; -1 marks any other
// character.
static int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool HexDecode(std::string_view hex, Bytes* out) {
  if (hex.size() % 2 != 0) return false;
  Bytes r;
  r.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexValue(hex[i]), lo = HexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    r.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  *out = std::move(r);
  return true;
}

static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64Encode(BytesView b) {
  std::string out;
  // Rounds up to whole groups of four characters: 4 bytes need (4 + 2) / 3 * 4 = 8.
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    uint32_t v = b[i] << 16 | b[i + 1] << 8 | b[i + 2];
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (size_t rest = b.size() - i; rest > 0) {
    // A single leftover byte 0x4D gives v = 0x4D0000, whose top two 6-bit values are 19 and 16, so
    // the text is "TQ==".
    uint32_t v = b[i] << 16 | (rest == 2 ? b[i + 1] << 8 : 0);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += rest == 2 ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool Base64Decode(std::string_view text, Bytes* out) {
  static const std::array<int8_t, 256> table = [] {
    std::array<int8_t, 256> t{};
    // 0 is the value of 'A', so characters outside the alphabet need a different mark.
    t.fill(-1);
    for (int i = 0; i < 64; i++) t[static_cast<uint8_t>(kB64[i])] = static_cast<int8_t>(i);
    return t;
  }();
  if (text.size() % 4 != 0) return false;
  Bytes r;
  r.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; j++) {
      char c = text[i + j];
      if (c == '=') {
        // Padding only in the last group, only in its last two places.
        if (i + 4 != text.size() || j < 2) return false;
        v[j] = 0;
        pad++;
      } else {
        // Once a '=' is seen, the rest of the group must be '=' too: "TQ=A" is refused.
        if (pad > 0) return false;
        v[j] = table[static_cast<uint8_t>(c)];
        if (v[j] < 0) return false;
      }
    }
    uint32_t n = v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3];
    r.push_back(static_cast<uint8_t>(n >> 16));
    // Each '=' stands for one byte less: "TQ==" has pad 2 and yields only 0x4D.
    if (pad < 2) r.push_back(static_cast<uint8_t>(n >> 8));
    if (pad < 1) r.push_back(static_cast<uint8_t>(n));
  }
  *out = std::move(r);
  return true;
}

}  // namespace qov
