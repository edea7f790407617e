/*
 * Holds the key schedule and transcript hash behind the handshake, plus the X25519 helpers. MixKey
 * folds a secret into ck_ and rekeys cs_, while MixHash folds public bytes into h_. Encryption and
 * decryption use the current h_ as associated data and then hash the ciphertext, so a difference
 * between the two transcripts shows up as a failed decryption. Split finally turns ck_ into two
 * transport ciphers.
 */
#include "pkg/libp2p/security/noise/symmetric_state.h"

#include <algorithm>
#include <cstring>
#include <new>

#include <openssl/crypto.h>
#include <sodium.h>

namespace qov::libp2p::noise {

namespace {

void EnsureSodium() {
  // A function-local static runs sodium_init() once, even when several threads arrive together.
  static const int init = sodium_init();
  (void)init;
}

// SHA-256 and HMAC-SHA-256 through libsodium: the handshake runs a dozen of each, and
// OpenSSL's EVP layer costs more per call than the hashing of these few bytes.
Hash Sha256(BytesView a, BytesView b) {
  Hash out{};
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, a.data(), a.size());
  crypto_hash_sha256_update(&st, b.data(), b.size());
  crypto_hash_sha256_final(&st, out.data());
  return out;
}

Hash HmacSha256(BytesView key, BytesView a, BytesView b = {}) {
  Hash out{};
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, a.data(), a.size());
  crypto_auth_hmacsha256_update(&st, b.data(), b.size());
  crypto_auth_hmacsha256_final(&st, out.data());
  return out;
}

}  // namespace

DHKeyPair DHKeyPair::Generate() {
  EnsureSodium();
  DHKeyPair kp;
  crypto_box_keypair(kp.pub.data(), kp.priv.data());
  return kp;
}

DHKeyPair DHKeyPair::FromPrivate(BytesView priv32) {
  EnsureSodium();
  DHKeyPair kp;
  // Input shorter than 32 bytes leaves the rest of priv at zero, and bytes beyond 32 are ignored.
  std::memcpy(kp.priv.data(), priv32.data(), std::min(priv32.size(), kp.priv.size()));
  crypto_scalarmult_base(kp.pub.data(), kp.priv.data());
  return kp;
}

Result<Hash> DH(const DHKeyPair& local, const DHPublicKey& remote) {
  EnsureSodium();
  Hash out{};
  if (crypto_scalarmult(out.data(), local.priv.data(), remote.data()) != 0) {
    return Error("invalid remote DH key", ErrorKind::kProtocol);
  }
  return out;
}

void NoiseHKDF(const Hash& ck, BytesView ikm, Hash* out1, Hash* out2, Hash* out3) {
  // ck is read only here, before any output is written, so MixKey can pass ck_ as both input and
  // first output.
  Hash temp = HmacSha256(ck, ikm);
  const uint8_t one = 1, two = 2, three = 3;
  *out1 = HmacSha256(temp, BytesView(&one, 1));
  *out2 = HmacSha256(temp, *out1, BytesView(&two, 1));
  if (out3 != nullptr) *out3 = HmacSha256(temp, *out2, BytesView(&three, 1));
  // The outputs can be recomputed from temp, so it is wiped instead of being left on the stack.
  OPENSSL_cleanse(temp.data(), temp.size());
}

SymmetricState::SymmetricState(std::string_view protocol_name) {
  BytesView name = AsBytes(protocol_name);
  // A name up to kHashLen is copied and zero-padded, a longer one is hashed. kProtocolName is
  // exactly 32 bytes, so it becomes h_ unchanged.
  if (name.size() <= kHashLen) {
    std::memcpy(h_.data(), name.data(), name.size());
  } else {
    h_ = Sha256(name, {});
  }
  ck_ = h_;
}

void SymmetricState::MixKey(BytesView ikm) {
  Hash temp_k;
  NoiseHKDF(ck_, ikm, &ck_, &temp_k);
  cs_.InitializeKey(temp_k);
  OPENSSL_cleanse(temp_k.data(), temp_k.size());
}

void SymmetricState::MixHash(BytesView data) { h_ = Sha256(h_, data); }

Result<void> SymmetricState::EncryptAndHash(BytesView plaintext, Bytes* out) {
  // out may already hold earlier tokens, and only the new part is hashed. In message 1 it holds
  // the 32-byte e, so s fills bytes 32 to 79 and just those are mixed in. plaintext must not point
  // into out, as growing out can move its storage.
  size_t start = out->size();
  if (!cs_.HasKey()) {
    out->insert(out->end(), plaintext.begin(), plaintext.end());
  } else {
    out->resize(start + plaintext.size() + kTagLen);
    QOV_TRY(cs_.EncryptWithAd(h_, plaintext, std::span(*out).subspan(start)));
  }
  MixHash(BytesView(*out).subspan(start));
  return Ok();
}

Result<Bytes> SymmetricState::DecryptAndHash(BytesView ciphertext) {
  Bytes plain;
  if (!cs_.HasKey()) {
    plain.assign(ciphertext.begin(), ciphertext.end());
  } else {
    QOV_TRY(plain, cs_.Decrypt(h_, ciphertext));
  }
  // The ciphertext is hashed, not the plaintext, to match the sender, and only after h_ has served
  // as associated data for the decryption.
  MixHash(ciphertext);
  return plain;
}

std::pair<CipherState, CipherState> SymmetricState::Split() const {
  Hash k1, k2;
  // No new secret enters here, so the input is empty; k1 and k2 depend on ck_ alone.
  NoiseHKDF(ck_, {}, &k1, &k2);
  std::pair<CipherState, CipherState> out{CipherState(k1), CipherState(k2)};
  OPENSSL_cleanse(k1.data(), k1.size());
  OPENSSL_cleanse(k2.data(), k2.size());
  return out;
}

}  // namespace qov::libp2p::noise
