// Ed25519 verification with precomputed multiples of the signer's key.
//
// Checking s·B = R + h·A costs a double scalar multiplication. With tables of multiples of B
// and of -A laid out for 4-bit digits, that is 128 table additions and 4 doublings instead of
// about 250 doublings and 100 additions, so a key that signs often is checked in about a third
// of the time. Building a key's table costs about as much as one plain verification, which is
// why only keys seen repeatedly get one (ed25519_key_tables.h).
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "pkg/libp2p/crypto/ed25519_field.h"
#include "pkg/util/bytes.h"

namespace qov::libp2p::crypto::internal::ed25519 {

// An affine point (x, y) kept as y + x, y - x and 2·d·x·y, ready for mixed addition.
struct Precomputed {
  Fe ypx, ymx, xy2d;
};

// Row j holds k·256^j·P for k = 1..8.
struct CombTable {
  std::array<std::array<Precomputed, 8>, 32> rows;
};

// The table of -A for the public key `key`, or null if key does not encode a curve point.
std::unique_ptr<CombTable> BuildNegatedKeyTable(const uint8_t key[32]);

// The same verdict as libsodium's crypto_sign_verify_detached for the key the table was built
// from, provided that key passed libsodium's key checks (canonical, not of small order).
bool VerifyWithTable(const CombTable& neg_key, const uint8_t key[32], BytesView msg,
                     const uint8_t sig[64]);

}  // namespace qov::libp2p::crypto::internal::ed25519
