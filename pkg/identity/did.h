// The node identity: an Ed25519 key pair, its did:key DID and its libp2p peer ID, plus the
// display data discovery publishes; identity.json on disk.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/identity/export.h"
#include "pkg/libp2p/crypto/keys.h"
#include "pkg/util/bytes.h"
#include "pkg/util/error.h"

namespace qov::identity {

struct QOVIdentity {
  std::string DID;
  Bytes PrivateKey;  // 64 bytes: seed then public key
  Bytes PublicKey;   // 32 bytes
  std::string PeerID;
  std::string Name;
  std::string Username;  // stored without a leading "@"
  std::vector<std::string> Capabilities;
  Bytes CASignature;  // never persisted

  // The private key in the host's key form; nothing when PrivateKey is not an Ed25519 key.
  std::optional<libp2p::crypto::Ed25519PrivateKey> Libp2pPrivKey() const;
  // Ed25519 signature of exactly msg; the error is always empty.
  Result<Bytes> Sign(BytesView msg) const;
  // 3 to 32 bytes counting a leading "@", which is then dropped.
  Result<void> SetUsername(std::string_view username);
  std::string PublicKeyBase64() const;
  const std::string& GetDID() const { return DID; }
  const std::string& GetPeerID() const { return PeerID; }
  IdentityExport Export() const;
};

// A fresh key pair; name, username and capabilities empty.
Result<QOVIdentity> NewIdentity();

// "did:key:z" + base58btc(ED 01 20 + key): 57 characters for a 32-byte key.
Result<std::string> DIDFromPublicKey(BytesView public_key);
// The 32-byte key named by a did:key DID.
Result<Bytes> PublicKeyFromDID(std::string_view did);

Result<std::string> PeerIDFromEd25519PrivateKey(BytesView private_key);
Result<std::string> PeerIDFromEd25519PublicKey(BytesView public_key);

// Ed25519 verdict for sig over msg under the key of did; an error only when the DID does not
// decode. A signature that is not 64 bytes is simply invalid.
Result<bool> Verify(std::string_view did, BytesView msg, BytesView sig);

// Writes identity.json (mode 0600) through a temporary file that is flushed and renamed into
// place, so a crash never leaves a torn file. The directory must exist.
Result<void> SaveIdentity(const QOVIdentity& id, const std::string& path);
// Reads identity.json; fails unless the stored DID is the DID of the stored public key.
Result<QOVIdentity> LoadIdentity(const std::string& path);

}  // namespace qov::identity
