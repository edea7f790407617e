// Noise CipherState for ChaChaPoly: ChaCha20-Poly1305 (RFC 8439) with a 32-byte key and a
// 96-bit nonce made of 4 zero bytes and the 64-bit little-endian message counter.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "pkg/util/bytes.h"
#include "pkg/util/error.h"

namespace qov::libp2p::noise {

inline constexpr size_t kKeyLen = 32;
inline constexpr size_t kTagLen = 16;
// Counter value Noise reserves: once reached, the cipher refuses every further message.
inline constexpr uint64_t kMaxNonce = UINT64_MAX;

using Key = std::array<uint8_t, kKeyLen>;

class CipherState {
 public:
  CipherState();  // without a key
  explicit CipherState(const Key& key);
  ~CipherState();
  CipherState(CipherState&&) noexcept;
  CipherState& operator=(CipherState&&) noexcept;

  void InitializeKey(const Key& key);  // also resets the counter to 0
  bool HasKey() const { return has_key_; }
  uint64_t nonce() const { return n_; }
  void SetNonce(uint64_t n) { n_ = n; }

  // Encrypts plaintext into out (out.size() == plaintext.size() + kTagLen; out may start at
  // the same address as plaintext, for encryption in place). Fails without a key or when
  // the counter is exhausted; the counter advances only on success.
  Result<void> EncryptWithAd(BytesView ad, BytesView plaintext, std::span<uint8_t> out);
  // The same for the concatenation of parts, which need not be joined first
  // (out.size() == their total + kTagLen; out must not overlap them).
  Result<void> EncryptPartsWithAd(BytesView ad, std::span<const BytesView> parts,
                                  std::span<uint8_t> out);
  // Decrypts and authenticates ciphertext (with its tag) into out (out.size() ==
  // ciphertext.size() - kTagLen; in place allowed). On failure out holds garbage and the
  // counter does not advance.
  Result<void> DecryptWithAd(BytesView ad, BytesView ciphertext, std::span<uint8_t> out);

  Result<Bytes> Encrypt(BytesView ad, BytesView plaintext);
  Result<Bytes> Decrypt(BytesView ad, BytesView ciphertext);

 private:
  struct CtxFree {
    void operator()(void* ctx) const;
  };
  // in: the input in pieces, written one after the other to out.
  Result<void> crypt(bool encrypt, BytesView ad, std::span<const BytesView> in,
                     std::span<uint8_t> out, std::span<uint8_t> tag);

  Key k_{};
  uint64_t n_ = 0;
  bool has_key_ = false;
  std::unique_ptr<void, CtxFree> ctx_;  // EVP_CIPHER_CTX, kept across messages
};

}  // namespace qov::libp2p::noise
