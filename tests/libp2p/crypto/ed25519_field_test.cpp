// The verifier's arithmetic modulo p = 2^255 - 19 against OpenSSL's big integers: every result is
// congruent to the exact one, and every limb stays within the bounds the next operation relies on
// (ed25519_field.h), on random operands and on operands at the edges of what each operation takes.
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pkg/libp2p/crypto/ed25519_field.h"

namespace qov::libp2p::crypto::internal::ed25519 {
namespace {

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

BnPtr NewBn() { return BnPtr(BN_new(), &BN_free); }

struct Bn {
  BN_CTX* ctx = BN_CTX_new();
  BnPtr p = NewBn();
  Bn() {
    BN_set_word(p.get(), 1);
    BN_lshift(p.get(), p.get(), 255);
    BN_sub_word(p.get(), 19);
  }
  ~Bn() { BN_CTX_free(ctx); }

  // The integer the limbs stand for, without any reduction.
  BnPtr Value(const Fe& a) const {
    BnPtr r = NewBn();
    for (int i = 4; i >= 0; i--) {
      BN_lshift(r.get(), r.get(), 51);
      BN_add_word(r.get(), a.v[i]);
    }
    return r;
  }
  BnPtr Mod(const BIGNUM* x) const {
    BnPtr r = NewBn();
    BN_nnmod(r.get(), x, p.get(), ctx);
    return r;
  }
  BnPtr ModValue(const Fe& a) const { return Mod(Value(a).get()); }
  std::string Hex(const BIGNUM* x) const {
    char* s = BN_bn2hex(x);
    std::string out(s);
    OPENSSL_free(s);
    return out;
  }
  std::string HexMod(const Fe& a) const { return Hex(ModValue(a).get()); }
  // The canonical little-endian encoding of x mod p.
  void Bytes32(const BIGNUM* x, uint8_t out[32]) const {
    BnPtr m = Mod(x);
    BN_bn2lebinpad(m.get(), out, 32);
  }
};

std::string Limbs(const Fe& a) {
  std::string s;
  for (uint64_t v : a.v) s += std::to_string(v) + " ";
  return s;
}

// Every limb of a below bound.
::testing::AssertionResult LimbsBelow(const Fe& a, uint64_t bound) {
  for (int i = 0; i < 5; i++) {
    if (a.v[i] >= bound) {
      return ::testing::AssertionFailure() << "limb " << i << " of " << Limbs(a) << ">= " << bound;
    }
  }
  return ::testing::AssertionSuccess();
}

// Operands: random ones of every size up to the bound, and the edge cases (every limb at the
// bound minus one, zero, p and its neighbours in limbs, lone high limbs).
std::vector<Fe> Operands(uint64_t bound, std::mt19937_64& rng, int random_count) {
  const uint64_t top = bound - 1;
  std::vector<Fe> out = {
      Fe{{top, top, top, top, top}},
      Fe{{0, 0, 0, 0, 0}},
      Fe{{1, 0, 0, 0, 0}},
      Fe{{top, 0, 0, 0, 0}},
      Fe{{0, 0, 0, 0, top}},
      Fe{{top, 0, top, 0, top}},
      Fe{{0, top, 0, top, 0}},
      Fe{{kMask51 - 18, kMask51, kMask51, kMask51, kMask51}},  // p
      Fe{{kMask51 - 19, kMask51, kMask51, kMask51, kMask51}},  // p - 1
      Fe{{kMask51 - 17, kMask51, kMask51, kMask51, kMask51}},  // p + 1
      Fe{{kMask51, kMask51, kMask51, kMask51, kMask51}},       // 2^255 - 1
      Fe{{kMask51 + 1, 0, 0, 0, 0}},
  };
  for (int i = 0; i < random_count; i++) {
    Fe a;
    // Limbs of every magnitude, so that short and long carries both occur.
    for (auto& v : a.v) {
      switch (rng() % 4) {
        case 0:
          v = rng() % bound;
          break;
        case 1:
          v = top - rng() % 64;
          break;
        case 2:
          v = rng() % (kMask51 + 1);
          break;
        default:
          v = rng() % 1024;
      }
    }
    out.push_back(a);
  }
  return out;
}

struct BinaryCase {
  const char* name;
  std::function<Fe(const Fe&, const Fe&)> op;
  // The exact result, before reduction modulo p.
  std::function<BnPtr(const Bn&, const BIGNUM*, const BIGNUM*)> reference;
  uint64_t operand_bound;
  uint64_t result_bound;
};

TEST(Ed25519Field, BinaryOperationsAgreeWithBigIntegersAndKeepLimbBounds) {
  const Bn bn;
  std::mt19937_64 rng(25519);
  const BinaryCase cases[] = {
      {"Mul", [](const Fe& a, const Fe& b) { return Mul(a, b); },
       [](const Bn& bn, const BIGNUM* a, const BIGNUM* b) {
         BnPtr r = NewBn();
         BN_mul(r.get(), a, b, bn.ctx);
         return r;
       },
       kMaxInputLimb, kReducedLimb},
      {"Sub", [](const Fe& a, const Fe& b) { return Sub(a, b); },
       [](const Bn&, const BIGNUM* a, const BIGNUM* b) {
         BnPtr r = NewBn();
         BN_sub(r.get(), a, b);
         return r;
       },
       kMaxInputLimb, kReducedLimb},
      // Add does not carry: its limbs are the exact sums, so two reduced values stay in Mul's
      // range.
      {"Add", [](const Fe& a, const Fe& b) { return Add(a, b); },
       [](const Bn&, const BIGNUM* a, const BIGNUM* b) {
         BnPtr r = NewBn();
         BN_add(r.get(), a, b);
         return r;
       },
       kReducedLimb, 2 * kReducedLimb},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Fe> xs = Operands(c.operand_bound, rng, 60);
    for (const Fe& a : xs) {
      for (const Fe& b : xs) {
        Fe r = c.op(a, b);
        ASSERT_TRUE(LimbsBelow(r, c.result_bound)) << Limbs(a) << "/ " << Limbs(b);
        BnPtr want = c.reference(bn, bn.Value(a).get(), bn.Value(b).get());
        ASSERT_EQ(bn.HexMod(r), bn.Hex(bn.Mod(want.get()).get())) << Limbs(a) << "/ " << Limbs(b);
      }
    }
  }
}

TEST(Ed25519Field, UnaryOperationsAgreeWithBigIntegersAndKeepLimbBounds) {
  const Bn bn;
  std::mt19937_64 rng(19);
  BnPtr exp_invert = NewBn(), exp_sqrt = NewBn();
  BN_copy(exp_invert.get(), bn.p.get());
  BN_sub_word(exp_invert.get(), 2);  // p - 2
  BN_copy(exp_sqrt.get(), bn.p.get());
  BN_sub_word(exp_sqrt.get(), 5);
  BN_rshift(exp_sqrt.get(), exp_sqrt.get(), 3);  // (p - 5) / 8

  auto power = [&](const BIGNUM* x, const BIGNUM* e) {
    BnPtr r = NewBn();
    BnPtr m = bn.Mod(x);
    BN_mod_exp(r.get(), m.get(), e, bn.p.get(), bn.ctx);
    return r;
  };
  for (const Fe& a : Operands(kMaxInputLimb, rng, 300)) {
    SCOPED_TRACE(Limbs(a));
    BnPtr av = bn.Value(a);

    Fe sq = Sq(a);
    ASSERT_TRUE(LimbsBelow(sq, kReducedLimb));
    ASSERT_EQ(bn.HexMod(sq), bn.HexMod(Mul(a, a)));
    BnPtr sq_want = NewBn();
    BN_mod_sqr(sq_want.get(), av.get(), bn.p.get(), bn.ctx);
    ASSERT_EQ(bn.HexMod(sq), bn.Hex(sq_want.get()));

    Fe sq5 = SqTimes(a, 5);
    ASSERT_TRUE(LimbsBelow(sq5, kReducedLimb));
    BnPtr thirty_two = NewBn();
    BN_set_word(thirty_two.get(), 32);
    ASSERT_EQ(bn.HexMod(sq5), bn.Hex(power(av.get(), thirty_two.get()).get()));

    Fe neg = Neg(a);
    ASSERT_TRUE(LimbsBelow(neg, kReducedLimb));
    BnPtr neg_want = NewBn();
    BN_sub(neg_want.get(), bn.p.get(), bn.ModValue(a).get());
    ASSERT_EQ(bn.HexMod(neg), bn.Hex(bn.Mod(neg_want.get()).get()));

    Fe inv = Invert(a);
    ASSERT_TRUE(LimbsBelow(inv, kReducedLimb));
    ASSERT_EQ(bn.HexMod(inv), bn.Hex(power(av.get(), exp_invert.get()).get()));

    Fe pw = Pow22523(a);
    ASSERT_TRUE(LimbsBelow(pw, kReducedLimb));
    ASSERT_EQ(bn.HexMod(pw), bn.Hex(power(av.get(), exp_sqrt.get()).get()));

    Fe carried = Carry(a);
    ASSERT_TRUE(LimbsBelow(carried, kReducedLimb));
    ASSERT_EQ(bn.HexMod(carried), bn.HexMod(a));
  }
}

// Carry, ToBytes, IsZero and IsNegative take any limbs below 2^63; ToBytes gives the one
// canonical encoding, which FromBytes reads back.
TEST(Ed25519Field, EncodingIsCanonicalForEveryRepresentation) {
  const Bn bn;
  std::mt19937_64 rng(255);
  const uint64_t wide = uint64_t{1} << 63;
  std::vector<Fe> values = Operands(wide, rng, 500);
  // Several representations of zero and of p - 1.
  values.push_back(Fe{{kMask51 - 18, kMask51, kMask51, kMask51, kMask51}});        // p
  values.push_back(Fe{{2 * (kMask51 - 18), 2 * kMask51, 2 * kMask51, 2 * kMask51,  // 2p
                       2 * kMask51}});
  values.push_back(Fe{{kMask51 - 19 + (kMask51 + 1), kMask51 - 1, kMask51, kMask51,  // p - 1
                       kMask51}});
  values.push_back(Fe{{0, 0, 0, 0, uint64_t{1} << 51}});  // 2^255 = 19
  for (const Fe& a : values) {
    SCOPED_TRACE(Limbs(a));
    ASSERT_TRUE(LimbsBelow(Carry(a), kReducedLimb));
    BnPtr want = bn.ModValue(a);
    uint8_t got[32], expected[32];
    ToBytes(got, a);
    bn.Bytes32(want.get(), expected);
    ASSERT_EQ(std::memcmp(got, expected, 32), 0);
    ASSERT_EQ(IsZero(a), BN_is_zero(want.get()) == 1);
    ASSERT_EQ(IsNegative(a), BN_is_odd(want.get()) == 1);

    Fe back = FromBytes(got);
    ASSERT_TRUE(LimbsBelow(back, kMask51 + 1));
    ASSERT_EQ(bn.Hex(bn.Value(back).get()), bn.Hex(want.get()));
  }
}

// FromBytes reads the low 255 bits exactly, without reducing them: y = p .. 2^255 - 1 stay as
// they are and only compare equal modulo p.
TEST(Ed25519Field, FromBytesReadsTheLow255Bits) {
  const Bn bn;
  std::mt19937_64 rng(8032);
  std::vector<std::array<uint8_t, 32>> inputs;
  for (int k = 0; k < 19; k++) {
    std::array<uint8_t, 32> s;
    s.fill(0xff);
    s[0] = static_cast<uint8_t>(0xed + k);  // p + k
    s[31] = 0x7f;
    inputs.push_back(s);
    s[31] = 0xff;  // bit 255 is the sign of x, not part of y
    inputs.push_back(s);
  }
  for (int i = 0; i < 300; i++) {
    std::array<uint8_t, 32> s;
    for (auto& b : s) b = static_cast<uint8_t>(rng());
    inputs.push_back(s);
  }
  for (const auto& s : inputs) {
    Fe a = FromBytes(s.data());
    ASSERT_TRUE(LimbsBelow(a, kMask51 + 1));
    std::array<uint8_t, 32> low = s;
    low[31] &= 0x7f;
    BnPtr want = NewBn();
    BN_lebin2bn(low.data(), 32, want.get());
    ASSERT_EQ(bn.Hex(bn.Value(a).get()), bn.Hex(want.get()));
  }
}

// Chains as the point formulas use them: sums of two or three products go back into Mul, Sq and
// Sub, for thousands of rounds, and the limbs never leave their bounds.
TEST(Ed25519Field, LongChainsStayWithinBounds) {
  const Bn bn;
  std::mt19937_64 rng(121665);
  Fe x = Fe{
      {kReducedLimb - 1, kReducedLimb - 1, kReducedLimb - 1, kReducedLimb - 1, kReducedLimb - 1}};
  Fe y = Sq(x);
  BnPtr xv = bn.ModValue(x), yv = bn.ModValue(y);
  for (int i = 0; i < 3000; i++) {
    Fe sum3 = Add(Add(x, y), x);
    ASSERT_TRUE(LimbsBelow(sum3, kMaxInputLimb));
    Fe nx = Mul(sum3, Sub(sum3, y));
    Fe ny = Sq(Add(nx, y));
    ASSERT_TRUE(LimbsBelow(nx, kReducedLimb));
    ASSERT_TRUE(LimbsBelow(ny, kReducedLimb));

    BnPtr s3 = NewBn(), d = NewBn(), nxv = NewBn(), nyv = NewBn();
    BN_mod_add(s3.get(), xv.get(), yv.get(), bn.p.get(), bn.ctx);
    BN_mod_add(s3.get(), s3.get(), xv.get(), bn.p.get(), bn.ctx);
    BN_mod_sub(d.get(), s3.get(), yv.get(), bn.p.get(), bn.ctx);
    BN_mod_mul(nxv.get(), s3.get(), d.get(), bn.p.get(), bn.ctx);
    BN_mod_add(nyv.get(), nxv.get(), yv.get(), bn.p.get(), bn.ctx);
    BN_mod_sqr(nyv.get(), nyv.get(), bn.p.get(), bn.ctx);
    ASSERT_EQ(bn.HexMod(nx), bn.Hex(nxv.get())) << "round " << i;
    ASSERT_EQ(bn.HexMod(ny), bn.Hex(nyv.get())) << "round " << i;
    x = nx;
    y = ny;
    xv = std::move(nxv);
    yv = std::move(nyv);
    if (rng() % 8 == 0) {
      y = Neg(y);
      BN_mod_sub(yv.get(), bn.p.get(), yv.get(), bn.p.get(), bn.ctx);
    }
  }
}

}  // namespace
}  // namespace qov::libp2p::crypto::internal::ed25519
