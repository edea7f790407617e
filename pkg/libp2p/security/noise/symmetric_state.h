// Noise SymmetricState over SHA-256 and ChaChaPoly, with the X25519 DH functions (RFC 7748,
// libsodium) that the handshake mixes into it.
#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "pkg/libp2p/security/noise/cipher_state.h"

namespace qov::libp2p::noise {

inline constexpr size_t kHashLen = 32;
inline constexpr size_t kDHLen = 32;

using Hash = std::array<uint8_t, kHashLen>;
using DHPublicKey = std::array<uint8_t, kDHLen>;

struct DHKeyPair {
  std::array<uint8_t, kDHLen> priv{};
  DHPublicKey pub{};

  static DHKeyPair Generate();
  // Any 32 bytes (X25519 clamps them); used for fixed keys in tests.
  static DHKeyPair FromPrivate(BytesView priv32);
};

// X25519(local.priv, remote). Fails when the result is all zero (a low-order remote point).
Result<Hash> DH(const DHKeyPair& local, const DHPublicKey& remote);

// HKDF of the Noise framework: outputs 2 or 3 keys derived from chaining key ck and ikm.
void NoiseHKDF(const Hash& ck, BytesView ikm, Hash* out1, Hash* out2, Hash* out3 = nullptr);

class SymmetricState {
 public:
  explicit SymmetricState(std::string_view protocol_name);

  void MixKey(BytesView ikm);
  void MixHash(BytesView data);
  // Appends the encryption of plaintext (plaintext itself before any key) to out, and mixes
  // the appended bytes into the hash.
  Result<void> EncryptAndHash(BytesView plaintext, Bytes* out);
  // Decrypts ciphertext (taken as plaintext before any key) and mixes it into the hash.
  Result<Bytes> DecryptAndHash(BytesView ciphertext);
  // The two transport ciphers: first for initiator-to-responder, second for the reverse.
  std::pair<CipherState, CipherState> Split() const;

  bool HasKey() const { return cs_.HasKey(); }
  const Hash& h() const { return h_; }

 private:
  Hash ck_{};
  Hash h_{};
  CipherState cs_;
};

}  // namespace qov::libp2p::noise
