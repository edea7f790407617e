/*
 * Converts bytes to text and back in two ways. The base-x pair treats the input as one big number
 * and converts its radix, carrying leading zeros separately because a number cannot show them. The
 * RFC 4648 pair streams bits through a small buffer and handles a few bits per character. Both
 * decoders look characters up in a reverse table built for each call and refuse those outside the
 * alphabet.
 */
#include "pkg/libp2p/multiformats/base_codec.h"

#include <array>

#include <fmt/format.h>

namespace qov::libp2p::multiformats {
namespace {

// Reverse lookup: character -> digit, -1 when not in the alphabet.
std::array<int, 256> reverseTable(std::string_view alphabet) {
  std::array<int, 256> table;
  table.fill(-1);
  for (size_t i = 0; i < alphabet.size(); i++) {
    table[static_cast<uint8_t>(alphabet[i])] = static_cast<int>(i);
  }
  return table;
}

Error badChar(char c) {
  return Error(fmt::format("invalid character 0x{:02x}", static_cast<uint8_t>(c)),
               ErrorKind::kInvalidArgument);
}

}  // namespace

std::string BaseXEncode(BytesView in, std::string_view alphabet) {
  const uint32_t radix = static_cast<uint32_t>(alphabet.size());
  size_t zeros = 0;
  while (zeros < in.size() && in[zeros] == 0) zeros++;
  // Digits in the target radix, least significant first.
  std::vector<uint8_t> digits;
  // 138/100 is just above log(256)/log(58), about 1.366, the base58 digits needed per byte.
  // Smaller alphabets need more digits, and the vector then grows as usual.
  digits.reserve((in.size() - zeros) * 138 / 100 + 1);
  // Each step multiplies the number so far by 256 and adds the next byte. For 01 00 in base58 the
  // digits go from [1] to [24, 4], since 256 = 4 * 58 + 24, and reversing them gives "5R".
  for (size_t i = zeros; i < in.size(); i++) {
    uint32_t carry = in[i];
    for (uint8_t& d : digits) {
      carry += static_cast<uint32_t>(d) << 8;
      d = static_cast<uint8_t>(carry % radix);
      carry /= radix;
    }
    while (carry > 0) {
      digits.push_back(static_cast<uint8_t>(carry % radix));
      carry /= radix;
    }
  }
  std::string out(zeros, alphabet[0]);
  out.reserve(zeros + digits.size());
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(alphabet[*it]);
  return out;
}

Result<Bytes> BaseXDecode(std::string_view text, std::string_view alphabet) {
  if (text.size() > kMaxBaseXTextLen) {
    return Error(
        fmt::format("text of {} characters exceeds the limit of {}", text.size(), kMaxBaseXTextLen),
        ErrorKind::kLimit);
  }
  const auto table = reverseTable(alphabet);
  const uint32_t radix = static_cast<uint32_t>(alphabet.size());
  size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == alphabet[0]) zeros++;
  // Bytes, least significant first.
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size());
  // The mirror of encoding: multiply by the radix, add the digit. "5R" gives 4, then 4 * 58 + 24 =
  // 256, held as bytes [0, 1] and reversed to 01 00.
  for (size_t i = zeros; i < text.size(); i++) {
    int digit = table[static_cast<uint8_t>(text[i])];
    if (digit < 0) return badChar(text[i]);
    uint32_t carry = static_cast<uint32_t>(digit);
    for (uint8_t& b : bytes) {
      carry += static_cast<uint32_t>(b) * radix;
      b = static_cast<uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry > 0) {
      bytes.push_back(static_cast<uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  Bytes out(zeros, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

std::string Rfc4648Encode(BytesView in, std::string_view alphabet, int bits, bool pad) {
  const uint32_t mask = (1u << bits) - 1;
  std::string out;
  out.reserve((in.size() * 8 + bits - 1) / bits + 4);
  uint32_t buffer = 0;
  int held = 0;
  for (uint8_t b : in) {
    buffer = (buffer << 8) | b;
    held += 8;
    while (held >= bits) {
      held -= bits;
      out.push_back(alphabet[(buffer >> held) & mask]);
    }
    buffer &= (1u << held) - 1;
  }
  // The last bits are shifted up so that zeros fill the low end. In base32, ff gives 31 and leaves
  // three one bits, which become 28: "74", or "74======" with padding.
  if (held > 0) out.push_back(alphabet[(buffer << (bits - held)) & mask]);
  if (pad) {
    // Groups of lcm(8, bits) bits: 8 characters for base32, 4 for base64.
    size_t group = bits == 5 ? 8 : bits == 6 ? 4 : 1;
    while (out.size() % group != 0) out.push_back('=');
  }
  return out;
}

Result<Bytes> Rfc4648Decode(std::string_view text, std::string_view alphabet, int bits, bool pad) {
  if (pad) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  }
  const auto table = reverseTable(alphabet);
  Bytes out;
  out.reserve(text.size() * bits / 8);
  uint32_t buffer = 0;
  int held = 0;
  for (char c : text) {
    int digit = table[static_cast<uint8_t>(c)];
    if (digit < 0) return badChar(c);
    buffer = (buffer << bits) | static_cast<uint32_t>(digit);
    held += bits;
    // One test is enough: at most 7 bits are left over and a character adds at most 6, so no
    // character completes two bytes.
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<uint8_t>(buffer >> held));
    }
    // Drops the bits already written, so that after the loop buffer holds just the leftovers and
    // can be compared with zero.
    buffer &= (1u << held) - 1;
  }
  // A lone base32 character leaves 5 bits held, which is a character that adds nothing to a byte.
  // "75" yields ff but leaves the bits 01, so it is refused too; otherwise several texts would
  // decode to the same bytes.
  if (held >= bits || buffer != 0) {
    return Error("unexpected end of data", ErrorKind::kInvalidArgument);
  }
  return out;
}

}  // namespace qov::libp2p::multiformats
