// Circuit relay messages from the network: a relay's answer to a reservation (with its voucher)
// and a relay's stop request. Whatever a relay sends, a reservation that is accepted keeps its
// bounds (at most kMaxReservationAddrs addresses, each the relay's own, an expiry after now).
#include <cstdint>
#include <cstdlib>

#include "pkg/libp2p/relay/codec.h"
#include "pkg/libp2p/relay/voucher.h"

using qov::Bytes;
namespace relay = qov::libp2p::relay;

namespace {

qov::libp2p::PeerId Peer(uint8_t seed) {
  return qov::libp2p::PeerId::FromPublicKey(
      qov::libp2p::crypto::Ed25519PrivateKey::FromSeed(Bytes(32, seed)).value().GetPublic());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto self = Peer(0x11), relay_id = Peer(0x22);
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  relay::pb::HopMessage hop;
  if (hop.ParseFromArray(data, static_cast<int>(size))) {
    auto r = relay::CheckReservation(hop, self, relay_id, now);
    if (r) {
      if (r.value().addrs.size() > relay::kMaxReservationAddrs) std::abort();
      if (r.value().expire <= now) std::abort();
      for (const auto& a : r.value().addrs) {
        if (a.TrailingPeerId() != relay_id) std::abort();
      }
    }
  }
  (void)relay::CheckVoucher(qov::BytesView(data, size), relay_id, self, 1'700'000'100);
  relay::pb::StopMessage stop;
  if (stop.ParseFromArray(data, static_cast<int>(size)) && stop.has_limit()) {
    (void)relay::LimitFrom(stop.limit());
  }
  return 0;
}
