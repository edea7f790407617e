// Signed envelopes (libp2p/specs RFC/0002-signed-envelopes.md): a payload with its type, the
// signer's public key and a signature over a domain string, the type and the payload. The
// domain never travels: a signature made for one purpose (peer records, relay vouchers) does not
// verify for another. Pure code: no I/O.
#pragma once

#include <string_view>

#include "pkg/libp2p/crypto/keys.h"
#include "pkg/libp2p/multiformats/peer_id.h"
#include "pkg/util/bytes.h"
#include "pkg/util/error.h"

namespace qov::libp2p::record {

// Envelopes larger than this are refused before they are parsed.
inline constexpr size_t kMaxEnvelopeSize = 16 * 1024;

struct Envelope {
  crypto::PublicKey public_key;
  Bytes payload_type;
  Bytes payload;
  Bytes signature;

  // The protobuf as libp2p peers write it.
  Bytes Marshal() const;
};

// What Open hands back: the envelope and the peer ID of its signer.
struct OpenedEnvelope {
  Envelope envelope;
  PeerId signer;
};

// The bytes a signature covers: uvarint length then bytes, for the domain, the payload type and
// the payload in turn.
Bytes SigningBuffer(std::string_view domain, BytesView payload_type, BytesView payload);

// Signs payload for domain with key.
Envelope Seal(std::string_view domain, BytesView payload_type, BytesView payload,
              const crypto::Ed25519PrivateKey& key);

// Parses a serialized envelope and checks it: its size (at most max_size), its payload type
// (expected_payload_type), then its signature for domain. Errors: kLimit "envelope too large (N
// bytes)"; kProtocol "malformed envelope", "invalid envelope public key: ...", "unexpected
// envelope payload type", "invalid envelope signature".
Result<OpenedEnvelope> Open(BytesView bytes, std::string_view domain,
                            BytesView expected_payload_type, size_t max_size = kMaxEnvelopeSize);

}  // namespace qov::libp2p::record
