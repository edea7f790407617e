/*
 * Converts between the plain Message and its protobuf form. EncodeFrame puts a length in front of
 * what EncodeBody produces, while DecodeMessage expects a body whose prefix is already gone.
 * Decoding treats excess in two ways: an oversized frame, key or record value fails the whole
 * message, but surplus or unusable peers and addresses are just dropped.
 */
#include "pkg/libp2p/kad/codec.h"

#include <fmt/format.h>

#include "pkg/libp2p/kad/pb/dht.pb.h"
#include "pkg/libp2p/multiformats/varint.h"

namespace qov::libp2p::kad {

namespace {

void toPb(const PeerInfo& p, pb::Message::Peer* out) {
  out->set_id(p.id.bytes().data(), p.id.bytes().size());
  for (const auto& a : p.addrs) out->add_addrs(a.bytes().data(), a.bytes().size());
}

std::vector<PeerInfo> fromPb(const google::protobuf::RepeatedPtrField<pb::Message::Peer>& in,
                             size_t max_peers, const Limits& limits) {
  std::vector<PeerInfo> out;
  for (const auto& p : in) {
    // Counts the peers kept, not those seen, so entries with invalid IDs do not use up the bound.
    // The address bound below works the same way.
    if (out.size() >= max_peers) break;
    auto id = PeerId::FromBytes(AsBytes(p.id()));
    if (!id) continue;
    PeerInfo info{std::move(id).value(), {}};
    for (const auto& raw : p.addrs()) {
      if (info.addrs.size() >= limits.max_addrs_per_peer) break;
      auto a = Multiaddr::FromBytes(AsBytes(raw));
      if (a) info.addrs.push_back(std::move(a).value());
    }
    // A peer is kept even when none of its addresses parsed; its list is then empty.
    out.push_back(std::move(info));
  }
  return out;
}

Error overLimit(std::string_view what) {
  return Error(fmt::format("message over limits: {}", what), ErrorKind::kLimit);
}

}  // namespace

Bytes EncodeBody(const Message& m) {
  pb::Message msg;
  msg.set_type(static_cast<pb::Message::MessageType>(m.type));
  if (!m.key.empty()) msg.set_key(m.key.data(), m.key.size());
  if (m.record) {
    auto* r = msg.mutable_record();
    r->set_key(m.record->key.data(), m.record->key.size());
    r->set_value(m.record->value.data(), m.record->value.size());
    if (!m.record->time_received.empty()) r->set_timereceived(m.record->time_received);
  }
  for (const auto& p : m.closer) toPb(p, msg.add_closerpeers());
  for (const auto& p : m.providers) toPb(p, msg.add_providerpeers());
  Bytes out(msg.ByteSizeLong());
  // Uses the sizes that ByteSizeLong cached just above, so msg must not change between the two
  // calls.
  msg.SerializeWithCachedSizesToArray(out.data());
  return out;
}

Bytes EncodeFrame(const Message& m) {
  Bytes body = EncodeBody(m);
  Bytes out;
  out.reserve(body.size() + multiformats::kMaxVarintLen);
  // The length counts the body alone: for 300 bytes the prefix is 0xac 0x02.
  multiformats::AppendUvarint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Result<Message> DecodeMessage(BytesView body, const Limits& limits) {
  // Checked before parsing, so an oversized body costs no parse; under the default bound of 1 <<
  // 20 the size also fits the int cast below.
  if (body.size() > limits.max_message) return overLimit("frame size");
  pb::Message msg;
  if (!msg.ParseFromArray(body.data(), static_cast<int>(body.size()))) {
    return Error("malformed message", ErrorKind::kProtocol);
  }
  int type = msg.type();
  // Guards the cast to MessageType further down: kPing, 5, is the highest value, so 6 is refused.
  if (type < 0 || type > static_cast<int>(MessageType::kPing)) {
    return Error(fmt::format("unknown message type {}", type), ErrorKind::kProtocol);
  }
  if (msg.key().size() > limits.max_key) return overLimit("key");
  Message out;
  out.type = static_cast<MessageType>(type);
  out.key.assign(msg.key().begin(), msg.key().end());
  if (msg.has_record()) {
    const auto& r = msg.record();
    if (r.key().size() > limits.max_key) return overLimit("record key");
    if (r.value().size() > limits.max_value) return overLimit("record value");
    // A time stamp is a short RFC 3339 text; anything longer is not one.
    std::string received = r.timereceived().size() <= 64 ? r.timereceived() : std::string();
    // An overlong time stamp arrives here as an empty string and the record is still accepted;
    // EncodeBody leaves the field out when it is empty.
    out.record = Record{Bytes(r.key().begin(), r.key().end()),
                        Bytes(r.value().begin(), r.value().end()), std::move(received)};
  }
  out.closer = fromPb(msg.closerpeers(), limits.max_closer_peers, limits);
  out.providers = fromPb(msg.providerpeers(), limits.max_provider_peers, limits);
  return out;
}

}  // namespace qov::libp2p::kad
