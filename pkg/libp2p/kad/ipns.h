// IPNS records, as IPFS defines them: the IpnsEntry protobuf whose V2 signature covers
// "ipns-signature:" followed by the DAG-CBOR `data`. Verification follows the record
// verification steps of that document: size bound, V2 signature with the key in the record or
// inlined in the name, legacy V1 fields equal to the signed ones, an EOL validity in the future.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/libp2p/crypto/keys.h"
#include "pkg/util/bytes.h"
#include "pkg/util/error.h"

namespace qov::libp2p::kad {

inline constexpr size_t kMaxIPNSRecordSize = 10 * 1024;
inline constexpr std::string_view kIPNSSignaturePrefix = "ipns-signature:";

// A point in time as RFC 3339 carries it, not bounded to the years a clock type can hold.
struct Timestamp {
  int64_t seconds = 0;  // since the Unix epoch
  uint32_t nanos = 0;
  auto operator<=>(const Timestamp&) const = default;
};

// "2024-05-01T13:45:09.123456789Z" or with a "+02:00" offset; fractions up to 9 digits.
// Errors: "invalid RFC 3339 time".
Result<Timestamp> ParseRFC3339(std::string_view text);
// Always UTC with 9 fraction digits, as go and js write IPNS validity.
std::string FormatRFC3339Nano(Timestamp t);
Timestamp FromSystemTime(std::chrono::system_clock::time_point t);

struct IPNSData {
  Bytes value;
  Bytes validity;
  uint64_t validity_type = 0;
  uint64_t sequence = 0;
  uint64_t ttl = 0;  // nanoseconds
  Timestamp eol;
};

// Verifies a record stored under the IPNS name `name` (the binary peer ID multihash) at time
// `now`. Errors (kInvalidArgument): "ipns record too large", "ipns record malformed", "ipns
// record: missing signatureV2 or data", "ipns record: public key does not match name",
// "ipns record: no public key", "ipns record: bad data: ...", "ipns record: invalid signature",
// "ipns record: v1 fields differ from data", "ipns record: unsupported validity type",
// "ipns record: expired".
Result<IPNSData> ValidateIPNSRecord(BytesView name, BytesView record, Timestamp now);

// Only the signed data of a record, without checks (for choosing between valid records).
Result<IPNSData> ParseIPNSRecord(BytesView record);

// A V2 record (no V1 fields) signed by key, valid until eol.
Bytes NewIPNSRecord(const crypto::Ed25519PrivateKey& key, BytesView value, uint64_t sequence,
                    Timestamp eol, uint64_t ttl_ns);

}  // namespace qov::libp2p::kad
