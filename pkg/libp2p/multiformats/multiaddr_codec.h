// The multiaddr protocol table and the text <-> binary conversion of each protocol's value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/util/bytes.h"
#include "pkg/util/error.h"

namespace qov::libp2p::multiaddr_codec {

// A multiaddr of more bytes or characters than this is refused. Text can be ten times longer
// than the bytes ("/p2p-websocket-star" is 2 bytes), so any accepted binary address has a text
// form within the text bound.
inline constexpr size_t kMaxMultiaddrBytes = 1024;
inline constexpr size_t kMaxMultiaddrTextLen = 16384;

enum class ValueKind {
  kNone,       // no value: /quic-v1, /ws, ...
  kIp4,        // 4 bytes
  kIp6,        // 16 bytes
  kPort,       // 2 bytes, big endian
  kByte,       // 1 byte, decimal (ipcidr)
  kName,       // length-prefixed text without '/' (dns*, sni, ip6zone)
  kPeerId,     // length-prefixed multihash, base58 text
  kMultihash,  // length-prefixed multihash, multibase text (certhash)
  kPath,       // length-prefixed path, the rest of the text address (unix)
};

struct Protocol {
  uint64_t code;
  std::string_view name;
  ValueKind kind;
  size_t max_len;  // bound on a length-prefixed value
};

// Null when unknown. "ipfs" names the p2p protocol too.
const Protocol* ProtocolByName(std::string_view name);
const Protocol* ProtocolByCode(uint64_t code);

// The fixed value size in bytes, or 0 for length-prefixed and valueless protocols.
size_t FixedSize(ValueKind kind);
bool LengthPrefixed(ValueKind kind);

Result<Bytes> ValueFromText(const Protocol& p, std::string_view text);
// Checks a binary value (of the right size already) for the protocol.
Result<void> ValidateValue(const Protocol& p, BytesView value);
// The text of a value that passed ValidateValue.
std::string ValueToText(const Protocol& p, BytesView value);

}  // namespace qov::libp2p::multiaddr_codec
