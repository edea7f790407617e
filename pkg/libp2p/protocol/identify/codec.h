// Identify messages on the wire: uvarint-length-prefixed Identify protobufs (pb/identify.proto).
// A sender writes one or more messages and closes the stream; the messages of one stream are
// merged (protobuf merge: later scalars win, repeated fields append), so a push may be split.
// Pure code: no I/O.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/libp2p/crypto/keys.h"
#include "pkg/libp2p/multiformats/multiaddr.h"
#include "pkg/libp2p/multiformats/peer_id.h"
#include "pkg/util/bytes.h"
#include "pkg/util/error.h"

namespace qov::libp2p::identify {

// Bounds on what one stream may carry. Larger frames are refused from their length prefix,
// before anything is allocated; the payloads of all messages of a stream share the size bound.
inline constexpr size_t kMaxMessageSize = 64 * 1024;
inline constexpr size_t kMaxMessages = 10;
inline constexpr size_t kMaxListenAddrs = 256;
inline constexpr size_t kMaxProtocols = 1024;

// What we tell a peer about ourselves.
struct LocalInfo {
  std::string protocol_version;
  std::string agent_version;
  crypto::PublicKey public_key;
  std::vector<Multiaddr> listen_addrs;
  std::vector<std::string> protocols;
  std::optional<Multiaddr> observed_addr;  // the peer's address on this connection
  Bytes signed_peer_record;                // a serialized signed envelope; empty for none
};

// One framed message: uvarint length, then the protobuf.
Bytes EncodeMessage(const LocalInfo& info);

// What a peer told us about itself, checked against the peer ID its connection proved.
// Repeated fields that were absent are empty (a push may leave them out).
struct PeerInfo {
  std::optional<std::string> protocol_version;
  std::optional<std::string> agent_version;
  std::optional<crypto::PublicKey> public_key;
  std::vector<Multiaddr> listen_addrs;     // undecodable entries are skipped
  std::vector<std::string> protocols;      // empty names are skipped
  std::optional<Multiaddr> observed_addr;  // absent when missing or undecodable
  Bytes signed_peer_record;
};

// Decodes a merged Identify protobuf sent by `remote`. Errors: kProtocol "malformed identify
// message", "invalid public key: ..."; kPeerIDMismatch "public key does not match peer id:
// expected X, got Y"; kLimit "too many listen addrs (N)", "too many protocols (N)".
Result<PeerInfo> DecodeInfo(BytesView protobuf, const PeerId& remote);

// Splits the bytes of one stream into frames and merges their payloads. Feed in any pieces.
class Reader {
 public:
  // Errors (the stream must then be abandoned): kLimit "identify message too large (N bytes)",
  // "too many identify messages"; kProtocol "malformed identify message" (checked per frame)
  // and bad length prefixes.
  Result<void> Feed(BytesView data);
  // At the end of the stream: the merged payload. Errors: kProtocol "no identify message",
  // "truncated identify message".
  Result<Bytes> Finish() const;
  size_t messages() const { return messages_; }

 private:
  Bytes merged_;  // payloads of the complete frames
  Bytes header_;  // length prefix bytes of the current frame
  std::optional<size_t> body_len_;
  size_t body_start_ = 0;  // where the current frame's payload starts in merged_
  size_t messages_ = 0;
};

// Reader over a whole stream's bytes, then DecodeInfo.
Result<PeerInfo> DecodeStream(BytesView stream_bytes, const PeerId& remote);

}  // namespace qov::libp2p::identify
