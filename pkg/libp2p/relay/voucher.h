// Reservation vouchers: a signed envelope (domain "libp2p-relay-rsvp", payload type 0x0302)
// in which a relay states that it reserved a slot for a peer until a time.
#pragma once

#include <cstdint>
#include <string_view>

#include "pkg/libp2p/crypto/keys.h"
#include "pkg/libp2p/multiformats/peer_id.h"
#include "pkg/util/bytes.h"
#include "pkg/util/error.h"

namespace qov::libp2p::relay {

inline constexpr std::string_view kVoucherDomain = "libp2p-relay-rsvp";
inline constexpr uint8_t kVoucherPayloadType[] = {0x03, 0x02};

// Checks a voucher: an envelope signed by relay's key whose payload names relay, peer and the
// expiration. Errors (kProtocol) name the first fault: the envelope's own ("invalid envelope
// signature", ...), "signed by another key", "names another relay", "names another peer",
// "expiration differs", "malformed payload".
Result<void> CheckVoucher(BytesView envelope, const PeerId& relay, const PeerId& peer,
                          uint64_t expiration);

// A voucher signed with key (tests, and a relay of our own should we ever run one).
Bytes SealVoucher(const crypto::Ed25519PrivateKey& key, const PeerId& relay, const PeerId& peer,
                  uint64_t expiration);

}  // namespace qov::libp2p::relay
