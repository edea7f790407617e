// Kademlia DHT messages on the wire (libp2p/specs kad-dht/README.md): each message is a uvarint
// length and a protobuf Message (pb/dht.proto). Frames above the bound are refused from their
// length prefix, before anything is allocated. Decoding turns the protobuf into plain values and
// drops what cannot be used (peers with invalid IDs, unparsable or excess addresses, peers past
// the count bound), so one bad entry does not spoil a response. Pure code: no I/O.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/libp2p/io/varint_frames.h"
#include "pkg/libp2p/multiformats/multiaddr.h"
#include "pkg/util/bytes.h"
#include "pkg/util/error.h"

namespace qov::libp2p::kad {

struct Limits {
  size_t max_message = 1 << 20;  // one frame
  size_t max_key = 1024;
  size_t max_value = 64 * 1024;  // a record's value
  size_t max_closer_peers = 64;  // more are ignored
  size_t max_provider_peers = 256;
  size_t max_addrs_per_peer = 32;  // more are ignored
};

enum class MessageType : int {
  kPutValue = 0,
  kGetValue = 1,
  kAddProvider = 2,
  kGetProviders = 3,
  kFindNode = 4,
  kPing = 5,
};

struct PeerInfo {
  PeerId id;
  std::vector<Multiaddr> addrs;
  bool operator==(const PeerInfo&) const = default;
};

struct Record {
  Bytes key;
  Bytes value;
  std::string time_received;
  bool operator==(const Record&) const = default;
};

struct Message {
  MessageType type = MessageType::kPing;
  Bytes key;
  std::optional<Record> record;
  std::vector<PeerInfo> closer;
  std::vector<PeerInfo> providers;
  bool operator==(const Message&) const = default;
};

// The protobuf body alone, and one frame (uvarint length, then the body).
Bytes EncodeBody(const Message& m);
Bytes EncodeFrame(const Message& m);

// Parses one frame body. Errors (kProtocol): "malformed message", "unknown message type N";
// (kLimit): "message over limits: key", "... record value", "... frame size".
Result<Message> DecodeMessage(BytesView body, const Limits& limits);

// Splits a byte stream into frame bodies (uvarint length, then the body). Errors: kLimit
// "message too large (N bytes)", kProtocol "bad length prefix: ...".
class FrameReader : public io::VarintFrameReader {
 public:
  explicit FrameReader(size_t max_frame) : VarintFrameReader(max_frame, "message", "") {}
};

}  // namespace qov::libp2p::kad
