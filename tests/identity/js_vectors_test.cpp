// Peer IDs and signatures agree with js-libp2p's for the same keys. The vectors in
// tests/data/js_vectors/peer_ids.json were made once with js-libp2p (@libp2p/crypto and
// @libp2p/peer-id as pinned in tests/interop/package-lock.json) by
// tests/interop/gen-vectors.mjs; tests/data/js_vectors/README.md has the command.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/identity/did.h"
#include "pkg/libp2p/crypto/keys.h"
#include "pkg/libp2p/multiformats/peer_id.h"
#include "pkg/util/file.h"

namespace qov::identity {
namespace {

TEST(JsVectors, Ed25519PeerIDsAndSignatures) {
  auto text = ReadFile(std::string(QOV_SOURCE_DIR) + "/tests/data/js_vectors/peer_ids.json");
  ASSERT_TRUE(text);
  auto doc = nlohmann::json::parse(text.value());
  Bytes message;
  ASSERT_TRUE(HexDecode(doc["message_hex"].get<std::string>(), &message));
  int checked = 0;
  for (const auto& v : doc["vectors"]) {
    if (v["key_type"] != "ed25519") continue;
    Bytes seed, sig;
    ASSERT_TRUE(HexDecode(v["seed_hex"].get<std::string>(), &seed));
    ASSERT_TRUE(HexDecode(v["signature_hex"].get<std::string>(), &sig));
    auto key = libp2p::crypto::Ed25519PrivateKey::FromSeed(seed).value();
    std::string name = v["name"];
    EXPECT_EQ(PeerIDFromEd25519PrivateKey(key.bytes()).value(), v["peer_id"]) << name;
    EXPECT_EQ(PeerIDFromEd25519PublicKey(key.GetPublic().raw()).value(), v["peer_id"]) << name;
    EXPECT_EQ(HexEncode(key.GetPublic().Marshal()), v["public_key_protobuf_hex"]) << name;
    EXPECT_EQ(HexEncode(key.Marshal()), v["private_key_protobuf_hex"]) << name;
    EXPECT_EQ(key.Sign(message), sig) << name;  // Ed25519 signatures are deterministic
    auto decoded = libp2p::PeerId::Decode(v["peer_id_cid"].get<std::string>());
    ASSERT_TRUE(decoded) << name;
    EXPECT_EQ(decoded.value().ToBase58(), v["peer_id"]) << name;
    checked++;
  }
  EXPECT_EQ(checked, 5);
}

}  // namespace
}  // namespace qov::identity
