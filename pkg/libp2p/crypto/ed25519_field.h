// Arithmetic modulo p = 2^255 - 19 on five 51-bit limbs, for the variable-time signature
// verifier. Everything here handles public values only (keys, signatures, messages).
//
// Limb bounds: the results of Mul, Sq, Sub, Neg and Carry are "reduced": every limb is below
// kReducedLimb = 2^51 + 2^18. Add does not carry; the sum of up to three reduced values stays
// below kMaxInputLimb = 2^53 - 76, the bound on every limb of the operands of Mul and Sq and of
// both operands of Sub. Carry and ToBytes take any limbs below 2^63.
#pragma once

#include <cstdint>

namespace qov::libp2p::crypto::internal::ed25519 {

struct Fe {
  uint64_t v[5];
};

inline constexpr uint64_t kMask51 = (uint64_t{1} << 51) - 1;
inline constexpr uint64_t kReducedLimb = (uint64_t{1} << 51) + (uint64_t{1} << 18);
inline constexpr uint64_t kMaxInputLimb = (uint64_t{1} << 53) - 76;
static_assert(3 * kReducedLimb < kMaxInputLimb);

inline Fe FeZero() { return Fe{{0, 0, 0, 0, 0}}; }
inline Fe FeOne() { return Fe{{1, 0, 0, 0, 0}}; }
inline Fe FeSmall(uint64_t n) { return Fe{{n, 0, 0, 0, 0}}; }

inline Fe Carry(Fe a) {
  uint64_t c = a.v[0] >> 51;
  a.v[0] &= kMask51;
  for (int i = 1; i < 5; i++) {
    a.v[i] += c;
    c = a.v[i] >> 51;
    a.v[i] &= kMask51;
  }
  a.v[0] += 19 * c;
  return a;
}

inline Fe Add(const Fe& a, const Fe& b) {
  return Fe{{a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3], a.v[4] + b.v[4]}};
}

// a - b; 4p is added first so that no limb underflows.
inline Fe Sub(const Fe& a, const Fe& b) {
  constexpr uint64_t kFourP0 = (uint64_t{1} << 53) - 76;
  constexpr uint64_t kFourPi = (uint64_t{1} << 53) - 4;
  return Carry(Fe{{a.v[0] + kFourP0 - b.v[0], a.v[1] + kFourPi - b.v[1], a.v[2] + kFourPi - b.v[2],
                   a.v[3] + kFourPi - b.v[3], a.v[4] + kFourPi - b.v[4]}});
}

inline Fe Neg(const Fe& a) { return Sub(FeZero(), a); }

namespace detail {
using u128 = unsigned __int128;

inline Fe CarryWide(u128 t0, u128 t1, u128 t2, u128 t3, u128 t4) {
  Fe r;
  t1 += static_cast<uint64_t>(t0 >> 51);
  r.v[0] = static_cast<uint64_t>(t0) & kMask51;
  t2 += static_cast<uint64_t>(t1 >> 51);
  r.v[1] = static_cast<uint64_t>(t1) & kMask51;
  t3 += static_cast<uint64_t>(t2 >> 51);
  r.v[2] = static_cast<uint64_t>(t2) & kMask51;
  t4 += static_cast<uint64_t>(t3 >> 51);
  r.v[3] = static_cast<uint64_t>(t3) & kMask51;
  r.v[4] = static_cast<uint64_t>(t4) & kMask51;
  r.v[0] += 19 * static_cast<uint64_t>(t4 >> 51);
  r.v[1] += r.v[0] >> 51;
  r.v[0] &= kMask51;
  return r;
}
}  // namespace detail

[[gnu::always_inline]] inline Fe Mul(const Fe& a, const Fe& b) {
  using detail::u128;
  const uint64_t a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3], a4 = a.v[4];
  const uint64_t b0 = b.v[0], b1 = b.v[1], b2 = b.v[2], b3 = b.v[3], b4 = b.v[4];
  const uint64_t b1_19 = 19 * b1, b2_19 = 19 * b2, b3_19 = 19 * b3, b4_19 = 19 * b4;
  u128 t0 =
      u128(a0) * b0 + u128(a1) * b4_19 + u128(a2) * b3_19 + u128(a3) * b2_19 + u128(a4) * b1_19;
  u128 t1 = u128(a0) * b1 + u128(a1) * b0 + u128(a2) * b4_19 + u128(a3) * b3_19 + u128(a4) * b2_19;
  u128 t2 = u128(a0) * b2 + u128(a1) * b1 + u128(a2) * b0 + u128(a3) * b4_19 + u128(a4) * b3_19;
  u128 t3 = u128(a0) * b3 + u128(a1) * b2 + u128(a2) * b1 + u128(a3) * b0 + u128(a4) * b4_19;
  u128 t4 = u128(a0) * b4 + u128(a1) * b3 + u128(a2) * b2 + u128(a3) * b1 + u128(a4) * b0;
  return detail::CarryWide(t0, t1, t2, t3, t4);
}

[[gnu::always_inline]] inline Fe Sq(const Fe& a) {
  using detail::u128;
  const uint64_t a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3], a4 = a.v[4];
  const uint64_t d0 = 2 * a0, d1 = 2 * a1, d2 = 2 * a2, d3 = 2 * a3;
  const uint64_t a3_19 = 19 * a3, a4_19 = 19 * a4;
  u128 t0 = u128(a0) * a0 + u128(d1) * a4_19 + u128(d2) * a3_19;
  u128 t1 = u128(d0) * a1 + u128(d2) * a4_19 + u128(a3) * a3_19;
  u128 t2 = u128(d0) * a2 + u128(a1) * a1 + u128(d3) * a4_19;
  u128 t3 = u128(d0) * a3 + u128(d1) * a2 + u128(a4) * a4_19;
  u128 t4 = u128(d0) * a4 + u128(d1) * a3 + u128(a2) * a2;
  return detail::CarryWide(t0, t1, t2, t3, t4);
}

inline Fe SqTimes(Fe a, int n) {
  for (int i = 0; i < n; i++) a = Sq(a);
  return a;
}

// z^(2^250 - 1), the common start of inversion and square roots.
inline Fe Pow2_250_1(const Fe& z, Fe* z11) {
  Fe z2 = Sq(z);
  Fe z9 = Mul(SqTimes(z2, 2), z);
  *z11 = Mul(z9, z2);
  Fe z_5_0 = Mul(Sq(*z11), z9);
  Fe z_10_0 = Mul(SqTimes(z_5_0, 5), z_5_0);
  Fe z_20_0 = Mul(SqTimes(z_10_0, 10), z_10_0);
  Fe z_40_0 = Mul(SqTimes(z_20_0, 20), z_20_0);
  Fe z_50_0 = Mul(SqTimes(z_40_0, 10), z_10_0);
  Fe z_100_0 = Mul(SqTimes(z_50_0, 50), z_50_0);
  Fe z_200_0 = Mul(SqTimes(z_100_0, 100), z_100_0);
  return Mul(SqTimes(z_200_0, 50), z_50_0);
}

// z^(p - 2) = 1/z (0 for 0).
inline Fe Invert(const Fe& z) {
  Fe z11;
  Fe t = Pow2_250_1(z, &z11);
  return Mul(SqTimes(t, 5), z11);
}

// z^((p - 5) / 8), used by square roots.
inline Fe Pow22523(const Fe& z) {
  Fe z11;
  Fe t = Pow2_250_1(z, &z11);
  return Mul(SqTimes(t, 2), z);
}

inline uint64_t Load64(const uint8_t* s) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | s[i];
  return v;
}

// The low 255 bits of s; values from p up to 2^255 - 1 are taken modulo p.
inline Fe FromBytes(const uint8_t s[32]) {
  uint64_t x0 = Load64(s), x1 = Load64(s + 8), x2 = Load64(s + 16), x3 = Load64(s + 24);
  return Fe{{x0 & kMask51, ((x0 >> 51) | (x1 << 13)) & kMask51, ((x1 >> 38) | (x2 << 26)) & kMask51,
             ((x2 >> 25) | (x3 << 39)) & kMask51, (x3 >> 12) & kMask51}};
}

// The canonical encoding (the value reduced below p).
inline void ToBytes(uint8_t out[32], Fe a) {
  a = Carry(Carry(a));
  // a < 2^255 + 2^51 now, so a >= p exactly when a + 19 carries out of bit 255.
  uint64_t q = (a.v[0] + 19) >> 51;
  for (int i = 1; i < 5; i++) q = (a.v[i] + q) >> 51;
  a.v[0] += 19 * q;
  for (int i = 0; i < 4; i++) {
    a.v[i + 1] += a.v[i] >> 51;
    a.v[i] &= kMask51;
  }
  a.v[4] &= kMask51;
  const uint64_t w[4] = {a.v[0] | (a.v[1] << 51), (a.v[1] >> 13) | (a.v[2] << 38),
                         (a.v[2] >> 26) | (a.v[3] << 25), (a.v[3] >> 39) | (a.v[4] << 12)};
  for (int i = 0; i < 4; i++) {
    for (int j = 0; j < 8; j++) out[8 * i + j] = static_cast<uint8_t>(w[i] >> (8 * j));
  }
}

inline bool IsZero(const Fe& a) {
  uint8_t s[32];
  ToBytes(s, a);
  uint8_t acc = 0;
  for (uint8_t b : s) acc |= b;
  return acc == 0;
}

inline bool IsNegative(const Fe& a) {
  uint8_t s[32];
  ToBytes(s, a);
  return (s[0] & 1) != 0;
}

}  // namespace qov::libp2p::crypto::internal::ed25519
