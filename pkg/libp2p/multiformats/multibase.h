// Multibase: text with a one-character prefix naming its base.
#pragma once

#include <string>
#include <string_view>

#include "pkg/util/bytes.h"
#include "pkg/util/error.h"

namespace qov::libp2p::multiformats {

// Plain base58btc (Bitcoin alphabet), no prefix. Decoding refuses empty text and text longer
// than 4096 characters.
std::string Base58Encode(BytesView in);
Result<Bytes> Base58Decode(std::string_view text);

// "z" + base58btc.
std::string MultibaseEncodeBase58(BytesView in);
// "b" + lower-case base32 without padding (CIDs).
std::string MultibaseEncodeBase32(BytesView in);
// "u" + base64url without padding (certhash in multiaddrs).
std::string MultibaseEncodeBase64Url(BytesView in);

// Decodes every standard base: identity (0x00), base2 '0', base8 '7', base10 '9',
// base16 'f'/'F', base32 'b'/'B'/'c'/'C'/'v'/'V'/'t'/'T'/'h', base32z 'h', base36 'k'/'K',
// base58btc 'z', base58flickr 'Z', base64 'm', base64pad 'M', base64url 'u', base64urlpad 'U'.
// Errors: "empty multibase string", "unsupported multibase encoding: %c", and the base's own.
Result<Bytes> MultibaseDecode(std::string_view text);

}  // namespace qov::libp2p::multiformats
