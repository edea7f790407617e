// Ed25519 verification with precomputed multiples of the signer's key.
//
// Checking s·B = R + h·A costs a double scalar multiplication. With a table of multiples of -A
// laid out for 4-bit digits and one of B for 8-bit digits, that is 96 table additions and 4
// doublings instead of about 250 doublings and 100 additions, so a key that signs often is
// checked in well under a third of the time. Building a key's table costs about as much as one
// plain verification, which is why only keys seen repeatedly get one (ed25519_key_tables.h).
//
// Neither function trusts its caller to have checked anything: both take raw bytes from the
// network and refuse by themselves whatever libsodium refuses.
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
using CombRows = std::array<std::array<Precomputed, 8>, 32>;

// The multiples of -A for one public key A. Only BuildNegatedKeyTable makes one, and only for a
// key that is a valid point of the prime-order group, so holding a table proves that its key
// passed those checks.
class CombTable {
 public:
  const std::array<uint8_t, 32>& key() const { return key_; }
  const CombRows& rows() const { return rows_; }

 private:
  friend std::unique_ptr<CombTable> BuildNegatedKeyTable(const uint8_t key[32]);
  CombTable() = default;

  std::array<uint8_t, 32> key_;
  CombRows rows_;
};

// The table of -A for the public key `key`, or null unless key is the canonical encoding of a
// point of the prime-order subgroup other than the identity: the keys libsodium's
// crypto_core_ed25519_is_valid_point accepts. Small-order keys, keys with a small-order
// component, encodings of y >= p and bytes that encode no point all get null.
std::unique_ptr<CombTable> BuildNegatedKeyTable(const uint8_t key[32]);

// libsodium's crypto_sign_verify_detached verdict for (key, msg, sig). False when neg_key was
// built from other bytes than key, and whenever libsodium refuses: S not below L, R or the key
// of small order or not canonical.
bool VerifyWithTable(const CombTable& neg_key, const uint8_t key[32], BytesView msg,
                     const uint8_t sig[64]);

}  // namespace qov::libp2p::crypto::internal::ed25519
