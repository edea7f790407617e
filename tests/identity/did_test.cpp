/*
 * Pins down how Ed25519 keys, did:key strings and peer IDs convert into one another, and how
 * signing, usernames and the saved identity file behave. Expected texts, sizes and error messages
 * are spelled out, so a change of format shows up as a failure. Valid identities mostly come from
 * NewIdentity, while malformed input is built by hand. The file tests share a fixture that gives
 * them a directory before each test and removes it afterwards.
 */
#include "pkg/identity/did.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/libp2p/multiformats/multibase.h"
#include "pkg/util/file.h"

namespace qov::identity {
namespace {

constexpr const char* kZeroDID = "did:key:zQebopFYJ38n2fWFFvw1vv7A5tZttyfZSFrdM6f91cwucRuAw";

// Both directions are compared with a fixed string, so an encoder and a decoder that share a
// mistake can't pass by agreeing with each other, as they could in a round trip.
TEST(DID, AllZeroKey) {
  Bytes zero(32, 0);
  auto did = DIDFromPublicKey(zero);
  ASSERT_TRUE(did);
  EXPECT_EQ(did.value(), kZeroDID);
  auto back = PublicKeyFromDID(kZeroDID);
  ASSERT_TRUE(back);
  EXPECT_EQ(back.value(), zero);
}

TEST(DID, RoundTripsFreshKeys) {
  for (int i = 0; i < 20; i++) {
    auto id = NewIdentity();
    ASSERT_TRUE(id);
    // The length is constant: 8 characters of "did:key:", the multibase "z", and 48 base58 digits
    // for 35 bytes (a 3-byte prefix and the 32-byte key).
    EXPECT_EQ(id.value().DID.size(), 57u);
    EXPECT_EQ(id.value().PeerID.size(), 52u);
    EXPECT_TRUE(id.value().PeerID.starts_with("12D3KooW"));
    EXPECT_EQ(PublicKeyFromDID(id.value().DID).value(), id.value().PublicKey);
    EXPECT_EQ(PeerIDFromEd25519PublicKey(id.value().PublicKey).value(), id.value().PeerID);
    EXPECT_TRUE(id.value().Name.empty());
  }
}

// Decoded DIDs are remembered in a bounded table; each DID keeps giving its own key, also after
// the table was emptied for being full.
TEST(DID, EachDIDDecodesToItsOwnKeyPastTheRememberedOnes) {
  std::vector<std::pair<std::string, Bytes>> dids;
  for (int i = 0; i < 1500; i++) {
    // The counter is spread over two bytes to keep the keys distinct: i = 1499 gives 0xDB and
    // 0x05. With the low byte alone, i = 256 would repeat the key of i = 0.
    Bytes key(32, 0x5a);
    key[0] = static_cast<uint8_t>(i);
    key[1] = static_cast<uint8_t>(i >> 8);
    dids.emplace_back(DIDFromPublicKey(key).value(), key);
  }
  // The second round asks again for DIDs already decoded in the first, so a remembered answer and
  // a fresh decode have to agree.
  for (int round = 0; round < 2; round++) {
    for (const auto& [did, key] : dids) {
      auto got = PublicKeyFromDID(did);
      ASSERT_TRUE(got) << did;
      ASSERT_EQ(got.value(), key) << did;
    }
  }
  // The DID without the extra character has been decoded before; a lookup that matched on a prefix
  // would wrongly succeed here.
  EXPECT_FALSE(PublicKeyFromDID(dids[0].first + "x"));
}

TEST(DID, DecodeErrors) {
  namespace mf = libp2p::multiformats;
  // Wraps arbitrary bytes in valid base58, so that these cases get past the multibase step and
  // fail, or pass, on the bytes themselves. A lone 0xED, for instance, has its varint continuation
  // bit set and nothing after it.
  auto did_of = [](Bytes b) { return "did:key:" + mf::MultibaseEncodeBase58(b); };
  Bytes key(32, 7);
  // Without a length byte, the key's first byte, 7, stands where the length belongs, with 31 bytes
  // after it.
  Bytes two_byte_prefix = {0xED, 0x01};
  two_byte_prefix.insert(two_byte_prefix.end(), key.begin(), key.end());
  Bytes other_code = {0xE7, 0x01, 0x20};  // secp256k1 code, still 32 bytes: accepted
  other_code.insert(other_code.end(), key.begin(), key.end());
  // The length 0x10 matches the 16 bytes that follow, so the multihash is well formed and the key
  // size check has to refuse it.
  Bytes short_key = {0xED, 0x01, 0x10};
  short_key.insert(short_key.end(), 16, 1);

  struct Case {
    std::string did;
    const char* error_prefix;  // nullptr: decodes
  } cases[] = {
      {"did:web:example.com", "invalid DID format"},
      {"did:key:", "multibase decode: empty multibase string"},
      {"did:ke", "invalid DID format"},
      {"did:key:z0OIl", "multibase decode: "},
      {"did:key:?abc", "multibase decode: "},
      {did_of(two_byte_prefix), nullptr},  // fails: either length or size
      {did_of(Bytes{0xED}), "multihash decode: "},
      {did_of(short_key), "invalid public key size"},
      {did_of(other_code), ""},
  };
  for (const auto& c : cases) {
    auto r = PublicKeyFromDID(c.did);
    // A null prefix demands a failure with whatever message, an empty one demands a decode to the
    // key above, and other text must start the error message.
    if (c.error_prefix == nullptr) {
      EXPECT_FALSE(r) << c.did;
    } else if (std::string(c.error_prefix).empty()) {
      ASSERT_TRUE(r) << c.did << ": " << r.error().message();
      EXPECT_EQ(r.value(), key);
    } else {
      ASSERT_FALSE(r) << c.did;
      EXPECT_TRUE(r.error().message().starts_with(c.error_prefix))
          << c.did << " -> " << r.error().message();
    }
  }
}

TEST(PeerID, FromKeysAndErrors) {
  auto id = NewIdentity().value();
  EXPECT_EQ(PeerIDFromEd25519PrivateKey(id.PrivateKey).value(), id.PeerID);
  // One byte short of the 32 a public key needs; the wrong size must come back as an error, not as
  // a peer ID.
  auto bad_pub = PeerIDFromEd25519PublicKey(Bytes(31, 0));
  ASSERT_FALSE(bad_pub);
  EXPECT_EQ(bad_pub.error().message(),
            "unmarshal ed25519 pubkey: expect ed25519 public key data size to be 32");
  auto bad_priv = PeerIDFromEd25519PrivateKey(Bytes(10, 0));
  ASSERT_FALSE(bad_priv);
  EXPECT_TRUE(bad_priv.error().message().starts_with("unmarshal ed25519 key: "));
}

// Verify has two ways to say no: a value of false when the signature doesn't fit the message or
// DID, and an error when the DID itself can't be decoded.
TEST(SignVerify, AgainstTheDID) {
  auto id = NewIdentity().value();
  Bytes msg = ToBytes("digest of an envelope");
  Bytes sig = id.Sign(msg).value();
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_TRUE(Verify(id.DID, msg, sig).value());
  Bytes tampered = msg;
  // Flipping one bit (the "d" becomes "e") keeps the length, so the refusal has to come from the
  // signature check.
  tampered[0] ^= 1;
  EXPECT_FALSE(Verify(id.DID, tampered, sig).value());
  // A signature cut to 63 bytes also counts as a mismatch, not as an error.
  EXPECT_FALSE(Verify(id.DID, msg, Bytes(sig.begin(), sig.end() - 1)).value());
  auto other = NewIdentity().value();
  EXPECT_FALSE(Verify(other.DID, msg, sig).value());
  auto bad = Verify("did:web:x", msg, sig);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid DID format");
  ASSERT_TRUE(id.Libp2pPrivKey().has_value());
  EXPECT_EQ(id.Libp2pPrivKey()->GetPublic().raw(), id.PublicKey);
}

// The 3-character minimum is measured before the "@" is removed: "@ab" passes and is stored as
// "ab", while a plain "ab" is refused. 32 characters are still allowed.
TEST(SetUsername, LengthCountsTheAtSign) {
  QOVIdentity id;
  EXPECT_TRUE(id.SetUsername("@ab"));
  EXPECT_EQ(id.Username, "ab");
  EXPECT_TRUE(id.SetUsername(std::string(32, 'x')));
  EXPECT_EQ(id.Username, std::string(32, 'x'));
  for (std::string bad : {std::string("ab"), std::string(33, 'x'), std::string()}) {
    auto r = id.SetUsername(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "username must be 3-32 characters");
    // A refused name must leave the earlier one in place.
    EXPECT_EQ(id.Username, std::string(32, 'x'));
  }
}

TEST(Export, SummaryLine) {
  IdentityExport e{"did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK", "12D3", "", "node7",
                   {}, "AAAA"};
  // The summary shows the first 20 characters of the DID, "did:key:" plus 12 more, while the JSON
  // below carries it whole.
  EXPECT_EQ(e.String(), "node7 (@node7) [did:key:z6MkhaXgBZDv...]");
  EXPECT_EQ(DumpJSON(e.ToJSON()),
            R"({"did":"did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK","peerId":"12D3",)"
            R"("username":"node7","publicKey":"AAAA"})");
}

// The process ID in the directory name keeps test processes running at the same time apart. Tests
// within one process reuse the same path, which is why TearDown deletes the directory with its
// contents.
class IdentityFileTest : public ::testing::Test {
 protected:
  std::filesystem::path dir_ = std::filesystem::temp_directory_path() /
                               ("qovd-identity-" + std::to_string(::getpid()));
  // Must stay below dir_: members are initialized in the order they are declared, and this one
  // reads dir_.
  std::string path_ = (dir_ / "identity.json").string();
  void SetUp() override { std::filesystem::create_directories(dir_); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a test loads it.
  void WriteRaw(const std::string& text) { std::ofstream(path_) << text; }
  // The ordered type keeps the keys as they stand in the file; plain nlohmann::json would sort
  // them and defeat the key order check.
  nlohmann::ordered_json ReadJSON() { return nlohmann::ordered_json::parse(ReadFile(path_).value()); }
};

TEST_F(IdentityFileTest, SavesExactLayout) {
  auto id = NewIdentity().value();
  id.Name = "Tidewell Node";
  ASSERT_TRUE(SaveIdentity(id, path_));
  std::string text = ReadFile(path_).value();
  std::string want = "{\n  \"did\": \"" + id.DID + "\",\n  \"private_key\": \"" +
                     Base64Encode(id.PrivateKey) + "\",\n  \"public_key\": \"" +
                     Base64Encode(id.PublicKey) + "\",\n  \"peer_id\": \"" + id.PeerID +
                     "\",\n  \"name\": \"Tidewell Node\"\n}";
  EXPECT_EQ(text, want);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits. The file holds the private key, so its owner alone may read
  // and write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary files are left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);

  // Saves over the existing file. The two optional fields, absent from the first layout, must now
  // follow "name".
  id.Username = "quillo";
  id.Capabilities = {"chat", "code"};
  ASSERT_TRUE(SaveIdentity(id, path_));
  auto j = ReadJSON();
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"did", "private_key", "public_key", "peer_id", "name",
                                            "username", "capabilities"}));

  auto back = LoadIdentity(path_);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back.value().DID, id.DID);
  EXPECT_EQ(back.value().PrivateKey, id.PrivateKey);
  EXPECT_EQ(back.value().Username, "quillo");
  EXPECT_EQ(back.value().Capabilities, id.Capabilities);
}

TEST_F(IdentityFileTest, LoadFailures) {
  auto id = NewIdentity().value();
  ASSERT_TRUE(SaveIdentity(id, path_));
  auto good = ReadJSON();
  // Works on a copy of the good document, so each case built with it differs from a loadable file
  // in one field.
  auto with = [&](const char* key, nlohmann::ordered_json value) {
    auto j = good;
    j[key] = value;
    return j.dump();
  };
  // A well-formed DID of another key, so a check of its format would not be enough to reject it.
  std::string other_did = NewIdentity().value().DID;
  struct Case {
    std::string text;
    const char* error_prefix;
  } cases[] = {
      {"{not json", "parse: "},
      {"[]", "parse: "},
      {with("name", 5), "parse: "},
      {with("private_key", "!!"), "decode private key: "},
      {with("public_key", "!!"), "decode public key: "},
      {with("private_key", Base64Encode(Bytes(32, 1))), "decode private key: "},
      {with("did", other_did), "DID verification failed"},
      {with("public_key", Base64Encode(Bytes(32, 1))), "DID verification failed"},
  };
  for (const auto& c : cases) {
    WriteRaw(c.text);
    auto r = LoadIdentity(path_);
    ASSERT_FALSE(r) << c.text;
    // The prefix tells which step refused the file: a private key of 32 bytes is valid base64 but
    // still fails as "decode private key", before the DID is compared.
    EXPECT_TRUE(r.error().message().starts_with(c.error_prefix)) << r.error().message();
  }
  auto missing = LoadIdentity((dir_ / "nope.json").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("read: open "));

  // The stored peer ID and name are taken as they are.
  WriteRaw(with("peer_id", "edited").c_str());
  auto edited = LoadIdentity(path_);
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited.value().PeerID, "edited");
}

}  // namespace
}  // namespace qov::identity
