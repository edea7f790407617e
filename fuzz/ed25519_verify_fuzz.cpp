// Ed25519 verification against libsodium: VerifyEd25519 must give crypto_sign_verify_detached's
// verdict for every key, signature and message, whether the key is new or has a precomputed
// table, and a table may exist only for a valid point of the prime-order group.
//
// Input: a mode byte, 32 key bytes, 64 signature bytes, then the message. Raw inputs almost
// never verify, so the mode can also make a real signature and bend it:
//   bit 0  the 32 key bytes are a seed: the key is derived from it and the message signed;
//          the 64 signature bytes are then XORed into that signature
//   bit 1  the key gets a small-order point added (which one: bits 4-6); still signed with
//          the scalar of the valid part
//   bit 2  R becomes a small-order point (bits 4-6) and S = h·a, the forgery that a missing
//          small-order check on R lets through for a key of mixed order
//   bit 3  k·L is added to S, k from the last signature byte
#include <sodium.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pkg/libp2p/crypto/ed25519_comb.h"
#include "pkg/libp2p/crypto/ed25519_key_tables.h"
#include "pkg/libp2p/crypto/key_internal.h"

namespace {

using qov::BytesView;
using namespace qov::libp2p::crypto::internal;

// The points of order dividing 8, canonical encodings.
const uint8_t kSmallOrder[8][32] = {
    {0x01},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0x00},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
     0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
     0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
     0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
     0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x85},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
     0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
     0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
     0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
     0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0xfa},
};

void Hram(uint8_t h[32], const uint8_t r[32], const uint8_t key[32], BytesView msg) {
  crypto_hash_sha512_state hs;
  uint8_t wide[64];
  crypto_hash_sha512_init(&hs);
  crypto_hash_sha512_update(&hs, r, 32);
  crypto_hash_sha512_update(&hs, key, 32);
  crypto_hash_sha512_update(&hs, msg.data(), msg.size());
  crypto_hash_sha512_final(&hs, wide);
  crypto_core_ed25519_scalar_reduce(h, wide);
}

// s += k·L over 256 bits; the top carry is dropped, as the bytes would be.
void AddMultipleOfL(uint8_t s[32], unsigned k) {
  uint8_t l[32], one[32] = {1};
  crypto_core_ed25519_scalar_negate(l, one);  // L - 1
  for (unsigned j = 0; j < k; j++) {
    unsigned carry = 1;
    for (int i = 0; i < 32; i++) {
      unsigned v = s[i] + l[i] + carry;
      s[i] = static_cast<uint8_t>(v);
      carry = v >> 8;
    }
  }
}

// A signature by the seed's scalar for `key` (which may differ from the seed's own key).
void SignWithSeed(uint8_t sig[64], const uint8_t seed[32], const uint8_t key[32], BytesView msg,
                  uint8_t a[32]) {
  uint8_t az[64], wide[64] = {};
  crypto_hash_sha512(az, seed, 32);
  az[0] &= 248;
  az[31] &= 127;
  az[31] |= 64;
  std::memcpy(wide, az, 32);
  crypto_core_ed25519_scalar_reduce(a, wide);
  // Deterministic nonce from the rest of the seed hash and the message.
  crypto_hash_sha512_state hs;
  uint8_t nonce_wide[64], r[32];
  crypto_hash_sha512_init(&hs);
  crypto_hash_sha512_update(&hs, az + 32, 32);
  crypto_hash_sha512_update(&hs, msg.data(), msg.size());
  crypto_hash_sha512_final(&hs, nonce_wide);
  crypto_core_ed25519_scalar_reduce(r, nonce_wide);
  if (crypto_scalarmult_ed25519_base_noclamp(sig, r) != 0) std::memset(sig, 0, 32);
  uint8_t h[32];
  Hram(h, sig, key, msg);
  crypto_core_ed25519_scalar_mul(sig + 32, h, a);
  crypto_core_ed25519_scalar_add(sig + 32, sig + 32, r);
}

void Fail(const char* what, const uint8_t key[32], const uint8_t sig[64], bool got, bool want) {
  char key_hex[65], sig_hex[129];
  sodium_bin2hex(key_hex, sizeof key_hex, key, 32);
  sodium_bin2hex(sig_hex, sizeof sig_hex, sig, 64);
  std::fprintf(stderr, "%s: got %d, libsodium %d\nkey %s\nsig %s\n", what, got, want, key_hex,
               sig_hex);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 97) return 0;
  EnsureSodium();
  const uint8_t mode = data[0];
  const unsigned which = (mode >> 4) & 7;
  BytesView msg(data + 97, size - 97);
  uint8_t key[32], sig[64];
  std::memcpy(key, data + 1, 32);
  std::memcpy(sig, data + 33, 64);

  if (mode & 1) {
    uint8_t seed[32], sk[64], a[32];
    std::memcpy(seed, data + 1, 32);
    crypto_sign_seed_keypair(key, sk, seed);
    if (mode & 2) {
      if (crypto_core_ed25519_add(key, key, kSmallOrder[which]) != 0) std::abort();
    }
    uint8_t made[64];
    SignWithSeed(made, seed, key, msg, a);
    if (mode & 4) {
      std::memcpy(made, kSmallOrder[which], 32);
      uint8_t h[32];
      Hram(h, made, key, msg);
      crypto_core_ed25519_scalar_mul(made + 32, h, a);
    }
    for (int i = 0; i < 64; i++) made[i] ^= sig[i];
    std::memcpy(sig, made, 64);
  }
  if (mode & 8) AddMultipleOfL(sig + 32, 1 + data[96] % 15);

  const bool want = crypto_sign_verify_detached(sig, msg.data(), msg.size(), key) == 0;

  // As it comes: libsodium for a key without a table, the table if an earlier input gave it one.
  bool got = VerifyEd25519(BytesView(key, 32), msg, BytesView(sig, 64));
  if (got != want) Fail("first verification", key, sig, got, want);

  // The cache told twice, unchecked, that the key verified: only a valid key may get a table,
  // and the verdict must not move.
  auto& tables = Ed25519KeyTables::Shared();
  tables.NoteVerified(key);
  tables.NoteVerified(key);
  const bool valid_point = crypto_core_ed25519_is_valid_point(key) != 0;
  if (tables.Find(key) && !valid_point) Fail("table for an invalid key", key, sig, true, false);
  got = VerifyEd25519(BytesView(key, 32), msg, BytesView(sig, 64));
  if (got != want) Fail("verification with the key noted", key, sig, got, want);

  // The table routines on their own, with nobody checking anything first.
  if (auto table = ed25519::BuildNegatedKeyTable(key)) {
    if (!valid_point) Fail("BuildNegatedKeyTable on an invalid key", key, sig, true, false);
    got = ed25519::VerifyWithTable(*table, key, msg, sig);
    if (got != want) Fail("VerifyWithTable", key, sig, got, want);
  }
  return 0;
}
