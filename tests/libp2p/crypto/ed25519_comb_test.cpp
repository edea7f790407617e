#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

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

// s·B is added a byte of S at a time, as a signed digit in [-128, 128]. Enough valid signatures
// that every digit value, the ends included, occurs: each one must verify.
TEST(Ed25519Comb, EverySignedByteDigitOfSVerifies) {
  Signer s = NewSigner();
  auto table = ed25519::BuildNegatedKeyTable(s.pk);
  ASSERT_TRUE(table);
  std::array<bool, 256> byte_seen{};  // S bytes 0x7f and 0x80 give -128 or 128 with a carry
  for (int i = 0; i < 3000; i++) {
    uint8_t msg[8];
    std::memcpy(msg, &i, sizeof i);
    uint8_t sig[64];
    crypto_sign_detached(sig, nullptr, msg, sizeof msg, s.sk);
    for (int b = 32; b < 63; b++) byte_seen[sig[b]] = true;
    ASSERT_TRUE(ed25519::VerifyWithTable(*table, s.pk, BytesView(msg, sizeof msg), sig)) << i;
  }
  for (int b = 0; b < 256; b++) EXPECT_TRUE(byte_seen[b]) << "no S byte " << b;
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

// L·p by double-and-add through libsodium's point addition, which accepts any point on the curve.
bool OrderDividesL(const uint8_t p[32]) {
  uint8_t l[32], one[32] = {1};
  crypto_core_ed25519_scalar_negate(l, one);
  l[0] += 1;              // L - 1 + 1, no carry: L ends in 0xed
  uint8_t acc[32] = {1};  // the identity
  for (int bit = 252; bit >= 0; bit--) {
    EXPECT_EQ(crypto_core_ed25519_add(acc, acc, acc), 0);
    if ((l[bit / 8] >> (bit % 8)) & 1) {
      EXPECT_EQ(crypto_core_ed25519_add(acc, acc, p), 0);
    }
  }
  static const uint8_t kIdentity[32] = {1};
  return std::memcmp(acc, kIdentity, 32) == 0;
}

// A table is built exactly for the canonical encodings of points of the prime-order group other
// than the identity, whatever bytes come in.
TEST(Ed25519Comb, BuildsTablesOnlyForValidPointsOfThePrimeOrderGroup) {
  std::mt19937 rng(11);
  struct Key {
    std::string name;
    std::array<uint8_t, 32> bytes;
  };
  std::vector<Key> keys;
  auto add = [&](std::string name, const uint8_t* b) {
    Key k{std::move(name), {}};
    std::memcpy(k.bytes.data(), b, 32);
    keys.push_back(k);
  };
  // The points of order 2, 4 and 8 (y = -1, 0, ±y8), each with both signs.
  const char* small_y[] = {
      "0100000000000000000000000000000000000000000000000000000000000000",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "0000000000000000000000000000000000000000000000000000000000000000",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
  };
  std::vector<std::array<uint8_t, 32>> torsion;
  for (const char* hex : small_y) {
    Bytes b;
    ASSERT_TRUE(HexDecode(hex, &b));
    for (uint8_t sign : {0x00, 0x80}) {
      b[31] = static_cast<uint8_t>((b[31] & 0x7f) | sign);
      add(std::string("small order ") + hex + (sign ? " x odd" : ""), b.data());
      std::array<uint8_t, 32> t;
      std::memcpy(t.data(), b.data(), 32);
      if (b[0] != 1 && !(b[0] == 0xec && sign)) torsion.push_back(t);  // x = 0 has one sign
    }
  }
  ASSERT_EQ(torsion.size(), 7u);
  for (int k = 0; k <= 18; k++) {
    for (uint8_t sign : {0x00, 0x80}) {
      uint8_t b[32];
      std::memset(b, 0xff, 32);
      b[0] = static_cast<uint8_t>(0xed + k);
      b[31] = static_cast<uint8_t>(0x7f | sign);
      add("y = p + " + std::to_string(k) + (sign ? ", bit 255 set" : ""), b);
    }
  }
  for (int i = 0; i < 8; i++) {
    Signer s = NewSigner();
    add("key", s.pk);
    uint8_t neg[32];
    std::memcpy(neg, s.pk, 32);
    neg[31] ^= 0x80;
    add("key with bit 255 flipped", neg);
    for (const auto& t : torsion) {
      uint8_t mixed[32];
      ASSERT_EQ(crypto_core_ed25519_add(mixed, s.pk, t.data()), 0);
      add("key + small order " + HexEncode(t), mixed);
      EXPECT_FALSE(ed25519::BuildNegatedKeyTable(mixed)) << HexEncode(t);
    }
  }
  for (int i = 0; i < 600; i++) {
    uint8_t b[32];
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    add("random bytes", b);
  }

  int built = 0;
  for (const auto& k : keys) {
    // Checked independently of libsodium's own subgroup check, which some versions get wrong
    // for points with a component of order 2.
    const bool valid =
        crypto_core_ed25519_is_valid_point(k.bytes.data()) && OrderDividesL(k.bytes.data());
    auto table = ed25519::BuildNegatedKeyTable(k.bytes.data());
    ASSERT_EQ(table != nullptr, valid) << k.name << " " << HexEncode(k.bytes);
    if (table) {
      built++;
      EXPECT_EQ(table->key(), k.bytes);
    }
  }
  EXPECT_GT(built, 16);  // the keys, their negations and some random points
}

// A table speaks for the key it was built from only. Signed with a's scalar but hashed with
// another key's bytes, the equation holds against a's table; that must not pass as the other
// key's signature.
TEST(Ed25519Comb, ATableRefusesOtherKeys) {
  Signer a = NewSigner();
  Signer b = NewSigner();
  auto table = ed25519::BuildNegatedKeyTable(a.pk);
  ASSERT_TRUE(table);
  const Bytes msg = ToBytes("whose table");

  uint8_t az[64], wide[64] = {}, scalar[32];
  crypto_hash_sha512(az, a.sk, 32);
  az[0] &= 248;
  az[31] &= 127;
  az[31] |= 64;
  std::memcpy(wide, az, 32);
  crypto_core_ed25519_scalar_reduce(scalar, wide);
  uint8_t r[32], big_r[32], h[32], hwide[64];
  crypto_core_ed25519_scalar_random(r);
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(big_r, r), 0);
  crypto_hash_sha512_state hs;
  crypto_hash_sha512_init(&hs);
  crypto_hash_sha512_update(&hs, big_r, 32);
  crypto_hash_sha512_update(&hs, b.pk, 32);
  crypto_hash_sha512_update(&hs, msg.data(), msg.size());
  crypto_hash_sha512_final(&hs, hwide);
  crypto_core_ed25519_scalar_reduce(h, hwide);
  uint8_t sig[64];
  std::memcpy(sig, big_r, 32);
  crypto_core_ed25519_scalar_mul(sig + 32, h, scalar);
  crypto_core_ed25519_scalar_add(sig + 32, sig + 32, r);

  EXPECT_FALSE(Sodium(b.pk, msg, sig));
  EXPECT_FALSE(ed25519::VerifyWithTable(*table, b.pk, msg, sig));
  // b's own signature, checked against a's table.
  uint8_t by_b[64];
  crypto_sign_detached(by_b, nullptr, msg.data(), msg.size(), b.sk);
  EXPECT_TRUE(Sodium(b.pk, msg, by_b));
  EXPECT_FALSE(ed25519::VerifyWithTable(*table, b.pk, msg, by_b));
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
