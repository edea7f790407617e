// Pubsub RPCs on the wire (libp2p/specs pubsub/README.md): each RPC is a uvarint length and a
// protobuf RPC (pb/rpc.proto). Frames above the size bound are refused from their length prefix,
// before anything is allocated; decoded RPCs are checked against count bounds before any of
// their entries is acted upon. Also here: message signing ("libp2p-pubsub:" + the message
// encoded without its signature and key), the strict checks of received messages, and message
// IDs. Pure code: no I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/libp2p/io/varint_frames.h"
#include "pkg/libp2p/crypto/keys.h"
#include "pkg/libp2p/multiformats/peer_id.h"
#include "pkg/libp2p/pubsub/pb/rpc.pb.h"
#include "pkg/util/bytes.h"
#include "pkg/util/error.h"

namespace qov::libp2p::pubsub {

// Bounds on one RPC. The frame bound is go-libp2p-pubsub's default (1 MiB), so what we send is
// accepted by it; the counts are js-libp2p gossipsub's decoding limits.
struct RPCLimits {
  size_t max_frame = 1 << 20;
  size_t max_subscriptions = 5000;
  size_t max_messages = 5000;
  size_t max_ihave_ids = 5000;  // summed over the RPC's IHAVEs
  size_t max_iwant_ids = 5000;  // summed over the RPC's IWANTs
  size_t max_control = 5000;    // IHAVE + IWANT + GRAFT + PRUNE entries
  size_t max_prune_peers = 16;  // per PRUNE
  size_t max_topic_len = 1024;
  size_t max_message_id_len = 512;
};

// One frame: uvarint length, then the protobuf.
Bytes EncodeFrame(const pb::RPC& rpc);

// Splits a byte stream into frame bodies (uvarint length, then the body). Errors: kLimit
// "rpc frame too large (N bytes)", kProtocol "bad rpc length prefix: ...".
class FrameReader : public io::VarintFrameReader {
 public:
  explicit FrameReader(size_t max_frame) : VarintFrameReader(max_frame, "rpc frame", "rpc ") {}
};

// Parses one frame body and checks it against the limits. Errors: kProtocol "malformed rpc";
// kLimit "rpc over limits: <what>".
Result<pb::RPC> DecodeRPC(BytesView body, const RPCLimits& limits);

inline constexpr std::string_view kSignPrefix = "libp2p-pubsub:";
inline constexpr size_t kSeqnoLen = 8;

// The bytes an author signs: the prefix and fields 1-4 (from, data, seqno, topic), each as
// present in the message, in field order.
Bytes SigningBytes(const pb::Message& m);

// A message authored and signed by `key` (whose peer ID is `author`).
pb::Message NewSignedMessage(const crypto::Ed25519PrivateKey& key, const PeerId& author,
                             std::string_view topic, BytesView data, uint64_t seqno);

// The message ID: the author's public key in its libp2p protobuf form followed by the seqno, as
// js-libp2p gossipsub derives it, so that IHAVE and IWANT name the same messages on both sides.
std::string MessageID(const crypto::PublicKey& author, BytesView seqno);

// What the structural checks learn about a received message.
struct Authored {
  PeerId author;
  crypto::PublicKey key;
  std::string id;
};

// Strict-signing checks short of the signature itself: `from` is a valid peer ID, `seqno` has 8
// bytes, a signature is present, and the author's key is in `key` (which must belong to `from`)
// or inlined in the peer ID. Errors (kProtocol): "missing from", "invalid from", "invalid
// seqno", "missing signature", "key does not match from", "no key for author", "invalid key".
Result<Authored> CheckMessage(const pb::Message& m);

// True when the signature is the author's over SigningBytes(m).
bool VerifySignature(const pb::Message& m, const crypto::PublicKey& key);

}  // namespace qov::libp2p::pubsub
