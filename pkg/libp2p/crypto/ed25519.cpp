// Ed25519 through libsodium: key generation, signing (RFC 8032) and verification.
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

#include "pkg/libp2p/crypto/ed25519_key_tables.h"
#include "pkg/libp2p/crypto/key_internal.h"
#include "pkg/libp2p/crypto/keys.h"

namespace qov::libp2p::crypto {

namespace internal {

void EnsureSodium() {
  static const bool ready = [] {
    // sodium_init fails only when the system has no randomness source; nothing can run then.
    if (sodium_init() < 0) std::abort();
    return true;
  }();
  (void)ready;
}

bool VerifyEd25519(BytesView key32, BytesView msg, BytesView sig) {
  if (key32.size() != crypto_sign_PUBLICKEYBYTES || sig.size() != crypto_sign_BYTES) return false;
  EnsureSodium();
  auto& tables = Ed25519KeyTables::Shared();
  if (auto table = tables.Find(key32.data())) {
    return ed25519::VerifyWithTable(*table, key32.data(), msg, sig.data());
  }
  // libsodium also checks the key itself; only keys it accepted get a table.
  bool ok = crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), key32.data()) == 0;
  if (ok) tables.NoteVerified(key32.data());
  return ok;
}

}  // namespace internal

Result<Ed25519PrivateKey> Ed25519PrivateKey::Generate() {
  internal::EnsureSodium();
  Ed25519PrivateKey key;
  key.key_.resize(crypto_sign_SECRETKEYBYTES);
  uint8_t pk[crypto_sign_PUBLICKEYBYTES];
  if (crypto_sign_keypair(pk, key.key_.data()) != 0) {
    return Error("generate ed25519 key failed");
  }
  return key;
}

Result<Ed25519PrivateKey> Ed25519PrivateKey::FromSeed(BytesView seed32) {
  if (seed32.size() != crypto_sign_SEEDBYTES) {
    return Error(fmt::format("expected ed25519 seed of 32 bytes, got {}", seed32.size()),
                 ErrorKind::kInvalidArgument);
  }
  internal::EnsureSodium();
  Ed25519PrivateKey key;
  key.key_.resize(crypto_sign_SECRETKEYBYTES);
  uint8_t pk[crypto_sign_PUBLICKEYBYTES];
  if (crypto_sign_seed_keypair(pk, key.key_.data(), seed32.data()) != 0) {
    return Error("derive ed25519 key failed");
  }
  return key;
}

Result<Ed25519PrivateKey> Ed25519PrivateKey::FromBytes(BytesView key) {
  if (key.size() == 32) return FromSeed(key);
  if (key.size() == 96) {
    // Older libp2p versions appended the public key twice; both copies must agree.
    if (!std::equal(key.begin() + 32, key.begin() + 64, key.begin() + 64)) {
      return Error("ed25519 private key: redundant public keys differ",
                   ErrorKind::kInvalidArgument);
    }
    key = key.first(64);
  }
  if (key.size() != 64) {
    return Error(fmt::format("expected ed25519 data size to be 64 or 96, got {}", key.size()),
                 ErrorKind::kInvalidArgument);
  }
  QOV_TRY(auto derived, FromSeed(key.first(32)));
  if (!std::equal(key.begin(), key.end(), derived.key_.begin())) {
    return Error("ed25519 private key: public half does not belong to the seed",
                 ErrorKind::kInvalidArgument);
  }
  return derived;
}

PublicKey Ed25519PrivateKey::GetPublic() const {
  if (key_.size() != crypto_sign_SECRETKEYBYTES) throw std::logic_error("empty ed25519 key");
  // The last 32 bytes are the public key; a 32-byte key always passes FromRaw.
  return PublicKey::FromRaw(KeyType::kEd25519, BytesView(key_).subspan(32)).value();
}

Bytes Ed25519PrivateKey::Sign(BytesView msg) const {
  if (key_.size() != crypto_sign_SECRETKEYBYTES) throw std::logic_error("sign with an empty key");
  Bytes sig(crypto_sign_BYTES);
  crypto_sign_detached(sig.data(), nullptr, msg.data(), msg.size(), key_.data());
  return sig;
}

}  // namespace qov::libp2p::crypto
