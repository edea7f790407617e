/*
 * Builds and opens signed peer records. On the way out, SealPeerRecord fills a record from the
 * key's peer, encodes it with Marshal and seals it; on the way in, OpenPeerRecord opens the
 * envelope, decodes the payload with Unmarshal and compares the named peer with the signer.
 * Sequence numbers come from one process-wide atomic value.
 */
#include "pkg/libp2p/record/peer_record.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "pkg/libp2p/record/pb/peer_record.pb.h"

namespace qov::libp2p::record {

Bytes PeerRecord::Marshal() const {
  pb::PeerRecord msg;
  msg.set_peer_id(peer_id.bytes().data(), peer_id.bytes().size());
  msg.set_seq(seq);
  for (const auto& a : addrs)
    msg.add_addresses()->set_multiaddr(a.bytes().data(), a.bytes().size());
  // ByteSizeLong has to run first: it sizes the buffer and caches the sizes that
  // SerializeWithCachedSizesToArray relies on.
  Bytes out(msg.ByteSizeLong());
  msg.SerializeWithCachedSizesToArray(out.data());
  return out;
}

Result<PeerRecord> PeerRecord::Unmarshal(BytesView payload) {
  pb::PeerRecord msg;
  if (!msg.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
    return Error("malformed peer record", ErrorKind::kProtocol);
  }
  // Counts entries as sent, before undecodable ones and duplicates are dropped: 257 copies of one
  // address are refused.
  if (static_cast<size_t>(msg.addresses_size()) > kMaxPeerRecordAddrs) {
    return Error(fmt::format("too many addresses in peer record ({})", msg.addresses_size()),
                 ErrorKind::kLimit);
  }
  auto id = PeerId::FromBytes(AsBytes(msg.peer_id()));
  if (!id) return Error("invalid peer ID in peer record", ErrorKind::kProtocol);
  PeerRecord rec;
  rec.peer_id = std::move(id).value();
  rec.seq = msg.seq();
  for (const auto& info : msg.addresses()) {
    auto addr = Multiaddr::FromBytes(AsBytes(info.multiaddr()));
    if (!addr) continue;
    if (std::find(rec.addrs.begin(), rec.addrs.end(), addr.value()) == rec.addrs.end()) {
      rec.addrs.push_back(std::move(addr).value());
    }
  }
  return rec;
}

uint64_t TimestampSeq() {
  static std::atomic<uint64_t> last{0};
  auto now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
  uint64_t prev = last.load();
  uint64_t next;
  do {
    // When the clock has not moved past the last number, that number is bumped: prev 100 and now
    // 90 give 101. A failed exchange reloads prev, so next is then worked out afresh.
    next = now > prev ? now : prev + 1;
  } while (!last.compare_exchange_weak(prev, next));
  return next;
}

Bytes SealPeerRecord(const std::vector<Multiaddr>& addrs, const crypto::Ed25519PrivateKey& key) {
  PeerRecord rec;
  rec.peer_id = PeerId::FromPublicKey(key.GetPublic());
  rec.seq = TimestampSeq();
  rec.addrs.assign(addrs.begin(),
                   addrs.begin() + static_cast<long>(std::min(addrs.size(), kMaxPeerRecordAddrs)));
  return Seal(kPeerRecordDomain, kPeerRecordPayloadType, rec.Marshal(), key).Marshal();
}

Result<SignedPeerRecord> OpenPeerRecord(BytesView envelope) {
  QOV_TRY(auto opened, Open(envelope, kPeerRecordDomain, kPeerRecordPayloadType));
  QOV_TRY(auto rec, PeerRecord::Unmarshal(opened.envelope.payload));
  if (rec.peer_id != opened.signer) {
    return Error(fmt::format("peer record signed by another peer: record names {}, signed by {}",
                             rec.peer_id.ToBase58(), opened.signer.ToBase58()),
                 ErrorKind::kPeerIDMismatch);
  }
  // Copies the envelope bytes, so the result does not depend on the caller's view staying alive.
  return SignedPeerRecord{std::move(rec), Bytes(envelope.begin(), envelope.end())};
}

}  // namespace qov::libp2p::record
