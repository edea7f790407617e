/*
 * Pins the path from a public key to a peer ID and back: key protobuf, multihash, then base58 or
 * CID text. Multihash framing comes first because the IDs are built on it, and fixed vectors then
 * tie each stage to known bytes and strings. The later cases probe the limits: a SHA-256 digest
 * must have 32 bytes, an inlined key may have up to 42. The tests share only the hex helper, so
 * they can run in any order.
 */
#include "pkg/libp2p/multiformats/peer_id.h"

#include <gtest/gtest.h>

#include "pkg/libp2p/crypto/keys.h"
#include "pkg/libp2p/multiformats/multihash.h"

namespace qov::libp2p {
namespace {

using multiformats::DecodeMultihash;
using multiformats::EncodeMultihash;

// The check is non-fatal because gtest's ASSERT macros need a function returning void, so after
// bad hex the test is marked failed but goes on.
Bytes hex(std::string_view h) {
  Bytes out;
  EXPECT_TRUE(HexDecode(h, &out)) << h;
  return out;
}

TEST(Multihash, EncodesAndDecodes) {
  Bytes digest = hex("00112233");
  Bytes mh = EncodeMultihash(0x12, digest);
  EXPECT_EQ(HexEncode(mh), "120400112233");
  auto got = DecodeMultihash(mh);
  ASSERT_TRUE(got);
  EXPECT_EQ(got.value().code, 0x12u);
  EXPECT_EQ(got.value().digest, digest);
  // Two-byte codes (blake2b-256 is 0xb220) and empty digests are fine.
  auto wide = DecodeMultihash(hex("a0e40200"));
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide.value().code, 0xb220u);
  EXPECT_TRUE(wide.value().digest.empty());
  // SHA-256 of "foo".
  EXPECT_EQ(HexEncode(multiformats::Sha256Multihash(ToBytes("foo"))),
            "12202c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae");
}

TEST(Multihash, RefusesLengthMismatchAndBadVarints) {
  // In order: no code, no length, three bytes promised but two given, one promised but two given,
  // a zero length padded to two bytes, and a code and a length that stop in mid-varint. The digest
  // must fill the input exactly, so surplus bytes fail as well.
  for (const char* h : {"", "12", "1203aabb", "1201aabb", "128000", "80", "12ff"}) {
    EXPECT_FALSE(DecodeMultihash(hex(h))) << h;
  }
}

struct KeyVector {
  const char* name;
  const char* public_key_protobuf;  // hex
  const char* base58;
  const char* cid;
};

// Public keys from the libp2p peer ID test vectors; their IDs were computed independently.
const KeyVector kVectors[] = {
    {"ed25519", "080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e",
     "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq",
     "bafzaajaiaejcahwr5d5ofrfbis4l5d6uwr57hu5tjodrypfm6yaq6dsc2r2pzyt6"},
    {"secp256k1", "08021221037777e994e452c21604f91de093ce415f5432f701dd8cd1a7a6fea0e630bfca99",
     "16Uiu2HAmLhLvBoYaoZfaMUKuibM6ac163GwKY74c5kiSLg5KvLpY",
     "bafzaajiiaijcca3xo7uzjzcsyilaj6i54cj44qk7kqzpoao5rti2pjx6udtdbp6kte"},
    {"ecdsa",
     "0803125b3059301306072a8648ce3d020106082a8648ce3d03010703420004de3d300fa36ae0e8f5d530899d83"
     "abab44abf3161f162a4bc901d8e6ecda020e8b6d5f8da30525e71d6851510c098e5c47c646a597fb4dcec034e9"
     "f77c409e62",
     "QmVMT29id3TUASyfZZ6k9hmNyc2nYabCo4uMSpDw4zrgDk",
     "bafzbeidigywdclqvl5hxfefwp5onbffcfife7pza57mmfb4tiqmtkdjw64"},
};

TEST(PeerId, MatchesKnownVectorsForEachKeyType) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    Bytes protobuf = hex(v.public_key_protobuf);
    auto key = crypto::PublicKey::Unmarshal(protobuf);
    ASSERT_TRUE(key) << key.error().message();
    // The ID is derived from the serialized key, so a Marshal that changed one byte would give the
    // same key another ID.
    EXPECT_EQ(key.value().Marshal(), protobuf);

    PeerId id = PeerId::FromPublicKey(key.value());
    EXPECT_EQ(id.ToBase58(), v.base58);
    EXPECT_EQ(id.ToCid(), v.cid);

    for (const char* text : {v.base58, v.cid}) {
      auto decoded = PeerId::Decode(text);
      ASSERT_TRUE(decoded) << decoded.error().message();
      EXPECT_EQ(decoded.value(), id);
    }
    auto from_bytes = PeerId::FromBytes(id.bytes());
    ASSERT_TRUE(from_bytes);
    EXPECT_EQ(from_bytes.value(), id);

    // Inlined keys come back out of the ID; hashed ones cannot.
    auto extracted = id.ExtractPublicKey();
    // The limit applies to the whole protobuf, not the raw key. Here ed25519 takes 36 bytes and
    // secp256k1 37, so both are inlined, while ECDSA takes 95 and is hashed.
    if (protobuf.size() <= 42) {
      ASSERT_TRUE(extracted) << extracted.error().message();
      EXPECT_EQ(extracted.value(), key.value());
    } else {
      ASSERT_FALSE(extracted);
      EXPECT_TRUE(is(extracted.error(), ErrorKind::kNotFound));
    }
  }
}

TEST(PeerId, AllZeroEd25519KeyHasInlinedID) {
  auto key = crypto::PublicKey::FromRaw(crypto::KeyType::kEd25519, Bytes(32, 0));
  ASSERT_TRUE(key);
  std::string text = PeerId::FromPublicKey(key.value()).ToBase58();
  EXPECT_EQ(text.size(), 52u);
  // The multihash is 00 24 (identity, 36 bytes), the protobuf header 08 01 12 20 and the 32-byte
  // key. Base58 writes the leading zero byte as '1', and the constant bytes after it settle the
  // rest of this prefix.
  EXPECT_TRUE(text.starts_with("12D3KooW")) << text;
  EXPECT_EQ(text, "12D3KooW9pNAk8aiBuGVQtWRdbkLmo5qVL3e2h5UxbN2Nz9ttwiw");
}

TEST(PeerId, DecodesTheSameSha256PeerInBothForms) {
  auto legacy = PeerId::Decode("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  auto cid = PeerId::Decode("bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe");
  ASSERT_TRUE(legacy);
  ASSERT_TRUE(cid);
  EXPECT_EQ(legacy.value(), cid.value());
  EXPECT_EQ(cid.value().ToBase58(), "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  EXPECT_EQ(legacy.value().ToCid(), "bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe");
  // Other multibases of the same CID are accepted too (base36, as some tools print them).
  auto base36 = PeerId::Decode("k51qzi5uqu5dhb6l8spkdx7yxafegfkee5by8h7lmjh2ehc2sgg34z7c15vzqs");
  ASSERT_TRUE(base36) << base36.error().message();
  // Extraction works only for inlined keys, so this ID is of that kind, unlike the SHA-256 one
  // above.
  EXPECT_TRUE(base36.value().ExtractPublicKey());
}

TEST(PeerId, RefusesMalformedText) {
  const char* cases[] = {
      "",
      "Qm",
      "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5",    // digest one byte short
      "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N0",  // '0' is not base58
      "QmxoHT6iViN5xAjoz1VZ553cL31U9F94ht3QvWR1FrEbZY",   // sha256 with a 33-byte digest
      "12D3KooW",
      "bafybeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe",  // dag-pb codec
      "k2jmtxwoe2phm1hbqp0e7nufqf6umvuu2e9qd7ana7h411a0haqj6i2z",     // not libp2p-key
      "bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqx",   // truncated
      "?abc",
      "8Qm",
  };
  for (const char* text : cases) {
    auto got = PeerId::Decode(text);
    ASSERT_FALSE(got) << text;
    EXPECT_TRUE(got.error().message().starts_with("failed to parse peer ID: "))
        << got.error().message();
  }
}

TEST(PeerId, FromBytesAcceptsOnlyPeerMultihashes) {
  EXPECT_TRUE(PeerId::FromBytes(EncodeMultihash(0x12, Bytes(32, 7))));
  // Forty-two sevens do not parse as a key, so FromBytes looks at the code and length only. An ID
  // it accepts may still yield no public key.
  EXPECT_TRUE(PeerId::FromBytes(EncodeMultihash(0x00, Bytes(42, 7))));
  EXPECT_FALSE(PeerId::FromBytes(EncodeMultihash(0x00, Bytes(43, 7))));
  EXPECT_FALSE(PeerId::FromBytes(EncodeMultihash(0x12, Bytes(31, 7))));
  EXPECT_FALSE(PeerId::FromBytes(EncodeMultihash(0x13, Bytes(64, 7))));  // sha2-512
  EXPECT_FALSE(PeerId::FromBytes(Bytes{}));
}

TEST(ShortPeerID, AbbreviatesLongIDs) {
  EXPECT_EQ(ShortPeerID("12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq"),
            "<peer.ID 12*o7R3pq>");
  // Eleven characters is the shortest text that gets cut, to its first two, a star and its last
  // six.
  EXPECT_EQ(ShortPeerID("0123456789a"), "<peer.ID 01*56789a>");
  EXPECT_EQ(ShortPeerID("0123456789"), "<peer.ID 0123456789>");
  EXPECT_EQ(ShortPeerID(""), "<peer.ID >");
}

}  // namespace
}  // namespace qov::libp2p
