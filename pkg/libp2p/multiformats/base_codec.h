// Text codecs behind multibase: "base-x" big-number alphabets (base10, base36, base58) and the
// RFC 4648 bit-group alphabets (base2, base8, base16, base32, base64).
#pragma once

#include <string>
#include <string_view>

#include "pkg/util/bytes.h"
#include "pkg/util/error.h"

namespace qov::libp2p::multiformats {

// Base-x decoding is quadratic in the text length, so longer texts are refused.
inline constexpr size_t kMaxBaseXTextLen = 4096;

// alphabet has radix characters; leading zero bytes map to leading alphabet[0] characters.
std::string BaseXEncode(BytesView in, std::string_view alphabet);
Result<Bytes> BaseXDecode(std::string_view text, std::string_view alphabet);

// bits per character: 1, 3, 4, 5 or 6. With pad, '=' fills the last group to a whole number of
// bytes and characters (only for 5 and 6 bits).
std::string Rfc4648Encode(BytesView in, std::string_view alphabet, int bits, bool pad);
// Trailing '=' are accepted only when pad is set; leftover bits must be zero and fewer than a
// character's worth.
Result<Bytes> Rfc4648Decode(std::string_view text, std::string_view alphabet, int bits, bool pad);

inline constexpr std::string_view kBase58BtcAlphabet =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
inline constexpr std::string_view kBase32LowerAlphabet = "abcdefghijklmnopqrstuvwxyz234567";
inline constexpr std::string_view kBase64UrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace qov::libp2p::multiformats
