/*
 * Builds framed Identify messages and turns received bytes back into a PeerInfo. Reader strips the
 * length prefixes and appends the payloads to one buffer; concatenated protobuf payloads parse as
 * their merge, so DecodeInfo() can read that buffer as a single message. It then ties the public
 * key to the peer ID and enforces the entry limits. Feed() has to succeed on all the data before
 * Finish() is asked for the result.
 */
#include "pkg/libp2p/protocol/identify/codec.h"

#include <algorithm>

#include <fmt/format.h>

#include "pkg/libp2p/multiformats/varint.h"
#include "pkg/libp2p/protocol/identify/pb/identify.pb.h"

namespace qov::libp2p::identify {

namespace {

Error Malformed() { return Error("malformed identify message", ErrorKind::kProtocol); }

bool ParsePayload(BytesView payload, pb::Identify* msg) {
  // The parser takes an int length; payloads that come through Reader are at most 64 KiB, so the
  // cast loses nothing.
  return msg->ParseFromArray(payload.data(), static_cast<int>(payload.size()));
}

}  // namespace

Bytes EncodeMessage(const LocalInfo& info) {
  pb::Identify msg;
  msg.set_protocolversion(info.protocol_version);
  msg.set_agentversion(info.agent_version);
  Bytes key = info.public_key.Marshal();
  msg.set_publickey(key.data(), key.size());
  for (const auto& a : info.listen_addrs) {
    msg.add_listenaddrs(a.bytes().data(), a.bytes().size());
  }
  if (info.observed_addr && !info.observed_addr->empty()) {
    msg.set_observedaddr(info.observed_addr->bytes().data(), info.observed_addr->bytes().size());
  }
  for (const auto& p : info.protocols) msg.add_protocols(p);
  if (!info.signed_peer_record.empty()) {
    msg.set_signedpeerrecord(info.signed_peer_record.data(), info.signed_peer_record.size());
  }
  // This call also caches the sizes that SerializeWithCachedSizesToArray() relies on, so msg must
  // not change in between. A 300-byte message gets a two-byte prefix: at is 2 and out ends up 302
  // bytes long.
  size_t size = msg.ByteSizeLong();
  Bytes out;
  out.reserve(multiformats::UvarintSize(size) + size);
  multiformats::AppendUvarint(out, size);
  size_t at = out.size();
  out.resize(at + size);
  msg.SerializeWithCachedSizesToArray(out.data() + at);
  return out;
}

Result<PeerInfo> DecodeInfo(BytesView protobuf, const PeerId& remote) {
  pb::Identify msg;
  if (!ParsePayload(protobuf, &msg)) return Malformed();
  PeerInfo info;
  // A message without a key is accepted and leaves public_key unset; only a key that is present
  // must hash to remote.
  if (msg.has_publickey()) {
    auto key = crypto::PublicKey::Unmarshal(AsBytes(msg.publickey()));
    if (!key) {
      // Keeps the text of the key error but sets the kind to kProtocol, one of the kinds the
      // service logs as a rejected message.
      return Error::Wrap("invalid public key", Error(key.error().message(), ErrorKind::kProtocol));
    }
    PeerId from_key = PeerId::FromPublicKey(key.value());
    if (from_key != remote) {
      return Error(fmt::format("public key does not match peer id: expected {}, got {}",
                               remote.ToBase58(), from_key.ToBase58()),
                   ErrorKind::kPeerIDMismatch);
    }
    info.public_key = std::move(key).value();
  }
  // Counts raw entries before duplicates are removed, so 257 copies of one address are refused.
  // This also bounds the linear duplicate search below.
  if (static_cast<size_t>(msg.listenaddrs_size()) > kMaxListenAddrs) {
    return Error(fmt::format("too many listen addrs ({})", msg.listenaddrs_size()),
                 ErrorKind::kLimit);
  }
  if (static_cast<size_t>(msg.protocols_size()) > kMaxProtocols) {
    return Error(fmt::format("too many protocols ({})", msg.protocols_size()), ErrorKind::kLimit);
  }
  for (const auto& raw : msg.listenaddrs()) {
    auto addr = Multiaddr::FromBytes(AsBytes(raw));
    if (!addr) continue;
    if (std::find(info.listen_addrs.begin(), info.listen_addrs.end(), addr.value()) ==
        info.listen_addrs.end()) {
      info.listen_addrs.push_back(std::move(addr).value());
    }
  }
  for (const auto& p : msg.protocols()) {
    // Repeated names are kept here, unlike repeated addresses.
    if (!p.empty()) info.protocols.push_back(p);
  }
  if (msg.has_observedaddr()) {
    auto addr = Multiaddr::FromBytes(AsBytes(msg.observedaddr()));
    if (addr) info.observed_addr = std::move(addr).value();
  }
  if (msg.has_protocolversion()) info.protocol_version = msg.protocolversion();
  if (msg.has_agentversion()) info.agent_version = msg.agentversion();
  if (msg.has_signedpeerrecord()) info.signed_peer_record = ToBytes(msg.signedpeerrecord());
  return info;
}

Result<void> Reader::Feed(BytesView data) {
  size_t i = 0;
  while (i < data.size()) {
    // An empty body_len_ means the prefix is still being read. It is taken byte by byte, because
    // its length is known only once it decodes, and header_ carries an unfinished one over to the
    // next call.
    if (!body_len_) {
      header_.push_back(data[i++]);
      auto d = multiformats::DecodeUvarint(header_);
      if (!d) {
        if (!is(d.error(), ErrorKind::kEof)) {
          return Error::Wrap("identify length prefix",
                             Error(d.error().message(), ErrorKind::kProtocol));
        }
        // An unfinished prefix this long already encodes more than the bound.
        if (header_.size() >= multiformats::UvarintSize(kMaxMessageSize)) {
          return Error("identify message too large", ErrorKind::kLimit);
        }
        continue;
      }
      uint64_t len = d.value().value;
      // merged_ never exceeds the bound, so the subtraction cannot wrap. With 60000 bytes merged,
      // a frame of 5536 still fits and one of 5537 is refused.
      if (len > kMaxMessageSize - merged_.size()) {
        return Error(fmt::format("identify message too large ({} bytes)", len), ErrorKind::kLimit);
      }
      if (messages_ >= kMaxMessages) {
        return Error("too many identify messages", ErrorKind::kLimit);
      }
      header_.clear();
      body_len_ = static_cast<size_t>(len);
      body_start_ = merged_.size();
    }
    size_t have = merged_.size() - body_start_;
    // With a 300-byte body of which 100 are here and 250 new bytes, 200 are taken and the other 50
    // begin the next prefix. A zero-length body takes nothing and completes in this same pass.
    size_t take = std::min(*body_len_ - have, data.size() - i);
    merged_.insert(merged_.end(), data.begin() + static_cast<long>(i),
                   data.begin() + static_cast<long>(i + take));
    i += take;
    if (merged_.size() - body_start_ == *body_len_) {
      // Parsed only to validate this frame on its own; the result is dropped, and the real
      // decoding runs later on the merged payload.
      pb::Identify msg;
      if (!ParsePayload(BytesView(merged_).subspan(body_start_), &msg)) return Malformed();
      ++messages_;
      body_len_.reset();
    }
  }
  return Ok();
}

Result<Bytes> Reader::Finish() const {
  // Either condition means the stream stopped inside a frame: in its body or in its prefix.
  if (body_len_ || !header_.empty()) {
    return Error("truncated identify message", ErrorKind::kProtocol);
  }
  if (messages_ == 0) return Error("no identify message", ErrorKind::kProtocol);
  return merged_;
}

Result<PeerInfo> DecodeStream(BytesView stream_bytes, const PeerId& remote) {
  Reader reader;
  QOV_TRY(reader.Feed(stream_bytes));
  QOV_TRY(auto merged, reader.Finish());
  return DecodeInfo(merged, remote);
}

}  // namespace qov::libp2p::identify
