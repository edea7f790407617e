/*
 * Exercises Ed25519 keys from seed to signature: fixed vectors pin exact bytes, while freshly
 * generated keys are rearranged or damaged to probe what loading and verification accept. Each
 * test builds its own keys and shares only the constant vector table, so the tests may run in any
 * order. Results are asserted before their value is first used, because a fatal assertion ends the
 * test there.
 */
#include <gtest/gtest.h>

#include "pkg/libp2p/crypto/keys.h"

namespace qov::libp2p::crypto {
namespace {

// A malformed literal is recorded as a failure without stopping the test, so the caller continues
// with whatever was decoded.
Bytes hex(std::string_view h) {
  Bytes out;
  EXPECT_TRUE(HexDecode(h, &out)) << h;
  return out;
}

// RFC 8032 section 7.1, tests 1 and 2.
struct Rfc8032Case {
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};
const Rfc8032Case kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
     "b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f1"
     "1d8c387b2eaeb4302aeeb00d291612bb0c00"},
};

TEST(Ed25519PrivateKey, SignsRfc8032Vectors) {
  for (const auto& c : kRfc8032) {
    SCOPED_TRACE(c.seed);
    auto key = Ed25519PrivateKey::FromSeed(hex(c.seed));
    ASSERT_TRUE(key);
    EXPECT_EQ(HexEncode(key.value().GetPublic().raw()), c.public_key);
    EXPECT_EQ(HexEncode(key.value().seed()), c.seed);
    // The 64-byte form is the 32-byte seed followed by the 32-byte public key, hence the two hex
    // columns joined.
    EXPECT_EQ(HexEncode(key.value().bytes()), std::string(c.seed) + c.public_key);
    Bytes msg = hex(c.message);
    // Ed25519 signing is deterministic, so the signature can be compared byte for byte.
    EXPECT_EQ(HexEncode(key.value().Sign(msg)), c.signature);

    // Verification goes through a key rebuilt from the raw public bytes, independent of the
    // private key object.
    auto pub = PublicKey::FromRaw(KeyType::kEd25519, hex(c.public_key));
    ASSERT_TRUE(pub);
    EXPECT_TRUE(pub.value().Verify(msg, hex(c.signature)));
  }
}

TEST(Ed25519PrivateKey, LoadsTheLibp2pPrivateKeyVector) {
  const Bytes private_pb = hex(
      "080112407e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d1ed1e8fae2c4a144b8"
      "be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e");
  const Bytes public_pb =
      hex("080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e");
  auto key = Ed25519PrivateKey::Unmarshal(private_pb);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key.value().Marshal(), private_pb);
  EXPECT_EQ(key.value().GetPublic().Marshal(), public_pb);
}

TEST(Ed25519PrivateKey, AcceptsEveryStoredForm) {
  auto gen = Ed25519PrivateKey::Generate();
  ASSERT_TRUE(gen);
  const Bytes& full = gen.value().bytes();
  ASSERT_EQ(full.size(), 64u);
  Bytes legacy = full;
  // Repeats the public half after the 64 bytes, giving 64 + 32 = 96.
  legacy.insert(legacy.end(), full.begin() + 32, full.end());
  for (const Bytes& form : {full, Bytes(full.begin(), full.begin() + 32), legacy}) {
    auto key = Ed25519PrivateKey::FromBytes(form);
    ASSERT_TRUE(key) << form.size() << ": " << key.error().message();
    // All three sizes, 64, 32 and 96, must load to the same 64-byte form.
    EXPECT_EQ(key.value().bytes(), full);
  }
}

TEST(Ed25519PrivateKey, RefusesInconsistentOrMisSizedKeys) {
  auto gen = Ed25519PrivateKey::Generate();
  ASSERT_TRUE(gen);
  Bytes full = gen.value().bytes();
  Bytes wrong_public = full;
  // Byte 40 lies in the public half (32 to 63), so the seed no longer derives it.
  wrong_public[40] ^= 1;
  Bytes legacy_mismatch = full;
  legacy_mismatch.insert(legacy_mismatch.end(), full.begin() + 32, full.end());
  // Byte 95 ends the repeated public key. The first 64 bytes stay consistent, so only comparing
  // the two copies can reveal the change.
  legacy_mismatch[95] ^= 1;
  for (const Bytes& bad : {wrong_public, legacy_mismatch, Bytes(63, 1), Bytes(65, 1), Bytes{}}) {
    EXPECT_FALSE(Ed25519PrivateKey::FromBytes(bad)) << bad.size();
  }
  auto short_key = Ed25519PrivateKey::FromBytes(Bytes(63, 1));
  EXPECT_EQ(short_key.error().message(), "expected ed25519 data size to be 64 or 96, got 63");
  EXPECT_FALSE(Ed25519PrivateKey::FromSeed(Bytes(31, 1)));
  // A private key protobuf of another type is refused.
  Bytes secp = hex("0802122053DADF1D5A164D6B4ACDB15E24AA4C5B1D3461BDBD42ABEDB0A4404D56CED8FB");
  EXPECT_FALSE(Ed25519PrivateKey::Unmarshal(secp));
}

TEST(Ed25519PublicKey, VerifyRejectsAnyFlippedBit) {
  auto key = Ed25519PrivateKey::Generate();
  ASSERT_TRUE(key);
  PublicKey pub = key.value().GetPublic();
  Bytes msg = ToBytes("libp2p-record");
  Bytes sig = key.value().Sign(msg);
  ASSERT_TRUE(pub.Verify(msg, sig));
  // Step 13 is odd, so the flips reach every position within a byte and both signature halves. For
  // example, bit 13 is byte 1, mask 0x20.
  for (size_t bit = 0; bit < sig.size() * 8; bit += 13) {
    Bytes bad = sig;
    bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(pub.Verify(msg, bad)) << bit;
  }
  Bytes other_msg = msg;
  other_msg.back() ^= 1;
  EXPECT_FALSE(pub.Verify(other_msg, sig));
  EXPECT_FALSE(pub.Verify(msg, BytesView(sig).first(63)));
  EXPECT_FALSE(pub.Verify(msg, Bytes{}));
  auto other = Ed25519PrivateKey::Generate();
  EXPECT_FALSE(other.value().GetPublic().Verify(msg, sig));
}

}  // namespace
}  // namespace qov::libp2p::crypto
