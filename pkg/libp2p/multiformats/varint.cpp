/*
 * Writes and reads integers in groups of 7 bits, lowest group first, with the top bit of a byte
 * saying that another follows.
 */
#include "pkg/libp2p/multiformats/varint.h"

namespace qov::libp2p::multiformats {

// 300 becomes 0xac 0x02: the low 7 bits 0x2c with the top bit set, then 300 >> 7 = 2. Values from
// 2^63 up take ten bytes, which DecodeUvarint refuses.
void AppendUvarint(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

Bytes EncodeUvarint(uint64_t v) {
  Bytes out;
  out.reserve(UvarintSize(v));
  AppendUvarint(out, v);
  return out;
}

size_t UvarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    n++;
  }
  return n;
}

Result<DecodedUvarint> DecodeUvarint(BytesView in) {
  uint64_t value = 0;
  for (size_t i = 0; i < in.size(); i++) {
    uint8_t b = in[i];
    if (i == kMaxVarintLen - 1 && b >= 0x80) {
      // A ninth byte carries the last 7 of 63 bits and may not continue.
      return Error("varints larger than uint63 not supported", ErrorKind::kProtocol);
    }
    value |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if (b < 0x80) {
      // A final zero group adds nothing: 0x80 0x00 would be a second form of 0. The single byte
      // 0x00 is fine.
      if (b == 0 && i > 0) {
        return Error("varint not minimally encoded", ErrorKind::kProtocol);
      }
      return DecodedUvarint{value, i + 1};
    }
  }
  return Error("unexpected end of varint", ErrorKind::kEof);
}

}  // namespace qov::libp2p::multiformats
