/*
 * Holds the table of known multiaddr protocols and converts their values between text and binary.
 * The kind in a table row decides everything about a value: its size or length prefix, how it is
 * parsed, checked and printed. ValueFromText passes names, paths, peer IDs and multihashes through
 * ValidateValue, the check that can also be applied to values read from binary, so both routes
 * share the same rules. Nothing here keeps state between calls.
 */
#include "pkg/libp2p/multiformats/multiaddr_codec.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "pkg/libp2p/multiformats/multibase.h"
#include "pkg/libp2p/multiformats/multihash.h"
#include "pkg/libp2p/multiformats/peer_id.h"

namespace qov::libp2p::multiaddr_codec {
namespace {

// These four limit the binary value and reach the code through max_len in the table; the text
// limit below applies earlier, before decoding.
constexpr size_t kMaxNameLen = 255;
constexpr size_t kMaxPeerIdLen = 64;
constexpr size_t kMaxCerthashLen = 128;
constexpr size_t kMaxPathLen = 512;
// Base-x decoding is quadratic, so the text of a peer ID or certhash is bounded before it.
constexpr size_t kMaxEncodedValueText = 256;

// Lookups scan from the top and return pointers into this table, which stay valid for the whole
// run. A row with a length-prefixed kind needs a nonzero max_len, since longer values are refused;
// for the other kinds max_len is not consulted.
constexpr Protocol kProtocols[] = {
    {4, "ip4", ValueKind::kIp4, 0},
    {6, "tcp", ValueKind::kPort, 0},
    {33, "dccp", ValueKind::kPort, 0},
    {41, "ip6", ValueKind::kIp6, 0},
    {42, "ip6zone", ValueKind::kName, kMaxNameLen},
    {43, "ipcidr", ValueKind::kByte, 0},
    {53, "dns", ValueKind::kName, kMaxNameLen},
    {54, "dns4", ValueKind::kName, kMaxNameLen},
    {55, "dns6", ValueKind::kName, kMaxNameLen},
    {56, "dnsaddr", ValueKind::kName, kMaxNameLen},
    {132, "sctp", ValueKind::kPort, 0},
    {273, "udp", ValueKind::kPort, 0},
    {275, "p2p-webrtc-star", ValueKind::kNone, 0},
    {276, "p2p-webrtc-direct", ValueKind::kNone, 0},
    {280, "webrtc-direct", ValueKind::kNone, 0},
    {281, "webrtc", ValueKind::kNone, 0},
    {290, "p2p-circuit", ValueKind::kNone, 0},
    {301, "udt", ValueKind::kNone, 0},
    {302, "utp", ValueKind::kNone, 0},
    {400, "unix", ValueKind::kPath, kMaxPathLen},
    {421, "p2p", ValueKind::kPeerId, kMaxPeerIdLen},
    {443, "https", ValueKind::kNone, 0},
    {448, "tls", ValueKind::kNone, 0},
    {449, "sni", ValueKind::kName, kMaxNameLen},
    {454, "noise", ValueKind::kNone, 0},
    {460, "quic", ValueKind::kNone, 0},
    {461, "quic-v1", ValueKind::kNone, 0},
    {465, "webtransport", ValueKind::kNone, 0},
    {466, "certhash", ValueKind::kMultihash, kMaxCerthashLen},
    {477, "ws", ValueKind::kNone, 0},
    {478, "wss", ValueKind::kNone, 0},
    {479, "p2p-websocket-star", ValueKind::kNone, 0},
    {480, "http", ValueKind::kNone, 0},
};

Error invalid(std::string message) {
  return Error(std::move(message), ErrorKind::kInvalidArgument);
}

// Decimal without sign, spaces or prefix, at most max.
bool parseDecimal(std::string_view text, uint32_t max, uint32_t* out) {
  // Ten digits are enough for any uint32_t, and ten nines still fit the 64-bit v, so the parse
  // cannot overflow before the comparison with max. Leading zeros are accepted: "0080" is 80.
  if (text.empty() || text.size() > 10) return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v > max) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// RFC 5952 text: lower-case hex, the longest run of two or more zero groups (the first on a
// tie) written as "::", and IPv4-mapped addresses as ::ffff:a.b.c.d.
std::string formatIp6(BytesView b) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // Needs all 16 bytes to be present, as nothing here checks the size. Mapped addresses leave
  // early because their last four bytes are printed in decimal.
  if (std::equal(b.begin(), b.begin() + 12, kMappedPrefix)) {
    return fmt::format("::ffff:{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
  }
  uint16_t groups[8];
  for (int i = 0; i < 8; i++) groups[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) j++;
    // The strict comparison keeps the first of two equal runs. In 2001:db8:0:0:1:0:0:1 the runs at
    // groups 2 and 5 both have length 2, so the first is shortened: 2001:db8::1:0:0:1.
    if (j - i > best_len && j - i >= 2) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; i++) {
    if (i == best_start) {
      out += "::";
      // The loop's own increment supplies the last step past the run.
      i += best_len - 1;
      continue;
    }
    // After "::" no further colon is wanted. An address of eight zero groups never gets here and
    // prints as "::".
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

Result<void> checkName(const Protocol& p, BytesView value) {
  if (value.empty()) return invalid(fmt::format("empty {} value", p.name));
  // A slash separates components in text, so a name holding one would read back as something else.
  if (std::find(value.begin(), value.end(), '/') != value.end()) {
    return invalid(fmt::format("{} value contains '/'", p.name));
  }
  return Ok();
}

Result<void> checkPath(BytesView value) {
  if (value.size() < 2 || value.front() != '/') {
    return invalid("unix path must start with '/' and name something");
  }
  // Multiaddr::FromString strips trailing slashes, so a path ending in one could not survive the
  // trip through text.
  if (value.back() == '/') return invalid("unix path must not end in '/'");
  return Ok();
}

}  // namespace

const Protocol* ProtocolByName(std::string_view name) {
  if (name == "ipfs") name = "p2p";
  for (const Protocol& p : kProtocols) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

const Protocol* ProtocolByCode(uint64_t code) {
  for (const Protocol& p : kProtocols) {
    if (p.code == code) return &p;
  }
  return nullptr;
}

// The size in bytes of kinds whose length is implied. The 0 from the default case is the real size
// for kNone, but for length-prefixed kinds it says nothing, and the length has to be read from the
// address.
size_t FixedSize(ValueKind kind) {
  switch (kind) {
    case ValueKind::kIp4:
      return 4;
    case ValueKind::kIp6:
      return 16;
    case ValueKind::kPort:
      return 2;
    case ValueKind::kByte:
      return 1;
    default:
      return 0;
  }
}

bool LengthPrefixed(ValueKind kind) {
  return kind == ValueKind::kName || kind == ValueKind::kPeerId || kind == ValueKind::kMultihash ||
         kind == ValueKind::kPath;
}

Result<Bytes> ValueFromText(const Protocol& p, std::string_view text) {
  Bytes out;
  if ((p.kind == ValueKind::kIp4 || p.kind == ValueKind::kIp6) &&
      text.find('\0') != std::string_view::npos) {
    return invalid(fmt::format("invalid {} address", p.name));
  }
  switch (p.kind) {
    case ValueKind::kNone:
      return out;
    case ValueKind::kIp4: {
      std::string s(text);
      out.resize(4);
      if (inet_pton(AF_INET, s.c_str(), out.data()) != 1) {
        return invalid(fmt::format("invalid ip4 address: {}", text));
      }
      return out;
    }
    case ValueKind::kIp6: {
      std::string s(text);
      out.resize(16);
      if (inet_pton(AF_INET6, s.c_str(), out.data()) != 1) {
        return invalid(fmt::format("invalid ip6 address: {}", text));
      }
      return out;
    }
    case ValueKind::kPort: {
      uint32_t port = 0;
      if (!parseDecimal(text, 65535, &port)) {
        return invalid(fmt::format("invalid {} port: {}", p.name, text));
      }
      // Ports are stored high byte first: 4001 is 0x0fa1 and becomes 0f a1.
      return Bytes{static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
    }
    case ValueKind::kByte: {
      uint32_t v = 0;
      if (!parseDecimal(text, 255, &v)) return invalid(fmt::format("invalid {}: {}", p.name, text));
      return Bytes{static_cast<uint8_t>(v)};
    }
    case ValueKind::kName:
    case ValueKind::kPath:
      // Names and paths are stored as their characters; the checks after the switch still apply to
      // them.
      out.assign(text.begin(), text.end());
      break;
    case ValueKind::kPeerId: {
      if (text.size() > kMaxEncodedValueText) return invalid("peer ID text too long");
      auto id = PeerId::Decode(text);
      if (!id) return std::move(id).error();
      out = id.value().bytes();
      break;
    }
    case ValueKind::kMultihash: {
      if (text.size() > kMaxEncodedValueText)
        return invalid(fmt::format("{} text too long", p.name));
      auto decoded = multiformats::MultibaseDecode(text);
      if (!decoded) return wrap(fmt::format("invalid {}", p.name), std::move(decoded).error());
      out = std::move(decoded).value();
      break;
    }
  }
  // Kinds without a length prefix have returned by now. Their max_len is 0, so reaching this test
  // would refuse every nonempty value.
  if (out.size() > p.max_len) {
    return Error(fmt::format("{} value of {} bytes exceeds {}", p.name, out.size(), p.max_len),
                 ErrorKind::kLimit);
  }
  QOV_TRY(ValidateValue(p, out));
  return out;
}

// Checks content only: the caller has to enforce max_len and the fixed sizes. For addresses, ports
// and single bytes any content of the right size is valid, which is why the default case accepts.
Result<void> ValidateValue(const Protocol& p, BytesView value) {
  switch (p.kind) {
    case ValueKind::kName:
      return checkName(p, value);
    case ValueKind::kPath:
      return checkPath(value);
    case ValueKind::kPeerId: {
      auto id = PeerId::FromBytes(value);
      if (!id) return std::move(id).error();
      return Ok();
    }
    case ValueKind::kMultihash: {
      auto mh = multiformats::DecodeMultihash(value);
      if (!mh) return wrap(fmt::format("invalid {}", p.name), std::move(mh).error());
      return Ok();
    }
    default:
      return Ok();
  }
}

// Expects a value that already fits its protocol. The fixed-size kinds are indexed without a size
// check, so an ip4 value must have 4 bytes, an ip6 value 16 and a port 2.
std::string ValueToText(const Protocol& p, BytesView value) {
  switch (p.kind) {
    case ValueKind::kNone:
      return "";
    case ValueKind::kIp4:
      return fmt::format("{}.{}.{}.{}", value[0], value[1], value[2], value[3]);
    case ValueKind::kIp6:
      return formatIp6(value);
    case ValueKind::kPort:
      // Both bytes are promoted to int before the shift, so the high byte is not lost: 0f a1 gives
      // 15 * 256 + 161 = 4001.
      return std::to_string(value[0] << 8 | value[1]);
    case ValueKind::kByte:
      return std::to_string(value[0]);
    case ValueKind::kName:
    case ValueKind::kPath:
      return ToString(value);
    case ValueKind::kPeerId:
      return multiformats::Base58Encode(value);
    case ValueKind::kMultihash:
      return multiformats::MultibaseEncodeBase64Url(value);
  }
  return "";
}

}  // namespace qov::libp2p::multiaddr_codec
