/*
 * Encrypts and authenticates messages with ChaCha20-Poly1305 under one key and a counter that
 * serves as the nonce. The public methods check sizes and separate the tag from the text, then go
 * through crypt, which picks libsodium for small messages and OpenSSL for larger ones. Both routes
 * share the key and counter and give the same bytes, so peers need not agree on the choice. A key
 * must be set first, and the two sides must process messages in the same order, as the counter is
 * not sent with them.
 */
#include "pkg/libp2p/security/noise/cipher_state.h"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

namespace qov::libp2p::noise {

namespace {

const EVP_CIPHER* ChaChaPoly() {
  // Fetched once: an implicit fetch on every message would dominate small frames.
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}

EVP_CIPHER_CTX* Ctx(void* p) { return static_cast<EVP_CIPHER_CTX*>(p); }

Error CryptoError(const char* what) { return Error(what, ErrorKind::kIo); }

// Up to this size a message goes through libsodium's ChaCha20-Poly1305 (the same AEAD): EVP's
// per-call setup costs more than the cipher itself for pings, acknowledgements and window
// updates, while OpenSSL's wider code is faster on bulk frames.
constexpr size_t kSmallMessage = 1024;

}  // namespace

void CipherState::CtxFree::operator()(void* ctx) const { EVP_CIPHER_CTX_free(Ctx(ctx)); }

CipherState::CipherState() = default;
CipherState::CipherState(const Key& key) { InitializeKey(key); }
// OPENSSL_cleanse is used because a plain memset on a dying object may be optimised away.
CipherState::~CipherState() { OPENSSL_cleanse(k_.data(), k_.size()); }

CipherState::CipherState(CipherState&& o) noexcept
    : k_(o.k_), n_(o.n_), has_key_(o.has_key_), ctx_(std::move(o.ctx_)) {
  // The source loses its key as well as its flag, so two objects cannot go on encrypting with the
  // same key and counter, which would repeat nonces.
  OPENSSL_cleanse(o.k_.data(), o.k_.size());
  o.has_key_ = false;
}

CipherState& CipherState::operator=(CipherState&& o) noexcept {
  if (this != &o) {
    k_ = o.k_;
    n_ = o.n_;
    has_key_ = o.has_key_;
    ctx_ = std::move(o.ctx_);
    OPENSSL_cleanse(o.k_.data(), o.k_.size());
    o.has_key_ = false;
  }
  return *this;
}

// The counter restarts, so passing a key that has already encrypted messages would repeat its
// nonces. ctx_ can stay, because crypt loads the key again for every large message.
void CipherState::InitializeKey(const Key& key) {
  k_ = key;
  n_ = 0;
  has_key_ = true;
}

Result<void> CipherState::crypt(bool encrypt, BytesView ad, std::span<const BytesView> in,
                                std::span<uint8_t> out, std::span<uint8_t> tag) {
  if (!has_key_) return Error("cipher has no key", ErrorKind::kInvalidArgument);
  // The last usable counter is kMaxNonce - 1; stopping here also keeps n_++ from wrapping to 0 and
  // reusing nonces.
  if (n_ == kMaxNonce) return Error("nonce exhausted", ErrorKind::kLimit);
  uint8_t nonce[12] = {0, 0, 0, 0};
  // Little-endian after four zero bytes: for n_ = 258 (0x0102), nonce[4] is 2, nonce[5] is 1 and
  // the rest stay 0.
  for (int i = 0; i < 8; i++) nonce[4 + i] = static_cast<uint8_t>(n_ >> (8 * i));

  size_t total = 0;
  for (BytesView piece : in) total += piece.size();
  if (total <= kSmallMessage) {
    if (encrypt) {
      size_t off = 0;
      for (BytesView piece : in) {
        // Pieces are gathered in out and encrypted there. A piece already in its place, as with
        // in-place encryption, needs no copy.
        if (!piece.empty() && piece.data() != out.data() + off) {
          std::memmove(out.data() + off, piece.data(), piece.size());
        }
        off += piece.size();
      }
      crypto_aead_chacha20poly1305_ietf_encrypt_detached(out.data(), tag.data(), nullptr, out.data(),
                                                         total, ad.data(), ad.size(), nullptr,
                                                         nonce, k_.data());
    } else {
      const uint8_t* body = in.empty() ? out.data() : in[0].data();
      if (in.size() > 1) return Error("decrypt: one body expected", ErrorKind::kInvalidArgument);
      if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(out.data(), nullptr, body, total,
                                                             tag.data(), ad.data(), ad.size(),
                                                             nonce, k_.data()) != 0) {
        return Error("message authentication failed", ErrorKind::kProtocol);
      }
    }
    n_++;
    return Ok();
  }

  if (!ctx_) {
    ctx_.reset(EVP_CIPHER_CTX_new());
    if (!ctx_) return CryptoError("cipher context allocation failed");
  }
  EVP_CIPHER_CTX* ctx = Ctx(ctx_.get());
  int len = 0;
  if (EVP_CipherInit_ex2(ctx, ChaChaPoly(), k_.data(), nonce, encrypt ? 1 : 0, nullptr) != 1) {
    return CryptoError("cipher init failed");
  }
  if (!encrypt && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagLen, tag.data()) != 1) {
    return CryptoError("cipher set tag failed");
  }
  // A null output tells EVP that this is associated data, which must be fed before the message.
  if (!ad.empty() &&
      EVP_CipherUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) {
    return CryptoError("cipher aad failed");
  }
  size_t off = 0;
  for (BytesView piece : in) {
    if (piece.empty()) continue;
    if (EVP_CipherUpdate(ctx, out.data() + off, &len, piece.data(),
                         static_cast<int>(piece.size())) != 1) {
      return CryptoError("cipher update failed");
    }
    off += piece.size();
  }
  uint8_t none[kTagLen];  // the AEAD's final step outputs no bytes
  // For decryption this is where the tag is compared, so until it succeeds the bytes already
  // written to out are unauthenticated.
  if (EVP_CipherFinal_ex(ctx, none, &len) != 1) {
    if (!encrypt) return Error("message authentication failed", ErrorKind::kProtocol);
    return CryptoError("cipher final failed");
  }
  if (encrypt && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagLen, tag.data()) != 1) {
    return CryptoError("cipher get tag failed");
  }
  // Reached only on success: a forged message leaves the counter at the value the next genuine one
  // needs.
  n_++;
  return Ok();
}

// For 100 bytes of plaintext out must be 116: the first 100 take the ciphertext, the last 16 the
// tag.
Result<void> CipherState::EncryptWithAd(BytesView ad, BytesView plaintext, std::span<uint8_t> out) {
  if (out.size() != plaintext.size() + kTagLen) {
    return Error("encrypt: bad output size", ErrorKind::kInvalidArgument);
  }
  return crypt(true, ad, std::span<const BytesView>(&plaintext, 1), out.first(plaintext.size()),
               out.last(kTagLen));
}

Result<void> CipherState::EncryptPartsWithAd(BytesView ad, std::span<const BytesView> parts,
                                             std::span<uint8_t> out) {
  size_t total = 0;
  for (BytesView p : parts) total += p.size();
  if (out.size() != total + kTagLen) {
    return Error("encrypt: bad output size", ErrorKind::kInvalidArgument);
  }
  return crypt(true, ad, parts, out.first(total), out.last(kTagLen));
}

Result<void> CipherState::DecryptWithAd(BytesView ad, BytesView ciphertext,
                                        std::span<uint8_t> out) {
  if (ciphertext.size() < kTagLen) return Error("ciphertext too short", ErrorKind::kProtocol);
  size_t n = ciphertext.size() - kTagLen;
  if (out.size() != n) return Error("decrypt: bad output size", ErrorKind::kInvalidArgument);
  uint8_t tag[kTagLen];
  std::memcpy(tag, ciphertext.data() + n, kTagLen);
  BytesView body = ciphertext.first(n);
  return crypt(false, ad, std::span<const BytesView>(&body, 1), out, tag);
}

Result<Bytes> CipherState::Encrypt(BytesView ad, BytesView plaintext) {
  Bytes out(plaintext.size() + kTagLen);
  QOV_TRY(EncryptWithAd(ad, plaintext, out));
  return out;
}

Result<Bytes> CipherState::Decrypt(BytesView ad, BytesView ciphertext) {
  // Repeated from DecryptWithAd because the subtraction below would wrap for short input and ask
  // for a huge buffer.
  if (ciphertext.size() < kTagLen) return Error("ciphertext too short", ErrorKind::kProtocol);
  Bytes out(ciphertext.size() - kTagLen);
  QOV_TRY(DecryptWithAd(ad, ciphertext, out));
  return out;
}

}  // namespace qov::libp2p::noise
