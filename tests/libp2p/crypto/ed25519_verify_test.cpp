// VerifyEd25519 against libsodium's crypto_sign_verify_detached on hostile keys and signatures,
// on each of its paths: a key seen for the first time (libsodium), a key with a table (after it
// signed twice, and after a caller noted it without any check), and a key whose table was pushed
// out of the cache. Forged signatures here satisfy the verification equation s·B = R + h·A, so
// only the checks on the key, on R and on S stand between them and acceptance.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "pkg/libp2p/crypto/ed25519_comb.h"
#include "pkg/libp2p/crypto/ed25519_key_tables.h"
#include "pkg/libp2p/crypto/key_internal.h"

namespace qov::libp2p::crypto::internal {
namespace {

using Point = std::array<uint8_t, 32>;  // an encoded point, canonical or not
using Scalar = std::array<uint8_t, 32>;
using Sig = std::array<uint8_t, 64>;

Point Hex32(const char* hex) {
  Point out{};
  size_t len = 0;
  EXPECT_EQ(sodium_hex2bin(out.data(), out.size(), hex, std::strlen(hex), nullptr, &len, nullptr),
            0);
  EXPECT_EQ(len, 32u) << hex;
  return out;
}

std::string Hex(const uint8_t* b, size_t n) {
  std::string out(2 * n + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), b, n);
  out.pop_back();
  return out;
}

// --- group arithmetic, through libsodium only --------------------------------------------

const Point kIdentity = Hex32("0100000000000000000000000000000000000000000000000000000000000000");

Point Add(const Point& p, const Point& q) {
  Point r;
  EXPECT_EQ(crypto_core_ed25519_add(r.data(), p.data(), q.data()), 0);
  return r;
}

Point Times(const Point& p, unsigned k) {
  Point r = kIdentity;
  for (unsigned i = 0; i < k; i++) r = Add(r, p);
  return r;
}

Point BaseTimes(const Scalar& s) {
  Point r;
  EXPECT_EQ(crypto_scalarmult_ed25519_base_noclamp(r.data(), s.data()), 0);
  return r;
}

Scalar RandomScalar(std::mt19937_64& rng) {
  uint8_t wide[64];
  for (auto& b : wide) b = static_cast<uint8_t>(rng());
  Scalar s;
  crypto_core_ed25519_scalar_reduce(s.data(), wide);
  return s;
}

Scalar ScalarMul(const Scalar& a, const Scalar& b) {
  Scalar r;
  crypto_core_ed25519_scalar_mul(r.data(), a.data(), b.data());
  return r;
}

Scalar ScalarAdd(const Scalar& a, const Scalar& b) {
  Scalar r;
  crypto_core_ed25519_scalar_add(r.data(), a.data(), b.data());
  return r;
}

// H(R || key || msg) mod L.
Scalar Hram(const uint8_t r[32], const Point& key, const Bytes& msg) {
  crypto_hash_sha512_state hs;
  uint8_t wide[64];
  crypto_hash_sha512_init(&hs);
  crypto_hash_sha512_update(&hs, r, 32);
  crypto_hash_sha512_update(&hs, key.data(), 32);
  crypto_hash_sha512_update(&hs, msg.data(), msg.size());
  crypto_hash_sha512_final(&hs, wide);
  Scalar h;
  crypto_core_ed25519_scalar_reduce(h.data(), wide);
  return h;
}

// s + k·L as a 256-bit number (not reduced), or nothing if it needs more than 256 bits.
std::optional<Scalar> PlusMultipleOfL(const uint8_t s[32], unsigned k) {
  Scalar l_minus_1, one{1};
  crypto_core_ed25519_scalar_negate(l_minus_1.data(), one.data());
  Scalar out;
  std::memcpy(out.data(), s, 32);
  for (unsigned j = 0; j < k; j++) {
    unsigned carry = 1;  // L = (L - 1) + 1
    for (int i = 0; i < 32; i++) {
      unsigned v = out[i] + l_minus_1[i] + carry;
      out[i] = static_cast<uint8_t>(v);
      carry = v >> 8;
    }
    if (carry != 0) return std::nullopt;
  }
  return out;
}

Sig Join(const Point& r, const Scalar& s) {
  Sig sig;
  std::memcpy(sig.data(), r.data(), 32);
  std::memcpy(sig.data() + 32, s.data(), 32);
  return sig;
}

Bytes Message(const std::string& base, uint32_t counter) {
  Bytes m = ToBytes(base);
  for (int i = 0; i < 4; i++) m.push_back(static_cast<uint8_t>(counter >> (8 * i)));
  return m;
}

// The first message base||counter whose h for (R, key) satisfies want.
template <typename Pred>
Bytes Grind(const std::string& base, const uint8_t r[32], const Point& key, Pred want) {
  for (uint32_t n = 0;; n++) {
    Bytes m = Message(base, n);
    if (want(Hram(r, key, m))) return m;
  }
}

// --- the points of small order -------------------------------------------------------------

struct SmallOrderEncoding {
  const char* name;
  Point bytes;
  Point point;  // the canonical encoding of the same point
  unsigned order;
};

// Every encoding libsodium decodes to one of the 8 points of order dividing 8: the 8 canonical
// ones, x = 0 with the sign bit set, and y = p, p + 1 (both signs).
std::vector<SmallOrderEncoding> SmallOrderEncodings() {
  const char* y8 = "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05";
  const char* y8_neg = "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85";
  const char* my8 = "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a";
  const char* my8_neg = "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa";
  const char* zero = "0000000000000000000000000000000000000000000000000000000000000000";
  const char* zero_neg = "0000000000000000000000000000000000000000000000000000000000000080";
  const char* one = "0100000000000000000000000000000000000000000000000000000000000000";
  const char* minus_one = "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";
  return {
      {"identity", Hex32(one), Hex32(one), 1},
      {"identity, bit 255 set",
       Hex32("0100000000000000000000000000000000000000000000000000000000000080"), Hex32(one), 1},
      {"identity as y = p + 1",
       Hex32("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), Hex32(one), 1},
      {"identity as y = p + 1, bit 255 set",
       Hex32("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"), Hex32(one), 1},
      {"order 2", Hex32(minus_one), Hex32(minus_one), 2},
      {"order 2, bit 255 set",
       Hex32("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"), Hex32(minus_one),
       2},
      {"order 4, x even", Hex32(zero), Hex32(zero), 4},
      {"order 4, x odd", Hex32(zero_neg), Hex32(zero_neg), 4},
      {"order 4 as y = p",
       Hex32("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), Hex32(zero), 4},
      {"order 4 as y = p, bit 255 set",
       Hex32("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"), Hex32(zero_neg),
       4},
      {"order 8, y8", Hex32(y8), Hex32(y8), 8},
      {"order 8, y8, x odd", Hex32(y8_neg), Hex32(y8_neg), 8},
      {"order 8, -y8", Hex32(my8), Hex32(my8), 8},
      {"order 8, -y8, x odd", Hex32(my8_neg), Hex32(my8_neg), 8},
  };
}

// The seven points of small order other than the identity, each once.
std::vector<SmallOrderEncoding> Torsion() {
  std::vector<SmallOrderEncoding> out;
  for (const auto& e : SmallOrderEncodings()) {
    if (e.order > 1 && e.bytes == e.point) out.push_back(e);
  }
  return out;
}

// The multiple k·t (0 <= k < order) that equals p, or nothing.
std::optional<unsigned> SmallLog(const SmallOrderEncoding& t, const Point& p) {
  for (unsigned k = 0; k < t.order; k++) {
    if (Times(t.point, k) == p) return k;
  }
  return std::nullopt;
}

unsigned Mod(const Scalar& h, unsigned order) { return h[0] % order; }  // order divides 8

// The fixtures themselves: eight distinct points, each of the order stated, and libsodium
// refuses every encoding as a key point.
TEST(Ed25519Verify, SmallOrderFixturesAreThePointsOfOrderDividingEight) {
  std::vector<Point> distinct;
  for (const auto& e : SmallOrderEncodings()) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(Times(e.point, e.order), kIdentity);
    if (e.order > 1) {
      EXPECT_NE(Times(e.point, e.order / 2), kIdentity);
    }
    EXPECT_EQ(crypto_core_ed25519_is_valid_point(e.bytes.data()), 0);
    if (std::find(distinct.begin(), distinct.end(), e.point) == distinct.end()) {
      distinct.push_back(e.point);
    }
  }
  EXPECT_EQ(distinct.size(), 8u);
  EXPECT_EQ(Torsion().size(), 7u);
}

// --- running cases on every path ---------------------------------------------------------

struct Case {
  std::string name;
  Point key;
  Bytes msg;
  Sig sig;
  std::optional<bool> expect;  // libsodium's verdict, when the case states it
};

struct Signer {
  Point pk;
  uint8_t sk[64];
  Scalar a;  // the secret scalar: pk = a·B
};

Signer SignerFromSeed(std::mt19937_64& rng) {
  uint8_t seed[32];
  for (auto& b : seed) b = static_cast<uint8_t>(rng());
  Signer s;
  crypto_sign_seed_keypair(s.pk.data(), s.sk, seed);
  uint8_t az[64], wide[64] = {};
  crypto_hash_sha512(az, seed, 32);
  az[0] &= 248;
  az[31] &= 127;
  az[31] |= 64;
  std::memcpy(wide, az, 32);
  crypto_core_ed25519_scalar_reduce(s.a.data(), wide);
  return s;
}

bool Sodium(const Point& key, const Bytes& msg, const Sig& sig) {
  return crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), key.data()) == 0;
}

bool Verify(const Case& c) { return VerifyEd25519(c.key, c.msg, c.sig); }

bool HasTable(const Point& key) { return Ed25519KeyTables::Shared().Find(key.data()) != nullptr; }

// Gives 64 new keys tables, which pushes every older table out of the cache.
void FillCacheWithOtherKeys(std::mt19937_64& rng) {
  for (size_t i = 0; i < Ed25519KeyTables::kMaxTables; i++) {
    Signer s = SignerFromSeed(rng);
    for (int n = 0; n < 2; n++) {
      Bytes msg = Message("filler", static_cast<uint32_t>(n));
      Sig sig;
      crypto_sign_detached(sig.data(), nullptr, msg.data(), msg.size(), s.sk);
      ASSERT_TRUE(VerifyEd25519(s.pk, msg, sig));
    }
    ASSERT_TRUE(HasTable(s.pk));
  }
}

// Checks every case on every path. `valid_key` says which keys are valid points of the
// prime-order group, the only ones that may ever get a table. Keys go through in groups small
// enough for all of a group's tables to fit in the cache at once.
void CheckOnEveryPath(const std::vector<Case>& cases, const std::map<Point, bool>& valid_key,
                      std::mt19937_64& rng) {
  std::map<Point, std::vector<const Case*>> by_key;
  for (const Case& c : cases) by_key[c.key].push_back(&c);
  ASSERT_EQ(by_key.size(), valid_key.size());

  std::vector<Point> keys;
  for (const auto& [key, unused] : by_key) keys.push_back(key);
  const size_t group = Ed25519KeyTables::kMaxTables / 2;
  for (size_t start = 0; start < keys.size(); start += group) {
    std::vector<Point> batch(keys.begin() + start,
                             keys.begin() + std::min(keys.size(), start + group));
    auto check_all = [&](const char* path) {
      for (const Point& key : batch) {
        for (const Case* c : by_key[key]) {
          const bool want = Sodium(c->key, c->msg, c->sig);
          if (c->expect) {
            ASSERT_EQ(want, *c->expect) << "fixture: " << c->name;
          }
          EXPECT_EQ(Verify(*c), want) << path << ": " << c->name << " key " << Hex(key.data(), 32)
                                      << " sig " << Hex(c->sig.data(), 64);
        }
      }
    };

    for (const Point& key : batch) {
      ASSERT_FALSE(HasTable(key)) << Hex(key.data(), 32);
    }
    check_all("first use");

    // Every key gets every chance to earn a table: its accepted signatures go through twice
    // more, and the cache is told twice that it verified, as a careless caller might.
    for (const Point& key : batch) {
      for (const Case* c : by_key[key]) {
        if (Sodium(c->key, c->msg, c->sig)) {
          EXPECT_TRUE(Verify(*c));
          EXPECT_TRUE(Verify(*c));
        }
      }
      Ed25519KeyTables::Shared().NoteVerified(key.data());
      Ed25519KeyTables::Shared().NoteVerified(key.data());
      EXPECT_EQ(HasTable(key), valid_key.at(key)) << Hex(key.data(), 32);
    }
    check_all("with table");

    FillCacheWithOtherKeys(rng);
    for (const Point& key : batch) {
      ASSERT_FALSE(HasTable(key)) << Hex(key.data(), 32);
    }
    check_all("after eviction");
  }
}

// --- hostile keys -----------------------------------------------------------------------------

// A small-order key T: with h a multiple of 8, h·T vanishes and s·B - h·T = s·B, so R = s·B
// "verifies" any message for anyone.
TEST(Ed25519Verify, SmallOrderKeysVerifyNothing) {
  std::mt19937_64 rng(1);
  std::vector<Case> cases;
  std::map<Point, bool> valid;
  for (const auto& t : SmallOrderEncodings()) {
    valid[t.bytes] = false;
    for (int i = 0; i < 3; i++) {
      Scalar s = RandomScalar(rng);
      Point r = BaseTimes(s);
      Bytes msg = Grind("small-order key", r.data(), t.bytes,
                        [](const Scalar& h) { return Mod(h, 8) == 0; });
      cases.push_back({std::string(t.name) + ": R = s·B", t.bytes, msg, Join(r, s), false});
    }
  }
  CheckOnEveryPath(cases, valid, rng);
}

// A key A + T with T of small order: libsodium accepts a signature by A's scalar exactly when
// h·T vanishes, and never one whose R is of small order, though -h·T = R satisfies the equation.
// Such keys never get a table.
TEST(Ed25519Verify, MixedOrderKeysAgreeWithLibsodiumAndGetNoTable) {
  std::mt19937_64 rng(2);
  std::vector<Case> cases;
  std::map<Point, bool> valid;
  for (const auto& t : Torsion()) {
    Signer base = SignerFromSeed(rng);
    const Point key = Add(base.pk, t.point);
    valid[key] = false;
    ASSERT_EQ(crypto_core_ed25519_is_valid_point(key.data()), 0) << t.name;
    const std::string name = std::string("A + ") + t.name;

    for (bool vanishes : {true, true, false}) {
      Scalar r = RandomScalar(rng);
      Point big_r = BaseTimes(r);
      Bytes msg = Grind(name, big_r.data(), key,
                        [&](const Scalar& h) { return (Mod(h, t.order) == 0) == vanishes; });
      Scalar s = ScalarAdd(r, ScalarMul(Hram(big_r.data(), key, msg), base.a));
      cases.push_back(
          {name + (vanishes ? ": h·T = 0" : ": h·T != 0"), key, msg, Join(big_r, s), vanishes});
    }
    for (const auto& small : SmallOrderEncodings()) {
      auto log = SmallLog(t, small.point);
      if (!log) continue;
      // S = h·a, so s·B - h·(A + T) = -h·T; the message is chosen to make that R.
      Bytes msg = Grind(name + small.name, small.bytes.data(), key, [&](const Scalar& h) {
        return (t.order - Mod(h, t.order)) % t.order == *log;
      });
      Scalar s = ScalarMul(Hram(small.bytes.data(), key, msg), base.a);
      cases.push_back({name + ", R " + small.name, key, msg, Join(small.bytes, s), false});
    }
  }
  CheckOnEveryPath(cases, valid, rng);
}

// Keys with y = p .. p + 18 (either sign) are not canonical: libsodium refuses them, whatever
// point they reduce to. Those reducing to a small-order point are forged as above; the others are
// tried with signatures whose R = s·B would verify if h·A vanished.
TEST(Ed25519Verify, NonCanonicalKeysVerifyNothing) {
  std::mt19937_64 rng(3);
  std::vector<Case> cases;
  std::map<Point, bool> valid;
  for (int k = 0; k <= 18; k++) {
    for (uint8_t sign : {0x00, 0x80}) {
      Point key;
      key.fill(0xff);
      key[0] = static_cast<uint8_t>(0xed + k);
      key[31] = static_cast<uint8_t>(0x7f | sign);
      valid[key] = false;
      const std::string name = "key y = p + " + std::to_string(k) + (sign ? ", bit 255 set" : "");
      for (int i = 0; i < 2; i++) {
        Scalar s = RandomScalar(rng);
        Point r = BaseTimes(s);
        Bytes msg = Grind(name, r.data(), key, [](const Scalar& h) { return Mod(h, 8) == 0; });
        cases.push_back({name, key, msg, Join(r, s), false});
      }
    }
  }
  CheckOnEveryPath(cases, valid, rng);
}

// --- hostile signatures on a valid key --------------------------------------------------------

// S and S + k·L satisfy the same equation; only S < L is accepted. S + 8·L and S + 2^255 have
// bit 255 set.
TEST(Ed25519Verify, ScalarsFromLUpAreRefused) {
  std::mt19937_64 rng(4);
  std::vector<Case> cases;
  std::map<Point, bool> valid;
  for (int n = 0; n < 4; n++) {
    Signer signer = SignerFromSeed(rng);
    valid[signer.pk] = true;
    for (int m = 0; m < 2; m++) {
      Bytes msg = Message("malleable", static_cast<uint32_t>(m));
      Sig sig;
      crypto_sign_detached(sig.data(), nullptr, msg.data(), msg.size(), signer.sk);
      cases.push_back({"valid", signer.pk, msg, sig, true});
      for (unsigned k : {1u, 2u, 3u, 8u}) {
        auto bigger = PlusMultipleOfL(sig.data() + 32, k);
        ASSERT_TRUE(bigger);
        Sig bad = sig;
        std::memcpy(bad.data() + 32, bigger->data(), 32);
        cases.push_back({"S + " + std::to_string(k) + "·L", signer.pk, msg, bad, false});
      }
      Sig top = sig;
      top[63] |= 0x80;
      cases.push_back({"S + 2^255", signer.pk, msg, top, false});
      Sig l = sig;
      auto exactly_l = PlusMultipleOfL(Scalar{}.data(), 1);
      std::memcpy(l.data() + 32, exactly_l->data(), 32);
      cases.push_back({"S = L", signer.pk, msg, l, false});
    }
  }
  CheckOnEveryPath(cases, valid, rng);
}

// R of small order: with S = h·a the equation reduces to R = identity, which holds for the
// identity's encodings; every small-order R is refused, and so is every R with y = p .. p + 18.
TEST(Ed25519Verify, SmallOrderAndNonCanonicalRAreRefused) {
  std::mt19937_64 rng(5);
  std::vector<Case> cases;
  std::map<Point, bool> valid;
  Signer signer = SignerFromSeed(rng);
  valid[signer.pk] = true;
  std::vector<std::pair<std::string, Point>> rs;
  for (const auto& e : SmallOrderEncodings()) rs.emplace_back(e.name, e.bytes);
  for (int k = 0; k <= 18; k++) {
    for (uint8_t sign : {0x00, 0x80}) {
      Point r;
      r.fill(0xff);
      r[0] = static_cast<uint8_t>(0xed + k);
      r[31] = static_cast<uint8_t>(0x7f | sign);
      rs.emplace_back("y = p + " + std::to_string(k) + (sign ? ", bit 255 set" : ""), r);
    }
  }
  for (const auto& [name, r] : rs) {
    Bytes msg = Message("R " + name, 0);
    Scalar s = ScalarMul(Hram(r.data(), signer.pk, msg), signer.a);
    cases.push_back({"R " + name + ", S = h·a", signer.pk, msg, Join(r, s), false});
    cases.push_back(
        {"R " + name + ", random S", signer.pk, msg, Join(r, RandomScalar(rng)), false});
  }
  // A valid signature on the same key, so that the key earns its table.
  for (int m = 0; m < 2; m++) {
    Bytes msg = Message("valid", static_cast<uint32_t>(m));
    Sig sig;
    crypto_sign_detached(sig.data(), nullptr, msg.data(), msg.size(), signer.sk);
    cases.push_back({"valid", signer.pk, msg, sig, true});
  }
  CheckOnEveryPath(cases, valid, rng);
}

// Bit 255 of a key is the sign of x: flipping it gives -A, a different valid key whose scalar
// is -a. Signatures by a do not verify under -A; signatures by -a do.
TEST(Ed25519Verify, TheKeySignBitNamesAnotherKey) {
  std::mt19937_64 rng(6);
  std::vector<Case> cases;
  std::map<Point, bool> valid;
  for (int n = 0; n < 4; n++) {
    Signer signer = SignerFromSeed(rng);
    Point negated = signer.pk;
    negated[31] ^= 0x80;
    Scalar minus_a;
    crypto_core_ed25519_scalar_negate(minus_a.data(), signer.a.data());
    ASSERT_EQ(BaseTimes(minus_a), negated);
    valid[negated] = true;
    for (int m = 0; m < 3; m++) {
      Bytes msg = Message("sign bit", static_cast<uint32_t>(m));
      Sig by_a;
      crypto_sign_detached(by_a.data(), nullptr, msg.data(), msg.size(), signer.sk);
      cases.push_back({"signed by a", negated, msg, by_a, false});
      Scalar r = RandomScalar(rng);
      Point big_r = BaseTimes(r);
      Scalar s = ScalarAdd(r, ScalarMul(Hram(big_r.data(), negated, msg), minus_a));
      cases.push_back({"signed by -a", negated, msg, Join(big_r, s), true});
    }
  }
  CheckOnEveryPath(cases, valid, rng);
}

// --- random cases -----------------------------------------------------------------------------

// Keys of every kind with signatures of every kind, built at random from a fixed seed, compared
// with libsodium on every path.
TEST(Ed25519Verify, RandomCasesAgreeWithLibsodium) {
  std::mt19937_64 rng(25519);
  const auto small = SmallOrderEncodings();
  const auto torsion = Torsion();
  std::vector<Case> cases;
  std::map<Point, bool> valid;
  for (int n = 0; n < 120; n++) {
    // key = a·B + t when a is known; otherwise bytes with no known scalar.
    Point key;
    std::optional<Scalar> a;
    const SmallOrderEncoding* t = nullptr;
    std::string kind;
    switch (rng() % 12) {
      case 0: {
        key = small[rng() % small.size()].bytes;
        kind = "small order";
        break;
      }
      case 1: {
        for (auto& b : key) b = static_cast<uint8_t>(rng());
        kind = "random bytes";
        break;
      }
      case 2: {
        key.fill(0xff);
        key[0] = static_cast<uint8_t>(0xed + rng() % 19);
        key[31] = static_cast<uint8_t>(rng() % 2 ? 0xff : 0x7f);
        kind = "y >= p";
        break;
      }
      case 3:
      case 4: {
        Signer s = SignerFromSeed(rng);
        t = &torsion[rng() % torsion.size()];
        key = Add(s.pk, t->point);
        a = s.a;
        kind = std::string("A + ") + t->name;
        break;
      }
      case 5: {
        Signer s = SignerFromSeed(rng);
        key = s.pk;
        key[31] ^= 0x80;
        a.emplace();
        crypto_core_ed25519_scalar_negate(a->data(), s.a.data());
        kind = "-A";
        break;
      }
      default: {
        Signer s = SignerFromSeed(rng);
        key = s.pk;
        a = s.a;
        kind = "valid";
      }
    }
    if (valid.contains(key)) continue;  // a small-order encoding drawn twice
    valid[key] = crypto_core_ed25519_is_valid_point(key.data()) != 0;

    for (int m = 0; m < 25; m++) {
      Bytes msg(rng() % 200);
      for (auto& b : msg) b = static_cast<uint8_t>(rng());
      Scalar r = RandomScalar(rng);
      Point big_r = BaseTimes(r);
      Scalar h = Hram(big_r.data(), key, msg);
      // Signed by a if a is known, else R = r·B with S = r, which the equation accepts when
      // h·A vanishes.
      Sig sig = Join(big_r, a ? ScalarAdd(r, ScalarMul(h, *a)) : r);
      std::string how = "signed";
      switch (rng() % 8) {
        case 0:
          sig[rng() % 64] ^= static_cast<uint8_t>(1u << (rng() % 8));
          how = "bit flipped";
          break;
        case 1: {
          auto bigger = PlusMultipleOfL(sig.data() + 32, 1 + static_cast<unsigned>(rng() % 8));
          if (bigger) std::memcpy(sig.data() + 32, bigger->data(), 32);
          how = "S + k·L";
          break;
        }
        case 2: {
          const Point& sr = small[rng() % small.size()].bytes;
          std::memcpy(sig.data(), sr.data(), 32);
          Scalar hs = Hram(sr.data(), key, msg);
          Scalar s = a ? ScalarMul(hs, *a) : RandomScalar(rng);
          std::memcpy(sig.data() + 32, s.data(), 32);
          how = "small-order R";
          break;
        }
        case 3:
          for (auto& b : sig) b = static_cast<uint8_t>(rng());
          how = "random bytes";
          break;
        case 4:
          for (int i = 32; i < 64; i++) sig[i] = static_cast<uint8_t>(rng());
          how = "random S";
          break;
        default:
          break;
      }
      cases.push_back({kind + ", " + how, key, msg, sig, std::nullopt});
    }
  }
  CheckOnEveryPath(cases, valid, rng);
}

}  // namespace
}  // namespace qov::libp2p::crypto::internal
