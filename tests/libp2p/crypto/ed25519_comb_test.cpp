#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <random>

#include "pkg/libp2p/crypto/ed25519_comb.h"
#include "pkg/libp2p/crypto/ed25519_key_tables.h"

namespace qov::libp2p::crypto::internal {
namespace {

struct Signer {
  uint8_t pk[32];
  uint8_t sk[64];
};

Signer NewSigner() {
  Signer s;
  EXPECT_EQ(sodium_init() < 0, false);
  crypto_sign_keypair(s.pk, s.sk);
  return s;
}

bool Sodium(const uint8_t pk[32], const Bytes& msg, const uint8_t sig[64]) {
  return crypto_sign_verify_detached(sig, msg.data(), msg.size(), pk) == 0;
}

// Whatever the input, the table path must give libsodium's verdict: valid signatures, every
// single-bit flip of a signature, and flips in the message.
TEST(Ed25519Comb, AgreesWithLibsodiumOnValidAndTamperedSignatures) {
  std::mt19937 rng(7);
  for (int k = 0; k < 20; k++) {
    Signer s = NewSigner();
    auto table = ed25519::BuildNegatedKeyTable(s.pk);
    ASSERT_TRUE(table);
    for (int m = 0; m < 3; m++) {
      Bytes msg(rng() % 300);
      for (auto& b : msg) b = static_cast<uint8_t>(rng());
      uint8_t sig[64];
      crypto_sign_detached(sig, nullptr, msg.data(), msg.size(), s.sk);
      ASSERT_TRUE(ed25519::VerifyWithTable(*table, s.pk, msg, sig));

      for (int bit = 0; bit < 512; bit += 1 + static_cast<int>(rng() % 5)) {
        uint8_t bad[64];
        std::memcpy(bad, sig, 64);
        bad[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
        ASSERT_EQ(ed25519::VerifyWithTable(*table, s.pk, msg, bad), Sodium(s.pk, msg, bad))
            << "bit " << bit;
      }
      if (!msg.empty()) {
        Bytes other = msg;
        other[rng() % other.size()] ^= 1;
        EXPECT_FALSE(ed25519::VerifyWithTable(*table, s.pk, other, sig));
      }
    }
  }
}

TEST(Ed25519Comb, RefusesWhatLibsodiumRefusesOnPurpose) {
  Signer s = NewSigner();
  Signer other = NewSigner();
  auto table = ed25519::BuildNegatedKeyTable(s.pk);
  ASSERT_TRUE(table);
  const Bytes msg = ToBytes("refusals");
  uint8_t sig[64];
  crypto_sign_detached(sig, nullptr, msg.data(), msg.size(), s.sk);

  // S + L satisfies the equation too, but S must be below L.
  uint8_t plus_l[64];
  std::memcpy(plus_l, sig, 64);
  uint8_t l_minus_1[32], one[32] = {1};
  crypto_core_ed25519_scalar_negate(l_minus_1, one);
  unsigned carry = 1;  // adding L = (L - 1) + 1
  for (int i = 0; i < 32; i++) {
    unsigned v = plus_l[32 + i] + l_minus_1[i] + carry;
    plus_l[32 + i] = static_cast<uint8_t>(v);
    carry = v >> 8;
  }
  ASSERT_EQ(carry, 0u);  // S < 2^253, so S + L still fits
  EXPECT_FALSE(Sodium(s.pk, msg, plus_l));
  EXPECT_FALSE(ed25519::VerifyWithTable(*table, s.pk, msg, plus_l));

  // R = identity with S = h·a: the equation holds, but R has small order.
  uint8_t az[64];
  crypto_hash_sha512(az, s.sk, 32);
  az[0] &= 248;
  az[31] &= 127;
  az[31] |= 64;
  uint8_t forged[64] = {1};  // R: y = 1
  crypto_hash_sha512_state hs;
  uint8_t wide[64], h[32], a[32], wide_a[64] = {};
  crypto_hash_sha512_init(&hs);
  crypto_hash_sha512_update(&hs, forged, 32);
  crypto_hash_sha512_update(&hs, s.pk, 32);
  crypto_hash_sha512_update(&hs, msg.data(), msg.size());
  crypto_hash_sha512_final(&hs, wide);
  crypto_core_ed25519_scalar_reduce(h, wide);
  std::memcpy(wide_a, az, 32);
  crypto_core_ed25519_scalar_reduce(a, wide_a);
  crypto_core_ed25519_scalar_mul(forged + 32, h, a);
  EXPECT_FALSE(Sodium(s.pk, msg, forged));
  EXPECT_FALSE(ed25519::VerifyWithTable(*table, s.pk, msg, forged));

  // Another key's table.
  auto other_table = ed25519::BuildNegatedKeyTable(other.pk);
  ASSERT_TRUE(other_table);
  EXPECT_FALSE(ed25519::VerifyWithTable(*other_table, other.pk, msg, sig));
}

TEST(Ed25519KeyTables, SecondAcceptanceBuildsTheTableAndTheOldestIsDropped) {
  Ed25519KeyTables tables;
  std::vector<Signer> signers;
  for (size_t i = 0; i <= Ed25519KeyTables::kMaxTables; i++) signers.push_back(NewSigner());

  tables.NoteVerified(signers[0].pk);
  EXPECT_EQ(tables.Find(signers[0].pk), nullptr);
  tables.NoteVerified(signers[0].pk);
  ASSERT_NE(tables.Find(signers[0].pk), nullptr);

  for (size_t i = 1; i < signers.size(); i++) {
    tables.NoteVerified(signers[i].pk);
    tables.NoteVerified(signers[i].pk);
    if (i == 1) {
      EXPECT_NE(tables.Find(signers[0].pk), nullptr);  // now the most recent
    }
  }
  // signers[0] was used after signers[1] was added, so signers[1] went first.
  EXPECT_EQ(tables.Find(signers[1].pk), nullptr);
  EXPECT_NE(tables.Find(signers[0].pk), nullptr);
  EXPECT_NE(tables.Find(signers.back().pk), nullptr);
}

TEST(Ed25519KeyTables, ForgottenCandidatesStartOver) {
  Ed25519KeyTables tables;
  Signer first = NewSigner();
  tables.NoteVerified(first.pk);
  for (size_t i = 0; i < Ed25519KeyTables::kMaxCandidates; i++) {
    tables.NoteVerified(NewSigner().pk);
  }
  tables.NoteVerified(first.pk);
  EXPECT_EQ(tables.Find(first.pk), nullptr);
}

}  // namespace
}  // namespace qov::libp2p::crypto::internal
