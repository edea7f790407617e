// The envelope signature: Ed25519 over the SHA-256 of "<message_id>:<sender_did>:<timestamp>".
// The payload, receiver_did and topic are not covered; the verifying key is the one encoded in
// sender_did and nothing else. Pure functions, safe on any thread.
#pragma once

#include <array>
#include <string>

#include "pkg/identity/did.h"
#include "pkg/proto/qov/v1/qov.pb.h"

namespace qov::p2p {

// "m1:did:key:zX:0" for message ID m1, DID did:key:zX and timestamp 0 (unset).
std::string EnvelopeSigningText(const qov::v1::QOVEnvelope& env);
// SHA-256 of EnvelopeSigningText: the 32 bytes that are signed.
std::array<uint8_t, 32> EnvelopeDigest(const qov::v1::QOVEnvelope& env);

// Sets env.signature (replacing any earlier one) with id's key, whatever DID sender_did names.
// The error is always empty.
Result<void> SignEnvelopeSimple(qov::v1::QOVEnvelope& env, const identity::QOVIdentity& id);

// The same signature with a key already derived from the identity (deriving it costs as much as
// signing, so the stream protocol keeps one).
void SignEnvelopeWithKey(qov::v1::QOVEnvelope& env, const libp2p::crypto::Ed25519PrivateKey& key);

// The Ed25519 verdict under the key of sender_did. Errors: "missing sender_did",
// "missing signature", or the DID's decoding error as it is.
Result<bool> VerifyEnvelopeSimple(const qov::v1::QOVEnvelope& env);

}  // namespace qov::p2p
