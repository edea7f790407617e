// yamux frame header codec: the fixed 12-byte header that starts every frame
// (hashicorp/yamux spec.md, libp2p/specs yamux/README.md). All fields are big-endian.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "pkg/util/error.h"

namespace qov::libp2p::yamux {

inline constexpr size_t kHeaderSize = 12;
inline constexpr uint8_t kVersion = 0;

enum class FrameType : uint8_t {
  kData = 0,          // length = payload bytes that follow the header
  kWindowUpdate = 1,  // length = receive window increment
  kPing = 2,          // length = opaque value echoed in the answer
  kGoAway = 3,        // length = GoAwayCode
};

// Flag bits. Bits outside these four are decoded as is and ignored by the session.
inline constexpr uint16_t kFlagSyn = 0x1;
inline constexpr uint16_t kFlagAck = 0x2;
inline constexpr uint16_t kFlagFin = 0x4;
inline constexpr uint16_t kFlagRst = 0x8;

enum class GoAwayCode : uint32_t {
  kNormal = 0,
  kProtocolError = 1,
  kInternalError = 2,
};

struct Header {
  uint8_t version = kVersion;
  FrameType type = FrameType::kData;
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  uint32_t length = 0;

  bool operator==(const Header&) const = default;
};

using HeaderBytes = std::array<uint8_t, kHeaderSize>;

void EncodeHeader(const Header& h, std::span<uint8_t, kHeaderSize> out);
HeaderBytes EncodeHeader(const Header& h);

// Fails with kProtocol on a version other than 0 or an unknown frame type; every other bit
// pattern is a well-formed header (the session judges stream ids, flags and lengths).
Result<Header> DecodeHeader(std::span<const uint8_t, kHeaderSize> in);

// "Data[SYN|FIN] id=3 len=5", for log lines and test failure messages.
std::string Describe(const Header& h);

}  // namespace qov::libp2p::yamux
