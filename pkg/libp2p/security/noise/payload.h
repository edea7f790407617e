// The libp2p handshake payload (pb/noise.proto): the sender's identity key, its signature
// binding the Noise static key to that identity, and the extensions (stream muxers).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/libp2p/crypto/keys.h"
#include "pkg/libp2p/multiformats/peer_id.h"
#include "pkg/libp2p/security/noise/symmetric_state.h"

namespace qov::libp2p::noise {

// What the identity key signs: this prefix followed by the 32-byte X25519 static key.
inline constexpr std::string_view kStaticKeySigPrefix = "noise-libp2p-static-key:";

Bytes StaticKeySigMessage(const DHPublicKey& static_key);

// Our payload, signed with identity over static_key; lists muxers when there are any.
Bytes MakePayload(const crypto::Ed25519PrivateKey& identity, const DHPublicKey& static_key,
                  const std::vector<std::string>& muxers);

struct RemoteIdentity {
  crypto::PublicKey key;
  PeerId peer;
  std::vector<std::string> muxers;
};

// Decodes a peer's payload and checks that its identity key (any libp2p key type) signed
// remote_static. Errors: "decode payload...", "missing identity key", "invalid identity
// key: ...", "invalid static key signature".
Result<RemoteIdentity> VerifyPayload(BytesView payload, const DHPublicKey& remote_static);

// The muxer agreed in the handshake: the first of the initiator's list that the responder
// also lists. "" when either side lists none or they share none; the upgrader then
// negotiates one with multistream-select.
std::string SelectMuxer(const std::vector<std::string>& initiator,
                        const std::vector<std::string>& responder);

}  // namespace qov::libp2p::noise
