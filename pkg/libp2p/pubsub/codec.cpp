/*
 * Converts pubsub RPCs to and from wire bytes, and builds and checks the signed messages they
 * carry. EncodeFrame adds a length prefix, while DecodeRPC takes a body without one and holds it
 * to the given limits. Signing and verifying both go through SigningBytes, so the two sides agree
 * on what is covered. For a received message, CheckMessage yields the author, key and ID, and
 * VerifySignature then needs that key.
 */
#include "pkg/libp2p/pubsub/codec.h"

#include <cstring>

#include <fmt/format.h>

#include "pkg/libp2p/multiformats/varint.h"

namespace qov::libp2p::pubsub {

using multiformats::AppendUvarint;
using multiformats::DecodeUvarint;

Bytes EncodeFrame(const pb::RPC& rpc) {
  // This call also caches the nested sizes that the serialization below relies on, so rpc must not
  // change in between.
  size_t n = rpc.ByteSizeLong();
  Bytes out;
  out.reserve(n + multiformats::kMaxVarintLen);
  AppendUvarint(out, n);
  // The body starts right after the prefix: a 300-byte body has a two-byte varint, so head is 2.
  size_t head = out.size();
  out.resize(head + n);
  rpc.SerializeWithCachedSizesToArray(out.data() + head);
  return out;
}

namespace {

Error overLimit(std::string_view what) {
  return Error(fmt::format("rpc over limits: {}", what), ErrorKind::kLimit);
}

}  // namespace

Result<pb::RPC> DecodeRPC(BytesView body, const RPCLimits& limits) {
  // Checked before parsing, so an oversized body costs no parse. The cast to int below also relies
  // on it, which requires max_frame to fit an int.
  if (body.size() > limits.max_frame) return overLimit("frame size");
  pb::RPC rpc;
  if (!rpc.ParseFromArray(body.data(), static_cast<int>(body.size()))) {
    return Error("malformed rpc", ErrorKind::kProtocol);
  }
  if (static_cast<size_t>(rpc.subscriptions_size()) > limits.max_subscriptions) {
    return overLimit("subscriptions");
  }
  for (const auto& s : rpc.subscriptions()) {
    if (s.topicid().size() > limits.max_topic_len) return overLimit("topic length");
  }
  if (static_cast<size_t>(rpc.publish_size()) > limits.max_messages) return overLimit("messages");
  for (const auto& m : rpc.publish()) {
    if (m.topic().size() > limits.max_topic_len) return overLimit("topic length");
  }
  if (!rpc.has_control()) return rpc;
  const pb::ControlMessage& c = rpc.control();
  // The first cast makes the whole sum size_t, so adding the four counts cannot overflow an int.
  size_t entries = static_cast<size_t>(c.ihave_size()) + c.iwant_size() + c.graft_size() +
                   c.prune_size();
  if (entries > limits.max_control) return overLimit("control messages");
  size_t ids = 0;
  for (const auto& h : c.ihave()) {
    if (h.topicid().size() > limits.max_topic_len) return overLimit("topic length");
    // Summed over all entries: two with 3000 IDs each count as 6000, so splitting a list does not
    // raise the limit.
    ids += static_cast<size_t>(h.messageids_size());
    for (const auto& id : h.messageids()) {
      if (id.size() > limits.max_message_id_len) return overLimit("message id length");
    }
  }
  if (ids > limits.max_ihave_ids) return overLimit("ihave message ids");
  // Restarted because IWANT IDs have a limit of their own.
  ids = 0;
  for (const auto& w : c.iwant()) {
    ids += static_cast<size_t>(w.messageids_size());
    for (const auto& id : w.messageids()) {
      if (id.size() > limits.max_message_id_len) return overLimit("message id length");
    }
  }
  if (ids > limits.max_iwant_ids) return overLimit("iwant message ids");
  for (const auto& g : c.graft()) {
    if (g.topicid().size() > limits.max_topic_len) return overLimit("topic length");
  }
  for (const auto& p : c.prune()) {
    if (p.topicid().size() > limits.max_topic_len) return overLimit("topic length");
    if (static_cast<size_t>(p.peers_size()) > limits.max_prune_peers) {
      return overLimit("prune peers");
    }
  }
  return rpc;
}

namespace {

void appendField(Bytes& out, uint32_t field, const std::string& value) {
  // Protobuf tag with wire type 2, length-delimited: field 4 gives (4 << 3) | 2 = 34.
  AppendUvarint(out, (field << 3) | 2);
  AppendUvarint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

Error badMessage(std::string text) { return Error(std::move(text), ErrorKind::kProtocol); }

}  // namespace

// The fields are written by hand in a fixed order, so the bytes do not depend on how a library
// serializes the message. The key and signature are left out. Changing the order or the set of
// fields would make existing signatures fail.
Bytes SigningBytes(const pb::Message& m) {
  Bytes out;
  out.reserve(kSignPrefix.size() + m.from().size() + m.data().size() + m.seqno().size() +
              m.topic().size() + 24);
  // Copied in place (an insert at the end of the empty vector trips a false overflow warning
  // of g++ 12).
  out.resize(kSignPrefix.size());
  std::memcpy(out.data(), kSignPrefix.data(), kSignPrefix.size());
  // Presence decides, not length: a field that is set but empty still adds its tag and a zero
  // length.
  if (m.has_from()) appendField(out, 1, m.from());
  if (m.has_data()) appendField(out, 2, m.data());
  if (m.has_seqno()) appendField(out, 3, m.seqno());
  if (m.has_topic()) appendField(out, 4, m.topic());
  return out;
}

pb::Message NewSignedMessage(const crypto::Ed25519PrivateKey& key, const PeerId& author,
                             std::string_view topic, BytesView data, uint64_t seqno) {
  pb::Message m;
  m.set_from(author.bytes().data(), author.bytes().size());
  m.set_data(data.data(), data.size());
  uint8_t be[kSeqnoLen];
  // Big-endian, highest byte first: 258 ends in the bytes 1, 2.
  for (size_t i = 0; i < kSeqnoLen; i++) be[i] = static_cast<uint8_t>(seqno >> (56 - 8 * i));
  m.set_seqno(be, kSeqnoLen);
  m.set_topic(topic.data(), topic.size());
  // All four covered fields must be set by now; one changed later would no longer match the
  // signature.
  Bytes sig = key.Sign(SigningBytes(m));
  m.set_signature(sig.data(), sig.size());
  return m;
}

// The sequence number comes last, and CheckMessage admits only kSeqnoLen bytes of it, so different
// pairs of key and number cannot run together into the same ID.
std::string MessageID(const crypto::PublicKey& author, BytesView seqno) {
  Bytes k = author.Marshal();
  std::string id(k.begin(), k.end());
  id.append(seqno.begin(), seqno.end());
  return id;
}

// Checks form and identity only. The signature has to be present but is not verified here.
Result<Authored> CheckMessage(const pb::Message& m) {
  if (!m.has_from()) return badMessage("missing from");
  auto author = PeerId::FromBytes(AsBytes(m.from()));
  if (!author) return badMessage("invalid from");
  if (!m.has_seqno() || m.seqno().size() != kSeqnoLen) return badMessage("invalid seqno");
  if (!m.has_signature()) return badMessage("missing signature");
  Authored out;
  out.author = std::move(author).value();
  if (m.has_key()) {
    auto key = crypto::PublicKey::Unmarshal(AsBytes(m.key()));
    if (!key) return badMessage("invalid key");
    // Ties the supplied key to the claimed author; otherwise a message signed with one key could
    // name another peer in from.
    if (PeerId::FromPublicKey(key.value()) != out.author) return badMessage("key does not match from");
    out.key = std::move(key).value();
  } else {
    // Without a key field, the key has to be recoverable from the peer ID itself, or the message
    // is rejected.
    auto key = out.author.ExtractPublicKey();
    if (!key) return badMessage("no key for author");
    out.key = std::move(key).value();
  }
  out.id = MessageID(out.key, AsBytes(m.seqno()));
  return out;
}

// Rebuilds the signed bytes from the message as received, so a change to any covered field makes
// this false.
bool VerifySignature(const pb::Message& m, const crypto::PublicKey& key) {
  return key.Verify(SigningBytes(m), AsBytes(m.signature()));
}

}  // namespace qov::libp2p::pubsub
