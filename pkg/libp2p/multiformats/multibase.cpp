/*
 * Decodes prefixed text of each supported base and encodes bytes in three of them. The encoders
 * put a fixed prefix before what BaseXEncode or Rfc4648Encode returns. MultibaseDecode checks the
 * first character and hands the rest to decodeBody, which picks the alphabet and the decoder.
 * Nothing is kept between calls.
 */
#include "pkg/libp2p/multiformats/multibase.h"

#include <cctype>

#include <fmt/format.h>

#include "pkg/libp2p/multiformats/base_codec.h"

namespace qov::libp2p::multiformats {
namespace {

constexpr std::string_view kBase58FlickrAlphabet =
    "123456789abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ";
constexpr std::string_view kBase32HexLowerAlphabet = "0123456789abcdefghijklmnopqrstuv";
constexpr std::string_view kBase32ZAlphabet = "ybndrfg8ejkmcpqxot1uwisza345h769";
constexpr std::string_view kBase36LowerAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Base16, base32 and base36 are case-insensitive: the prefix only says how the text was
// written, so both cases decode with the lower-case alphabet.
Result<Bytes> decodeBody(char prefix, std::string_view body) {
  // Declared outside the if because body is pointed at it below and must stay valid until the
  // decoder has run.
  std::string lower;
  // Prefixes of case-sensitive bases such as 'z' and 'm' are absent: lowering "A" to "a" there
  // would change the decoded value.
  if (std::string_view("fFbBcCvVtTkK").find(prefix) != std::string_view::npos) {
    lower.assign(body);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    body = lower;
  }
  switch (prefix) {
    case '\0':
      return Bytes(body.begin(), body.end());
    case '0':
      // The third argument is the number of bits per character (32 symbols give 5, 64 give 6); the
      // last one is true for the prefixes whose text carries padding.
      return Rfc4648Decode(body, "01", 1, false);
    case '7':
      return Rfc4648Decode(body, "01234567", 3, false);
    case '9':
      // Ten symbols are not a power of two, so a digit stands for no whole number of bits; base36
      // and base58 go through BaseXDecode for the same reason.
      return BaseXDecode(body, "0123456789");
    case 'f':
    case 'F':
      return Rfc4648Decode(body, "0123456789abcdef", 4, false);
    case 'b':
    case 'B':
      return Rfc4648Decode(body, kBase32LowerAlphabet, 5, false);
    case 'c':
    case 'C':
      return Rfc4648Decode(body, kBase32LowerAlphabet, 5, true);
    case 'v':
    case 'V':
      return Rfc4648Decode(body, kBase32HexLowerAlphabet, 5, false);
    case 't':
    case 'T':
      return Rfc4648Decode(body, kBase32HexLowerAlphabet, 5, true);
    case 'h':
      return Rfc4648Decode(body, kBase32ZAlphabet, 5, false);
    case 'k':
    case 'K':
      return BaseXDecode(body, kBase36LowerAlphabet);
    case 'z':
      return BaseXDecode(body, kBase58BtcAlphabet);
    case 'Z':
      return BaseXDecode(body, kBase58FlickrAlphabet);
    case 'm':
      return Rfc4648Decode(body, kBase64Alphabet, 6, false);
    case 'M':
      return Rfc4648Decode(body, kBase64Alphabet, 6, true);
    case 'u':
      return Rfc4648Decode(body, kBase64UrlAlphabet, 6, false);
    case 'U':
      return Rfc4648Decode(body, kBase64UrlAlphabet, 6, true);
    default:
      return Error(fmt::format("unsupported multibase encoding: {}", prefix),
                   ErrorKind::kInvalidArgument);
  }
}

}  // namespace

std::string Base58Encode(BytesView in) { return BaseXEncode(in, kBase58BtcAlphabet); }

Result<Bytes> Base58Decode(std::string_view text) {
  if (text.empty()) return Error("empty base58 string", ErrorKind::kInvalidArgument);
  auto r = BaseXDecode(text, kBase58BtcAlphabet);
  if (!r) return wrap("base58", std::move(r).error());
  return r;
}

std::string MultibaseEncodeBase58(BytesView in) { return "z" + Base58Encode(in); }

std::string MultibaseEncodeBase32(BytesView in) {
  return "b" + Rfc4648Encode(in, kBase32LowerAlphabet, 5, false);
}

std::string MultibaseEncodeBase64Url(BytesView in) {
  return "u" + Rfc4648Encode(in, kBase64UrlAlphabet, 6, false);
}

Result<Bytes> MultibaseDecode(std::string_view text) {
  if (text.empty()) return Error("empty multibase string", ErrorKind::kInvalidArgument);
  // The NUL has a literal of its own because "\0079" would be read as the octal escape \007 and a
  // 9. The explicit length counts it: without one the view would end at the NUL and be empty.
  constexpr std::string_view kPrefixes(
      "\0"
      "079fFbBcCvVtThkKzZmMuU",
      23);
  // Refused before decodeBody so that the message does not get the "multibase '...'" wrapping that
  // errors from the body get.
  if (kPrefixes.find(text[0]) == std::string_view::npos) {
    return Error(fmt::format("unsupported multibase encoding: {}", text[0]),
                 ErrorKind::kInvalidArgument);
  }
  auto r = decodeBody(text[0], text.substr(1));
  if (!r) return wrap(fmt::format("multibase '{}'", text[0]), std::move(r).error());
  return r;
}

}  // namespace qov::libp2p::multiformats
