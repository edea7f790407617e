#include "pkg/libp2p/crypto/ed25519_comb.h"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace qov::libp2p::crypto::internal::ed25519 {

namespace {

// Extended coordinates: x = X/Z, y = Y/Z, x·y = T/Z.
struct Point {
  Fe X, Y, Z, T;
};

struct Constants {
  Fe d, d2, sqrtm1;
  CombTable base;  // multiples of the base point B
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

// Decodes a point; the x sign is flipped when negate is set. False if y is not on the curve.
bool Decode(const uint8_t s[32], bool negate, const Fe& d, const Fe& sqrtm1, Point* out) {
  Fe y = FromBytes(s);
  Fe yy = Sq(y);
  Fe u = Sub(yy, FeOne());           // y² - 1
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

// Rows of k·256^j·p, made affine with one shared inversion.
void FillTable(const Point& p, const Fe& d2, CombTable* table) {
  std::vector<Point> pts(32 * 8);
  Point row_base = p;
  for (int j = 0; j < 32; j++) {
    pts[j * 8] = row_base;
    for (int k = 1; k < 8; k++) pts[j * 8 + k] = AddPoints(pts[j * 8 + k - 1], row_base, d2);
    if (j < 31) {
      for (int i = 0; i < 8; i++) row_base = Double(row_base);
    }
  }
  // Montgomery's trick: prefix products of Z, one inversion, then walk back.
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
    table->rows[i / 8][i % 8] =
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
    // B has y = 4/5 and a positive x.
    uint8_t b[32];
    ToBytes(b, Mul(FeSmall(4), Invert(FeSmall(5))));
    Point base;
    Decode(b, false, c->d, c->sqrtm1, &base);
    FillTable(base, c->d2, &c->base);
    return c;
  }();
  return *constants;
}

// Signed radix-16 digits in [-8, 8] of a scalar below 2^255.
void Recode(const uint8_t s[32], int8_t e[64]) {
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
}

void AddDigit(Point* r, const std::array<Precomputed, 8>& row, int8_t digit) {
  if (digit > 0) *r = AddPrecomputed(*r, row[digit - 1], false);
  if (digit < 0) *r = AddPrecomputed(*r, row[-digit - 1], true);
}

// S < L, the group order.
bool ScalarIsCanonical(const uint8_t s[32]) {
  static const uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                 0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  for (int i = 31; i >= 0; i--) {
    if (s[i] != kL[i]) return s[i] < kL[i];
  }
  return false;
}

}  // namespace

std::unique_ptr<CombTable> BuildNegatedKeyTable(const uint8_t key[32]) {
  const Constants& c = GetConstants();
  Point neg_a;
  if (!Decode(key, true, c.d, c.sqrtm1, &neg_a)) return nullptr;
  auto table = std::make_unique<CombTable>();
  FillTable(neg_a, c.d2, table.get());
  return table;
}

bool VerifyWithTable(const CombTable& neg_key, const uint8_t key[32], BytesView msg,
                     const uint8_t sig[64]) {
  const uint8_t* s = sig + 32;
  if (!ScalarIsCanonical(s)) return false;

  crypto_hash_sha512_state hs;
  uint8_t wide[64];
  crypto_hash_sha512_init(&hs);
  crypto_hash_sha512_update(&hs, sig, 32);
  crypto_hash_sha512_update(&hs, key, 32);
  crypto_hash_sha512_update(&hs, msg.data(), msg.size());
  crypto_hash_sha512_final(&hs, wide);
  uint8_t h[32];
  crypto_core_ed25519_scalar_reduce(h, wide);

  int8_t es[64], eh[64];
  Recode(s, es);
  Recode(h, eh);
  const CombTable& base = GetConstants().base;
  // s·B - h·A: odd digits first, times 16, then even digits.
  Point r = Identity();
  for (int i = 1; i < 64; i += 2) {
    AddDigit(&r, base.rows[i / 2], es[i]);
    AddDigit(&r, neg_key.rows[i / 2], eh[i]);
  }
  for (int i = 0; i < 4; i++) r = Double(r);
  for (int i = 0; i < 64; i += 2) {
    AddDigit(&r, base.rows[i / 2], es[i]);
    AddDigit(&r, neg_key.rows[i / 2], eh[i]);
  }
  uint8_t check[32];
  Encode(check, r);
  if (std::memcmp(check, sig, 32) != 0) return false;
  // An R of small order is refused even when the equation holds. 8·R lies in the prime-order
  // subgroup, so it has x = 0 only if it is the identity.
  Point r8 = Double(Double(Double(r)));
  return !IsZero(r8.X);
}

}  // namespace qov::libp2p::crypto::internal::ed25519
