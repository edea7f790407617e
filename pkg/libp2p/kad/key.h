// Positions in the Kademlia key space: the SHA-256 of a key's bytes (of a peer ID's multihash
// bytes for peers), compared by XOR distance.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "pkg/libp2p/multiformats/peer_id.h"
#include "pkg/util/bytes.h"

namespace qov::libp2p::kad {

using KadKey = std::array<uint8_t, 32>;

KadKey KeyFor(BytesView key);
KadKey KeyForPeer(const PeerId& p);

KadKey Xor(const KadKey& a, const KadKey& b);
// The number of leading bits a and b share (256 when equal).
int CommonPrefixLen(const KadKey& a, const KadKey& b);
// True when a is strictly closer to target than b.
bool Closer(const KadKey& a, const KadKey& b, const KadKey& target);

// The bytes of a random SHA-256 peer ID whose key shares exactly cpl leading bits with base,
// for lookups that fill the bucket of that prefix length. Found by trying: cpl up to 20 or
// so (about 2^(cpl+1) hashes); nullopt when 2^22 tries were not enough.
std::optional<Bytes> RandomPeerKeyWithCpl(const KadKey& base, int cpl);

}  // namespace qov::libp2p::kad
