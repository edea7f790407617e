// Byte buffers shared by every layer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qov {

using Bytes = std::vector<uint8_t>;
using BytesView = std::span<const uint8_t>;

inline BytesView AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string ToString(BytesView b) { return std::string(b.begin(), b.end()); }

std::string HexEncode(BytesView b);
// Returns false on odd length or a non-hex character.
bool HexDecode(std::string_view hex, Bytes* out);

// Standard base64 with padding.
std::string Base64Encode(BytesView b);
bool Base64Decode(std::string_view text, Bytes* out);

}  // namespace qov
