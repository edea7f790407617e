/*
 * Maps keys and peer IDs to 256-bit hash positions and compares them by XOR, reading bytes from
 * the most significant end.
 */
#include "pkg/libp2p/kad/key.h"

#include <bit>

#include <openssl/rand.h>
#include <openssl/sha.h>

namespace qov::libp2p::kad {

KadKey KeyFor(BytesView key) {
  KadKey out;
  SHA256(key.data(), key.size(), out.data());
  return out;
}

KadKey KeyForPeer(const PeerId& p) { return KeyFor(p.bytes()); }

KadKey Xor(const KadKey& a, const KadKey& b) {
  KadKey out;
  for (size_t i = 0; i < out.size(); i++) out[i] = a[i] ^ b[i];
  return out;
}

int CommonPrefixLen(const KadKey& a, const KadKey& b) {
  for (size_t i = 0; i < a.size(); i++) {
    uint8_t x = a[i] ^ b[i];
    // If the first bytes match and the second differ by 0x10, this gives 8 + 3 = 11.
    if (x != 0) return static_cast<int>(i * 8) + std::countl_zero(x);
  }
  return 256;
}

bool Closer(const KadKey& a, const KadKey& b, const KadKey& target) {
  for (size_t i = 0; i < a.size(); i++) {
    uint8_t da = a[i] ^ target[i], db = b[i] ^ target[i];
    if (da != db) return da < db;
  }
  // Equal distances give false both ways, as a sort comparison requires.
  return false;
}

std::optional<Bytes> RandomPeerKeyWithCpl(const KadKey& base, int cpl) {
  Bytes id(34);
  id[0] = 0x12;  // sha2-256 multihash of 32 bytes
  id[1] = 0x20;
  // A hash cannot be steered to a prefix, so IDs are drawn until one fits; cpl 3 takes about 16
  // tries on average.
  for (int i = 0; i < (1 << 22); i++) {
    RAND_bytes(id.data() + 2, 32);
    if (CommonPrefixLen(KeyFor(id), base) == cpl) return id;
  }
  return std::nullopt;
}

}  // namespace qov::libp2p::kad
