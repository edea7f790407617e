// Unsigned varint of the multiformats project: LEB128, minimal encoding, at most 9 bytes
// (63 bits).
#pragma once

#include <cstdint>

#include "pkg/util/bytes.h"
#include "pkg/util/error.h"

namespace qov::libp2p::multiformats {

inline constexpr size_t kMaxVarintLen = 9;

void AppendUvarint(Bytes& out, uint64_t v);
Bytes EncodeUvarint(uint64_t v);
size_t UvarintSize(uint64_t v);

struct DecodedUvarint {
  uint64_t value;
  size_t length;  // bytes consumed
};

// Decodes one varint at the start of in. Errors: "varint not minimally encoded",
// "varints larger than uint63 not supported", "unexpected end of varint" (kEof when in ends
// before the last byte, so a stream reader can wait for more).
Result<DecodedUvarint> DecodeUvarint(BytesView in);

}  // namespace qov::libp2p::multiformats
