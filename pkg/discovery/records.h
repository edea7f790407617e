// The "/qov/" records discovery keeps: their keys, the identity record a node publishes for
// itself, and the checks a record learned from another node must pass.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/identity/did.h"
#include "pkg/proto/qov/v1/qov.pb.h"
#include "pkg/util/bounded_json.h"
#include "pkg/util/bytes.h"
#include "pkg/util/error.h"

namespace qov::discovery {

inline constexpr std::string_view kPeerPrefix = "/qov/peer/";
inline constexpr std::string_view kDIDPrefix = "/qov/did/";
inline constexpr std::string_view kUsernamePrefix = "/qov/username/";
inline constexpr std::string_view kCapPrefix = "/qov/cap/";

// A record (identity or card) as it travels and is cached: at most 64 KiB of JSON text.
inline constexpr size_t kMaxRecordBytes = 64 << 10;
// A discovery message: one record, or one value in base64, and the few keys around it.
inline constexpr size_t kMaxMessageBytes = 256 << 10;

// What a record read from another node or from the cache may be: 64 levels, kMaxRecordBytes.
JSONLimits RecordLimits();
// What a "qov-discovery" message may be: 64 levels, kMaxMessageBytes, one string as large as a
// base64 record.
JSONLimits MessageLimits();

// A record read from a "/qov/peer/" value: an identity record (with peer_id) or an agent card
// (without). "unable to parse identity from JSON" otherwise.
Result<v1::AgentIdentity> ParseIdentityFromJSON(std::string_view text);

// The identity record a node announces and registers for itself; the CA signature only when
// with_ca_signature is set.
v1::AgentIdentity IdentityRecord(const identity::QOVIdentity& id, bool with_ca_signature);

// The peer ID text a did:key DID names. "not a did:key DID: ..." otherwise.
Result<std::string> PeerIDForDID(std::string_view did);

// The peer a record belongs to: the one its DID names, which must also be its peer_id when it
// has one.
Result<std::string> PeerIDOfRecord(const v1::AgentIdentity& rec);

// A value another node answered for key, published by author (the peer ID text the message's
// signature proved): a "/qov/did/" value must be the peer ID the DID names and a "/qov/peer/"
// value a record of that very peer. A DID that names no peer (not did:key) vouches for nothing,
// so such an answer is taken only from the peer it names. Other keys are refused: this node asks
// for none.
Result<void> CheckResponse(const std::string& key, BytesView value, const std::string& author);

// A DID or peer ID as log lines show it: its first 20 bytes and "..." when longer, with control
// characters and invalid UTF-8 escaped.
std::string CutForLog(const std::string& s);

int64_t UnixMillis(std::chrono::system_clock::time_point t);

}  // namespace qov::discovery
