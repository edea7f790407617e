#include "pkg/libp2p/crypto/ed25519_comb.h"

#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace qov::libp2p::crypto::internal::ed25519 {

namespace {

// Extended coordinates: x = X/Z, y = Y/Z, x·y = T/Z.
struct Point {
  Fe X, Y, Z, T;
};

// The group order L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                            0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// y of two of the four points of order 8 (x and -x); the other two have y = -kOrder8Y.
constexpr uint8_t kOrder8Y[32] = {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
                                  0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
                                  0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05};

// Row j holds k·256^j·B for k = 1..128: with signed 8-bit digits s·B takes 32 additions, half
// what a key's 4-bit rows need. There is one such table in the process (480 KiB), so it can be
// this large; keys keep the smaller rows.
using BaseRows = std::array<std::array<Precomputed, 128>, 32>;

struct Constants {
  Fe d, d2, sqrtm1;
  // Canonical encodings of the y of every point of small order: 0 (order 4), 1 (the identity),
  // -1 (order 2) and ±kOrder8Y.
  uint8_t small_order_y[5][32];
  BaseRows base;  // multiples of the base point B
};

Point Identity() { return Point{FeZero(), FeOne(), FeOne(), FeZero()}; }

// Doubling on the twisted Edwards curve with a = -1.
Point Double(const Point& p) {
  Fe xx = Sq(p.X);
  Fe yy = Sq(p.Y);
  Fe zz = Sq(p.Z);
  Fe zz2 = Add(zz, zz);
  Fe xy2 = Sq(Add(p.X, p.Y));
  Fe sum = Add(yy, xx);
  Fe diff = Sub(yy, xx);
  Fe e = Sub(xy2, sum);  // 2xy
  Fe f = Sub(zz2, diff);
  return Point{Mul(e, f), Mul(sum, diff), Mul(diff, f), Mul(e, sum)};
}

// p + q (or p - q when negate) for an affine q. The formula is complete on this curve.
Point AddPrecomputed(const Point& p, const Precomputed& q, bool negate) {
  Fe a = Mul(Add(p.Y, p.X), negate ? q.ymx : q.ypx);
  Fe b = Mul(Sub(p.Y, p.X), negate ? q.ypx : q.ymx);
  Fe c = Mul(q.xy2d, p.T);
  Fe z2 = Add(p.Z, p.Z);
  Fe e = Sub(a, b);
  Fe h = Add(a, b);
  Fe f = negate ? Add(z2, c) : Sub(z2, c);
  Fe g = negate ? Sub(z2, c) : Add(z2, c);
  return Point{Mul(e, f), Mul(h, g), Mul(f, g), Mul(e, h)};
}

// p + q for projective q, used only while building tables.
Point AddPoints(const Point& p, const Point& q, const Fe& d2) {
  Fe a = Mul(Sub(p.Y, p.X), Sub(q.Y, q.X));
  Fe b = Mul(Add(p.Y, p.X), Add(q.Y, q.X));
  Fe c = Mul(Mul(p.T, q.T), d2);
  Fe zz = Mul(p.Z, q.Z);
  Fe dd = Add(zz, zz);
  Fe e = Sub(b, a);
  Fe f = Sub(dd, c);
  Fe g = Add(dd, c);
  Fe h = Add(b, a);
  return Point{Mul(e, f), Mul(g, h), Mul(f, g), Mul(e, h)};
}

bool IsIdentity(const Point& p) { return IsZero(p.X) && IsZero(Sub(p.Y, p.Z)); }

// Whether the low 255 bits of s, the y of an encoded point, are below p.
bool IsCanonicalY(const uint8_t s[32]) {
  if ((s[31] & 0x7f) != 0x7f) return true;
  for (int i = 30; i > 0; i--) {
    if (s[i] != 0xff) return true;
  }
  return s[0] < 0xed;
}

// Whether s (sign bit ignored, y taken modulo p) would decode to a point of small order. This
// looks at y alone, as libsodium's blocklist does, so it also holds for bytes that encode no
// point at all.
bool HasSmallOrderY(const uint8_t s[32], const Constants& c) {
  uint8_t y[32];
  ToBytes(y, FromBytes(s));
  for (const auto& small : c.small_order_y) {
    if (std::memcmp(y, small, 32) == 0) return true;
  }
  return false;
}

// Decodes a point; the x sign is flipped when negate is set. False if y is not on the curve.
bool Decode(const uint8_t s[32], bool negate, const Fe& d, const Fe& sqrtm1, Point* out) {
  Fe y = FromBytes(s);
  Fe yy = Sq(y);
  Fe u = Sub(yy, FeOne());                 // y² - 1
  Fe v = Carry(Add(Mul(yy, d), FeOne()));  // d·y² + 1
  Fe v3 = Mul(Sq(v), v);
  Fe x = Mul(Mul(Sq(v3), v), u);  // u·v⁷
  x = Mul(Mul(Pow22523(x), v3), u);
  Fe vxx = Mul(Sq(x), v);
  if (!IsZero(Sub(vxx, u))) {
    if (!IsZero(Carry(Add(vxx, u)))) return false;
    x = Mul(x, sqrtm1);
  }
  bool want_negative = ((s[31] >> 7) != 0) != negate;
  if (IsNegative(x) != want_negative) x = Neg(x);
  *out = Point{x, y, FeOne(), Mul(x, y)};
  return true;
}

void Encode(uint8_t out[32], const Point& p) {
  Fe zinv = Invert(p.Z);
  Fe x = Mul(p.X, zinv);
  Fe y = Mul(p.Y, zinv);
  ToBytes(out, y);
  out[31] ^= static_cast<uint8_t>(IsNegative(x) ? 0x80 : 0);
}

// Rows of k·256^j·p for k = 1..kPerRow, made affine with one shared inversion.
template <size_t kPerRow>
void FillTable(const Point& p, const Fe& d2,
               std::array<std::array<Precomputed, kPerRow>, 32>* rows) {
  std::vector<Point> pts(32 * kPerRow);
  Point row_base = p;
  for (size_t j = 0; j < 32; j++) {
    pts[j * kPerRow] = row_base;
    for (size_t k = 1; k < kPerRow; k++) {
      pts[j * kPerRow + k] = AddPoints(pts[j * kPerRow + k - 1], row_base, d2);
    }
    if (j < 31) {
      for (int i = 0; i < 8; i++) row_base = Double(row_base);
    }
  }
  // Montgomery's trick: prefix products of Z, one inversion, then walk back. The formulas are
  // complete, so no Z is zero, whatever the order of p.
  std::vector<Fe> prefix(pts.size());
  Fe acc = FeOne();
  for (size_t i = 0; i < pts.size(); i++) {
    prefix[i] = acc;
    acc = Mul(acc, pts[i].Z);
  }
  Fe inv = Invert(acc);
  for (size_t i = pts.size(); i-- > 0;) {
    Fe zinv = Mul(inv, prefix[i]);
    inv = Mul(inv, pts[i].Z);
    Fe x = Mul(pts[i].X, zinv);
    Fe y = Mul(pts[i].Y, zinv);
    (*rows)[i / kPerRow][i % kPerRow] =
        Precomputed{Carry(Add(y, x)), Sub(y, x), Mul(Mul(x, y), d2)};
  }
}

const Constants& GetConstants() {
  static const Constants* constants = [] {
    auto* c = new Constants;
    // d = -121665 / 121666
    c->d = Neg(Mul(FeSmall(121665), Invert(FeSmall(121666))));
    c->d2 = Carry(Add(c->d, c->d));
    // 2 is not a square modulo p, so 2^((p-1)/4) squares to -1. (p-1)/4 = 2^253 - 5: every bit
    // of the 253 set except bit 2.
    Fe r = FeOne();
    for (int bit = 252; bit >= 0; bit--) {
      r = Sq(r);
      if (bit != 2) r = Mul(r, FeSmall(2));
    }
    c->sqrtm1 = r;

    const Fe order8_y = FromBytes(kOrder8Y);
    ToBytes(c->small_order_y[0], FeZero());
    ToBytes(c->small_order_y[1], FeOne());
    ToBytes(c->small_order_y[2], Neg(FeOne()));
    ToBytes(c->small_order_y[3], order8_y);
    ToBytes(c->small_order_y[4], Neg(order8_y));
    // The constant must name a point of order 8: three doublings reach the identity, two do not.
    Point t8;
    if (!Decode(kOrder8Y, false, c->d, c->sqrtm1, &t8)) std::abort();
    Point t2 = Double(Double(t8));
    if (IsIdentity(t2) || !IsIdentity(Double(t2))) std::abort();

    // B has y = 4/5 and a positive x.
    uint8_t b[32];
    ToBytes(b, Mul(FeSmall(4), Invert(FeSmall(5))));
    Point base;
    if (!Decode(b, false, c->d, c->sqrtm1, &base)) std::abort();
    FillTable(base, c->d2, &c->base);
    return c;
  }();
  return *constants;
}

// Signed radix-16 digits in [-8, 8] of a scalar below 2^255; false for a larger one, whose top
// digit would fall outside the tables.
bool Recode(const uint8_t s[32], int8_t e[64]) {
  if (s[31] & 0x80) return false;
  for (int i = 0; i < 32; i++) {
    e[2 * i] = static_cast<int8_t>(s[i] & 15);
    e[2 * i + 1] = static_cast<int8_t>((s[i] >> 4) & 15);
  }
  int8_t carry = 0;
  for (int i = 0; i < 63; i++) {
    e[i] = static_cast<int8_t>(e[i] + carry);
    carry = static_cast<int8_t>((e[i] + 8) >> 4);
    e[i] = static_cast<int8_t>(e[i] - (carry << 4));
  }
  e[63] = static_cast<int8_t>(e[63] + carry);
  return true;
}

// Signed radix-256 digits in [-128, 128] of a scalar below 2^255 (false for a larger one).
bool Recode8(const uint8_t s[32], int16_t e[32]) {
  if (s[31] & 0x80) return false;
  int carry = 0;
  for (int i = 0; i < 31; i++) {
    int v = s[i] + carry;
    carry = (v + 128) >> 8;
    e[i] = static_cast<int16_t>(v - (carry << 8));
  }
  e[31] = static_cast<int16_t>(s[31] + carry);
  return true;
}

template <size_t kPerRow, class Digit>
void AddDigit(Point* r, const std::array<Precomputed, kPerRow>& row, Digit digit) {
  if (digit > 0) *r = AddPrecomputed(*r, row[digit - 1], false);
  if (digit < 0) *r = AddPrecomputed(*r, row[-digit - 1], true);
}

// S < L.
bool ScalarIsCanonical(const uint8_t s[32]) {
  for (int i = 31; i >= 0; i--) {
    if (s[i] != kL[i]) return s[i] < kL[i];
  }
  return false;
}

// The checks libsodium makes on a key's bytes before it verifies a signature: y below p, and
// not a point of small order. R must pass them too: libsodium refuses a small-order R outright,
// and a non-canonical R can never equal the encoding it is compared with.
bool EncodingAcceptable(const uint8_t s[32], const Constants& c) {
  return IsCanonicalY(s) && !HasSmallOrderY(s, c);
}

}  // namespace

std::unique_ptr<CombTable> BuildNegatedKeyTable(const uint8_t key[32]) {
  const Constants& c = GetConstants();
  if (!EncodingAcceptable(key, c)) return nullptr;
  Point neg_a;
  if (!Decode(key, true, c.d, c.sqrtm1, &neg_a)) return nullptr;
  std::unique_ptr<CombTable> table(new CombTable);
  std::memcpy(table->key_.data(), key, 32);
  FillTable(neg_a, c.d2, &table->rows_);

  // Only points of the prime-order subgroup have L·A = 0; a key with a small-order component
  // (A + T for T of order 2, 4 or 8) is refused here. The table's own rows give L·(-A) in 64
  // additions.
  int8_t digits[64];
  if (!Recode(kL, digits)) return nullptr;
  Point la = Identity();
  for (int i = 1; i < 64; i += 2) AddDigit(&la, table->rows_[i / 2], digits[i]);
  for (int i = 0; i < 4; i++) la = Double(la);
  for (int i = 0; i < 64; i += 2) AddDigit(&la, table->rows_[i / 2], digits[i]);
  if (!IsIdentity(la)) return nullptr;
  return table;
}

bool VerifyWithTable(const CombTable& neg_key, const uint8_t key[32], BytesView msg,
                     const uint8_t sig[64]) {
  const Constants& c = GetConstants();
  const uint8_t* s = sig + 32;
  if (std::memcmp(neg_key.key().data(), key, 32) != 0) return false;
  if (!EncodingAcceptable(key, c)) return false;
  if (!ScalarIsCanonical(s)) return false;
  if (!EncodingAcceptable(sig, c)) return false;

  crypto_hash_sha512_state hs;
  uint8_t wide[64];
  crypto_hash_sha512_init(&hs);
  crypto_hash_sha512_update(&hs, sig, 32);
  crypto_hash_sha512_update(&hs, key, 32);
  crypto_hash_sha512_update(&hs, msg.data(), msg.size());
  crypto_hash_sha512_final(&hs, wide);
  uint8_t h[32];
  crypto_core_ed25519_scalar_reduce(h, wide);

  int16_t es[32];
  int8_t eh[64];
  if (!Recode8(s, es) || !Recode(h, eh)) return false;
  const CombRows& neg_a = neg_key.rows();
  // -h·A: odd digits first, times 16, then even digits; then s·B a byte at a time.
  Point r = Identity();
  for (int i = 1; i < 64; i += 2) AddDigit(&r, neg_a[i / 2], eh[i]);
  for (int i = 0; i < 4; i++) r = Double(r);
  for (int i = 0; i < 64; i += 2) AddDigit(&r, neg_a[i / 2], eh[i]);
  for (int j = 0; j < 32; j++) AddDigit(&r, c.base[j], es[j]);
  uint8_t check[32];
  Encode(check, r);
  return std::memcmp(check, sig, 32) == 0;
}

}  // namespace qov::libp2p::crypto::internal::ed25519
