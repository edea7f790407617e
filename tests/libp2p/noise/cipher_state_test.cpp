// The Noise cipher state against libsodium's ChaCha20-Poly1305 computed independently, on both
// sides of the size where short messages and bulk frames take different code: the same bytes,
// gathered or not, and tampering refused either way.
#include "pkg/libp2p/security/noise/cipher_state.h"

#include <gtest/gtest.h>
#include <sodium.h>

namespace qov::libp2p::noise {
namespace {

Bytes Reference(const Key& key, uint64_t n, BytesView ad, BytesView plain) {
  uint8_t nonce[12] = {0, 0, 0, 0};
  for (int i = 0; i < 8; i++) nonce[4 + i] = static_cast<uint8_t>(n >> (8 * i));
  Bytes out(plain.size() + 16);
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &len, plain.data(), plain.size(), ad.data(),
                                            ad.size(), nullptr, nonce, key.data());
  return out;
}

TEST(CipherState, MatchesTheAEADOnBothSidesOfTheShortMessageSize) {
  ASSERT_GE(sodium_init(), 0);
  Key key;
  for (size_t i = 0; i < key.size(); i++) key[i] = static_cast<uint8_t>(i * 7 + 1);
  const Bytes ad = ToBytes("handshake hash");
  for (size_t size : {0, 1, 32, 1023, 1024, 1025, 4096, 65519}) {
    SCOPED_TRACE(size);
    Bytes plain(size);
    for (size_t i = 0; i < size; i++) plain[i] = static_cast<uint8_t>(i * 31);
    CipherState enc(key), dec(key);
    enc.SetNonce(41);
    dec.SetNonce(41);
    Bytes want = Reference(key, 41, ad, plain);

    Bytes got(size + 16);
    ASSERT_TRUE(enc.EncryptWithAd(ad, plain, got));
    EXPECT_EQ(got, want);
    // The same message gathered from three parts, under the next nonce.
    size_t a = size / 3, b = size / 2;
    BytesView parts[] = {BytesView(plain).first(a), BytesView(plain).subspan(a, b - a),
                         BytesView(plain).subspan(b)};
    Bytes gathered(size + 16);
    ASSERT_TRUE(enc.EncryptPartsWithAd(ad, parts, gathered));
    EXPECT_EQ(gathered, Reference(key, 42, ad, plain));

    Bytes back(size);
    ASSERT_TRUE(dec.DecryptWithAd(ad, got, back));
    EXPECT_EQ(back, plain);
    ASSERT_TRUE(dec.DecryptWithAd(ad, gathered, back));
    EXPECT_EQ(back, plain);

    // A flipped bit anywhere, or another associated data, is refused.
    for (size_t flip : {size_t(0), got.size() - 1}) {
      CipherState d(key);
      d.SetNonce(41);
      Bytes bad = got;
      bad[flip] ^= 1;
      auto r = d.DecryptWithAd(ad, bad, back);
      ASSERT_FALSE(r);
      EXPECT_TRUE(is(r.error(), ErrorKind::kProtocol));
    }
    CipherState d(key);
    d.SetNonce(41);
    EXPECT_FALSE(d.DecryptWithAd(ToBytes("other"), got, back));
  }
}

}  // namespace
}  // namespace qov::libp2p::noise
