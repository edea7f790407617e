/*
 * Checks and produces reservation vouchers, which are protobuf payloads inside signed envelopes.
 * CheckVoucher opens the envelope first, then compares signer, relay, peer and expiration with
 * what its caller expects, stopping at the first mismatch. SealVoucher fills the same payload
 * under the same domain and payload type, so its result passes the check when the key is the
 * relay's.
 */
#include "pkg/libp2p/relay/voucher.h"

#include "pkg/libp2p/record/envelope.h"
#include "pkg/libp2p/relay/pb/circuit.pb.h"

namespace qov::libp2p::relay {

Result<void> CheckVoucher(BytesView envelope, const PeerId& relay, const PeerId& peer,
                          uint64_t expiration) {
  QOV_TRY(auto opened, record::Open(envelope, kVoucherDomain, BytesView(kVoucherPayloadType)));
  if (opened.signer != relay) return Error("signed by another key", ErrorKind::kProtocol);
  pb::Voucher v;
  const Bytes& payload = opened.envelope.payload;
  // The has_ checks matter because an absent field reads as its default: a payload without
  // expiration would otherwise match an expected expiration of 0.
  if (!v.ParseFromArray(payload.data(), static_cast<int>(payload.size())) || !v.has_relay() ||
      !v.has_peer() || !v.has_expiration()) {
    return Error("malformed payload", ErrorKind::kProtocol);
  }
  if (Bytes(v.relay().begin(), v.relay().end()) != relay.bytes()) {
    return Error("names another relay", ErrorKind::kProtocol);
  }
  if (Bytes(v.peer().begin(), v.peer().end()) != peer.bytes()) {
    return Error("names another peer", ErrorKind::kProtocol);
  }
  if (v.expiration() != expiration) return Error("expiration differs", ErrorKind::kProtocol);
  return Ok();
}

Bytes SealVoucher(const crypto::Ed25519PrivateKey& key, const PeerId& relay, const PeerId& peer,
                  uint64_t expiration) {
  pb::Voucher v;
  v.set_relay(relay.bytes().data(), relay.bytes().size());
  v.set_peer(peer.bytes().data(), peer.bytes().size());
  v.set_expiration(expiration);
  std::string payload = v.SerializeAsString();
  return record::Seal(kVoucherDomain, BytesView(kVoucherPayloadType),
                      BytesView(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()),
                      key)
      .Marshal();
}

}  // namespace qov::libp2p::relay
