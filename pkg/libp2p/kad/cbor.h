// The little CBOR (RFC 8949) an IPNS record's data needs: a map with text keys whose values are
// integers, byte strings or text. Decoding is bounded (entries, nesting of skipped values,
// lengths checked against the input before anything is copied); values of other kinds are
// skipped. Encoding writes the keys in DAG-CBOR order (shorter first, then bytewise).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "pkg/util/bytes.h"
#include "pkg/util/error.h"

namespace qov::libp2p::kad::cbor {

struct Value {
  enum Kind { kUint, kNegative, kBytes, kText, kOther } kind = kOther;
  uint64_t number = 0;  // kUint: the value; kNegative: -1 - value
  Bytes bytes;          // kBytes and kText
};

inline constexpr size_t kMaxEntries = 64;
inline constexpr int kMaxDepth = 16;

// The input must be exactly one definite-length map with distinct text keys. Errors
// (kProtocol): "cbor: ..." naming the problem.
Result<std::map<std::string, Value>> DecodeMap(BytesView in);

class MapWriter {
 public:
  void Uint(std::string key, uint64_t v);
  void ByteString(std::string key, BytesView v);
  Bytes Finish() const;

 private:
  std::vector<std::pair<std::string, Bytes>> entries_;  // key, encoded value
};

}  // namespace qov::libp2p::kad::cbor
