// Peer records (libp2p/specs RFC/0003-routing-records.md): a peer's own list of addresses with a
// sequence number, signed by the peer in an envelope of domain "libp2p-peer-record" and payload
// type 0x0301 (the multicodec libp2p-peer-record). A record is only worth anything when its
// signer is the peer it names; a newer record of a peer has a higher seq. Pure code: no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "pkg/libp2p/crypto/keys.h"
#include "pkg/libp2p/multiformats/multiaddr.h"
#include "pkg/libp2p/record/envelope.h"

namespace qov::libp2p::record {

inline constexpr std::string_view kPeerRecordDomain = "libp2p-peer-record";
inline constexpr std::array<uint8_t, 2> kPeerRecordPayloadType = {0x03, 0x01};
// Records listing more addresses are refused.
inline constexpr size_t kMaxPeerRecordAddrs = 256;

struct PeerRecord {
  PeerId peer_id;
  uint64_t seq = 0;
  std::vector<Multiaddr> addrs;

  Bytes Marshal() const;
  // Addresses that do not decode are skipped. Errors: kProtocol "malformed peer record",
  // "invalid peer ID in peer record"; kLimit "too many addresses in peer record (N)".
  static Result<PeerRecord> Unmarshal(BytesView payload);
};

// A sequence number from the wall clock (Unix nanoseconds), above every one this process handed
// out before, so records survive restarts without stored state.
uint64_t TimestampSeq();

// A record of key's peer listing addrs (at most kMaxPeerRecordAddrs are kept), sealed and
// serialized, with a fresh TimestampSeq.
Bytes SealPeerRecord(const std::vector<Multiaddr>& addrs, const crypto::Ed25519PrivateKey& key);

// A peer record taken out of its envelope.
struct SignedPeerRecord {
  PeerRecord record;
  Bytes envelope;  // as received, to pass on
};

// Opens a serialized envelope holding a peer record. Errors: those of Open and
// PeerRecord::Unmarshal; kPeerIDMismatch "peer record signed by another peer: record names X,
// signed by Y".
Result<SignedPeerRecord> OpenPeerRecord(BytesView envelope);

}  // namespace qov::libp2p::record
