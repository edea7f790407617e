/*
 * Converts yamux headers between the Header struct and their 12 wire bytes, and renders them as
 * text. Encoding writes the fields as given, while decoding checks version and type before it
 * fills a Header. The small put and get helpers fix the byte order by shifting, so the host's own
 * order doesn't matter.
 */
#include "pkg/libp2p/muxer/yamux/frame.h"

#include <fmt/format.h>

namespace qov::libp2p::yamux {

namespace {

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t get32(const uint8_t* p) {
  // Each byte is widened to uint32_t first; shifted as a promoted int, a top byte of 0x80 or more
  // would reach the sign bit.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

const char* typeName(FrameType t) {
  switch (t) {
    case FrameType::kData:
      return "Data";
    case FrameType::kWindowUpdate:
      return "WindowUpdate";
    case FrameType::kPing:
      return "Ping";
    case FrameType::kGoAway:
      return "GoAway";
  }
  // Reached only by a Header built with some other type value, since DecodeHeader rejects those.
  return "?";
}

}  // namespace

void EncodeHeader(const Header& h, std::span<uint8_t, kHeaderSize> out) {
  out[0] = h.version;
  out[1] = static_cast<uint8_t>(h.type);
  put16(&out[2], h.flags);
  put32(&out[4], h.stream_id);
  put32(&out[8], h.length);
}

HeaderBytes EncodeHeader(const Header& h) {
  HeaderBytes b;
  EncodeHeader(h, b);
  return b;
}

Result<Header> DecodeHeader(std::span<const uint8_t, kHeaderSize> in) {
  if (in[0] != kVersion) {
    return Error(fmt::format("unsupported version {}", in[0]), ErrorKind::kProtocol);
  }
  // Types are contiguous from 0, so one comparison with the highest covers them; a new type above
  // kGoAway must move this bound.
  if (in[1] > static_cast<uint8_t>(FrameType::kGoAway)) {
    return Error(fmt::format("unknown frame type {}", in[1]), ErrorKind::kProtocol);
  }
  Header h;
  h.version = in[0];
  h.type = static_cast<FrameType>(in[1]);
  h.flags = get16(&in[2]);
  h.stream_id = get32(&in[4]);
  h.length = get32(&in[8]);
  return h;
}

std::string Describe(const Header& h) {
  std::string flags;
  static constexpr std::pair<uint16_t, const char*> kNames[] = {
      {kFlagSyn, "SYN"}, {kFlagAck, "ACK"}, {kFlagFin, "FIN"}, {kFlagRst, "RST"}};
  for (auto [bit, name] : kNames) {
    if (h.flags & bit) {
      if (!flags.empty()) flags += '|';
      flags += name;
    }
  }
  // Leftover bits are shown in hex, so flags 0x11 print as "SYN|0x10".
  uint16_t unknown = h.flags & ~(kFlagSyn | kFlagAck | kFlagFin | kFlagRst);
  if (unknown) {
    if (!flags.empty()) flags += '|';
    flags += fmt::format("{:#x}", unknown);
  }
  return fmt::format("{}[{}] id={} len={}", typeName(h.type), flags, h.stream_id, h.length);
}

}  // namespace qov::libp2p::yamux
