// Multihash: <varint code><varint length><digest>.
#pragma once

#include <cstdint>

#include "pkg/util/bytes.h"
#include "pkg/util/error.h"

namespace qov::libp2p::multiformats {

inline constexpr uint64_t kIdentityHash = 0x00;
inline constexpr uint64_t kSha256 = 0x12;

struct Multihash {
  uint64_t code = 0;
  Bytes digest;
};

Bytes EncodeMultihash(uint64_t code, BytesView digest);
// The length must match the bytes that remain exactly.
Result<Multihash> DecodeMultihash(BytesView in);
// Sha-256 multihash of data.
Bytes Sha256Multihash(BytesView data);

}  // namespace qov::libp2p::multiformats
