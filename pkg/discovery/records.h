// The "/qov/" records discovery keeps: their keys, the identity record a node publishes for
// itself, and the checks a record learned from another node must pass.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/identity/did.h"
#include "pkg/proto/qov/v1/qov.pb.h"
#include "pkg/util/bytes.h"
#include "pkg/util/error.h"

namespace qov::discovery {

inline constexpr std::string_view kPeerPrefix = "/qov/peer/";
inline constexpr std::string_view kDIDPrefix = "/qov/did/";
inline constexpr std::string_view kUsernamePrefix = "/qov/username/";
inline constexpr std::string_view kCapPrefix = "/qov/cap/";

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

// A value another node answered for key: a "/qov/did/" value must be the peer ID the DID names
// and a "/qov/peer/" value a record of that very peer. Other keys are not checked.
Result<void> CheckResponse(const std::string& key, BytesView value);

// A DID or peer ID as log lines show it: its first 20 characters and "..." when longer.
std::string CutForLog(const std::string& s);

int64_t UnixMillis(std::chrono::system_clock::time_point t);

}  // namespace qov::discovery
