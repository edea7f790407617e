// The Noise primitives without any libp2p payload: CipherState, and the XX HandshakeState
// against published Noise_XX_25519_ChaChaPoly_SHA256 test vectors.
#include "pkg/libp2p/security/noise/handshake_state.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qov::libp2p::noise {
namespace {

// Decodes a hex literal from the vectors. It uses EXPECT because the ASSERT macros return nothing
// and cannot stand in a function with a result, so a malformed literal marks the test failed but
// lets it run on with whatever was decoded.
Bytes Hex(std::string_view hex) {
  Bytes out;
  EXPECT_TRUE(HexDecode(hex, &out)) << hex;
  return out;
}

// Both strings are compared as text with the output of HexEncode, so their digits must use the
// same letter case that it produces.
struct VectorMessage {
  const char* payload;
  const char* ciphertext;
};

// The four key fields hold private keys; NewState derives the public halves. messages needs at
// least three entries, because the test indexes 0 to 2 without looking at the size.
struct Vector {
  const char* name;
  const char* prologue;
  const char* init_static;
  const char* init_ephemeral;
  const char* resp_static;
  const char* resp_ephemeral;
  const char* handshake_hash;  // "" when the vector gives none
  std::vector<VectorMessage> messages;
};

// From the cacophony and snow vector files (github.com/mcginty/snow, tests/vectors).
// Messages alternate initiator, responder; the first three are the handshake.
const std::vector<Vector> kVectors = {
    {"cacophony",
     "4a6f686e2047616c74",
     "e61ef9919cde45dd5f82166404bd08e38bceb5dfdfded0a34c8df7ed542214d1",
     "893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a",
     "4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893",
     "bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b",
     "c8e5f64e846193be2a834104c2a009868d6c9f3bd3c186299888b488b2f1f58e",
     {{"4c756477696720766f6e204d69736573",
       "ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c79444c756477696720766f6e204d"
       "69736573"},
      {"4d757272617920526f746862617264",
       "95ebc60d2b1fa672c1f46a8aa265ef51bfe38e7ccb39ec5be34069f14480884381cbad1f276e038c48378ffce2"
       "b65285e08d6b68aaa3629a5a8639392490e5b9bd5269c2f1e4f488ed8831161f19b7815528f8982ffe09be9b5c"
       "412f8a0db50f8814c7194e83f23dbd8d162c9326ad"},
      {"462e20412e20486179656b",
       "c7195ffacac1307ff99046f219750fc47693e23c3cb08b89c2af808b444850a80ae475b9df0f169ae80a89be08"
       "65b57f58c9fea0d4ec82a286427402f113e4b6ae769a1d95941d49b25030"},
      {"4361726c204d656e676572", "96763ed773f8e47bb3712f0e29b3060ffc956ffc146cee53d5e1df"},
      {"4a65616e2d426170746973746520536179",
       "3e40f15f6f3a46ae446b253bf8b1d9ffb6ed9b174d272328ff91a7e2e5c79c07f5"},
      {"457567656e2042f6686d20766f6e2042617765726b",
       "eb3f3515110702e047a6c9da4478b6ead94873c11c0f2d710ddb3f09fce024b3a58502ae3f"}}},
    {"snow",
     "5468657265206973206e6f20726967687420616e642077726f6e672e2054686572652773206f6e6c79206675"
     "6e20616e6420626f72696e672e",
     "7dec208517a3b81a2861d7a71266d5d6dc944c5a8816634a86fe63198a0148ee",
     "a32daf21e93c0131495ce1d903181fde81cc46937daaeb990bae7c992709421e",
     "4d0aed5098e3b4ef20357e9f686ce66204c792b358da2e475017d6c485304881",
     "4eece0f195d026db035ff987597c429d3ad3bcc2944df37d649528951b2a27c5",
     "",
     {{"d03c489139e645d0711a3c9e810d776b46a84912463fafa87b884eebf242dc34",
       "f9fa868ba97ab8a2686deccfaad5a484ee10a5bb85e3d1dce015a84797f92818d03c489139e645d0711a3c9e81"
       "0d776b46a84912463fafa87b884eebf242dc34"},
      {"d8190a92f7dc0c93dbea9118ba8055751fb7c6590c416ffbd419964132b99a85",
       "8c4e6fdb7d09d501a86f7eca5c234522751706ed409182c05cdf5f827d4dae47b81c6c5f43b025692c24391eef"
       "ee725c17d8cb0fbe3e4abb8aedf42c4fd2592d4ea48ac08989d6ae8b4adae08b2c34087c808c7aa55a63c02b0f"
       "ab9e930612336bd43eaea04d3c670a0a146691aa9cc9d357872320dc735dbc48580cffb553db"},
      {"77891b19dcb92ef7c055b672c4a5aa7fdf1c84146b8b303459022729473ce254",
       "933ca6b5ed60df3df66121f0ab49a09e49efa45c613a86a3cecbf4c535cef2f83f72b42837b18e3572f2fdc2b7"
       "4c331e2368a545cef54bdca081678ab0e9dd5348122459e0c034c851984d88ce610963d43cde6cfe73a67fbd5a"
       "63e8bfca96d0"},
      {"d7efdf988072881941db045a42882433817555128fbf5663e56081712ec7d212",
       "54ef0ff0629e1aaa7685a2806ab111cba76b52331f2642276736f415868eacb69ab2577f3bda0cbf72f879685f"
       "6ed25f"},
      {"dd7bf01a588bafb52c6cfba952e5d8fe35cc2b3f92b4730ae2474615157345ce",
       "356be70f110306d5c699bb834bb9d58d909e325924dfbec972e406e6f294dc63e1daebefe8a62a334facc8048a"
       "b4ad66"}}},
};

// Fixing the ephemeral key as well as the static one makes each handshake message reproducible,
// which is what allows a byte-for-byte comparison with the published ciphertext.
HandshakeState NewState(bool initiator, const Bytes& prologue, const Bytes& s, const Bytes& e) {
  HandshakeStateConfig c;
  c.initiator = initiator;
  c.prologue = prologue;
  c.static_key = DHKeyPair::FromPrivate(s);
  c.ephemeral = DHKeyPair::FromPrivate(e);
  return HandshakeState(std::move(c));
}

// Runs both roles in lockstep, so each message is checked twice: against the published ciphertext
// when written, and against the original payload when the other side reads it. The handshake must
// finish on both sides before Split supplies the transport ciphers.
TEST(HandshakeState, MatchesPublishedVectors) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    Bytes prologue = Hex(v.prologue);
    HandshakeState init = NewState(true, prologue, Hex(v.init_static), Hex(v.init_ephemeral));
    HandshakeState resp = NewState(false, prologue, Hex(v.resp_static), Hex(v.resp_ephemeral));
    for (size_t i = 0; i < 3; i++) {
      SCOPED_TRACE("handshake message " + std::to_string(i));
      // Even messages come from the initiator: 0 and 2 are its own, 1 is the responder's. The turn
      // checks below confirm that the states agree with this order.
      HandshakeState& sender = i % 2 == 0 ? init : resp;
      HandshakeState& receiver = i % 2 == 0 ? resp : init;
      ASSERT_TRUE(sender.MyTurn());
      ASSERT_FALSE(receiver.MyTurn());
      auto msg = sender.WriteMessage(Hex(v.messages[i].payload));
      ASSERT_TRUE(msg) << msg.error().message();
      EXPECT_EQ(HexEncode(msg.value()), v.messages[i].ciphertext);
      auto payload = receiver.ReadMessage(msg.value());
      ASSERT_TRUE(payload) << payload.error().message();
      EXPECT_EQ(HexEncode(payload.value()), v.messages[i].payload);
    }
    ASSERT_TRUE(init.Complete());
    ASSERT_TRUE(resp.Complete());
    // The two sides must agree on the hash even for a vector that publishes none; a published
    // value is then compared separately.
    EXPECT_EQ(init.handshake_hash(), resp.handshake_hash());
    if (*v.handshake_hash) {
      EXPECT_EQ(HexEncode(init.handshake_hash()), v.handshake_hash);
    }
    // Neither state was given the other's static key, so each must have learned it from the
    // handshake. The expected value is recomputed from the private key in the vector.
    EXPECT_EQ(init.remote_static(), DHKeyPair::FromPrivate(Hex(v.resp_static)).pub);
    EXPECT_EQ(resp.remote_static(), DHKeyPair::FromPrivate(Hex(v.init_static)).pub);

    // Split returns the ciphers in the same order for both roles: the first carries initiator to
    // responder, the second the reverse. That is why the names are swapped on the responder's
    // side; binding them alike would pair different keys.
    auto [i_send, i_recv] = init.Split();
    auto [r_recv, r_send] = resp.Split();
    for (size_t i = 3; i < v.messages.size(); i++) {
      SCOPED_TRACE("transport message " + std::to_string(i));
      // The alternation carries on from the handshake, so message 3 is the responder's, 4 the
      // initiator's and 5 the responder's again. Each direction counts its own nonces, so message
      // 5 is the second use of r_send and has to follow message 3.
      CipherState& enc = i % 2 == 0 ? i_send : r_send;
      CipherState& dec = i % 2 == 0 ? r_recv : i_recv;
      auto ct = enc.Encrypt({}, Hex(v.messages[i].payload));
      ASSERT_TRUE(ct);
      EXPECT_EQ(HexEncode(ct.value()), v.messages[i].ciphertext);
      auto pt = dec.Decrypt({}, ct.value());
      ASSERT_TRUE(pt) << pt.error().message();
      EXPECT_EQ(HexEncode(pt.value()), v.messages[i].payload);
    }
  }
}

// A fresh pair of states with random keys.
struct Pair {
  HandshakeState init{Config(true)};
  HandshakeState resp{Config(false)};
  // Sets no prologue and no ephemeral key, unlike NewState, so tests built on Pair check behaviour
  // and lengths instead of fixed ciphertext.
  static HandshakeStateConfig Config(bool initiator) {
    HandshakeStateConfig c;
    c.initiator = initiator;
    c.static_key = DHKeyPair::Generate();
    return c;
  }
};

TEST(HandshakeState, AnyAlteredByteFailsTheReceiver) {
  // Message 1 is unauthenticated except for its transcript; a change there surfaces when the
  // responder's message 2 no longer decrypts. Messages 2 and 3 fail where they are read.
  for (int target : {0, 1, 2}) {
    SCOPED_TRACE("message " + std::to_string(target + 1));
    // With the 7-byte payload the messages are 39, 103 and 71 bytes long. Offsets 0 and 31 hit the
    // ephemeral key in messages 1 and 2, while 40 and 70 fall in the encrypted static key of
    // message 2. In message 3 the static key fills bytes 0 to 47, and 70 is the last tag byte.
    for (size_t pos : {size_t{0}, size_t{31}, size_t{40}, size_t{70}, size_t{1000}}) {
      // A failed handshake cannot be resumed, so each combination of message and offset starts
      // with new states.
      Pair p;
      bool failed = false;
      // The loop runs past the altered message when needed: with target 0 the read of message 1
      // succeeds and the failure comes at i = 1.
      for (int i = 0; i < 3 && !failed; i++) {
        HandshakeState& sender = i % 2 == 0 ? p.init : p.resp;
        HandshakeState& receiver = i % 2 == 0 ? p.resp : p.init;
        auto msg = sender.WriteMessage(AsBytes("payload"));
        ASSERT_TRUE(msg);
        Bytes m = msg.value();
        if (i == target) {
          // An offset past the end moves to the last byte, so 1000 becomes 38 in message 1 and 102
          // in message 2, where it lands in the payload's tag.
          if (pos >= m.size()) pos = m.size() - 1;
          m[pos] ^= 0x01;
        }
        auto r = receiver.ReadMessage(m);
        if (!r) {
          failed = true;
          // A failed read ends the handshake for that state: it never gets a turn and refuses to
          // write, even though its reply would have been next.
          EXPECT_FALSE(receiver.MyTurn());
          EXPECT_FALSE(receiver.WriteMessage({}));
        }
      }
      EXPECT_TRUE(failed) << "byte " << pos;
    }
  }
}

TEST(HandshakeState, RefusesOutOfTurnAndMalformedMessages) {
  Pair p;
  EXPECT_FALSE(p.resp.WriteMessage({}));  // the initiator speaks first
  EXPECT_FALSE(p.init.ReadMessage(Bytes(32)));

  struct Case {
    const char* name;
    size_t len;
  } cases[] = {{"empty", 0}, {"shorter than a key", 31}, {"over 65535 bytes", 65536}};
  // Lengths 31 and 65536 lie just outside what a first message may have, since it must hold a
  // 32-byte key and fit in 65535 bytes. Either error kind is accepted, so the test does not fix
  // which check reports which case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair q;
    Bytes m(c.len, 0x42);
    auto r = q.resp.ReadMessage(m);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrorKind::kProtocol) || is(r.error(), ErrorKind::kLimit));
  }

  // Message 2 cut short inside the encrypted static key.
  Pair q;
  auto m1 = q.init.WriteMessage({});
  ASSERT_TRUE(q.resp.ReadMessage(m1.value()));
  auto m2 = q.resp.WriteMessage({});
  // With an empty payload message 2 is 32 bytes of ephemeral key, 48 of encrypted static key and a
  // 16-byte tag, 96 in all. Cutting at 60 leaves 28 of the 48 bytes, so the length check must
  // answer before any decryption is tried.
  Bytes cut(m2.value().begin(), m2.value().begin() + 60);
  auto r = q.init.ReadMessage(cut);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "handshake message too short");
}

// The refusal comes one step after the bad input, because reading message 1 performs no DH.
// Writing message 2 is the first step that combines the received key with a private one.
TEST(HandshakeState, RefusesLowOrderEphemeralKey) {
  Pair p;
  auto r = p.resp.ReadMessage(Bytes(32, 0));  // the all-zero point: DH output is zero
  ASSERT_TRUE(r);                             // message 1 only records the key ...
  auto m2 = p.resp.WriteMessage({});          // ... the responder's ee then refuses it
  ASSERT_FALSE(m2);
  EXPECT_TRUE(is(m2.error(), ErrorKind::kProtocol));
}

TEST(HandshakeState, RefusesMessagesOverTheFrameLimit) {
  Pair p;
  // The payload of message 1 travels without a tag, so the only overhead is the 32-byte ephemeral
  // key. This payload fills the limit exactly, and the one below is a single byte longer. It needs
  // a new pair because this initiator has already written its message.
  EXPECT_TRUE(p.init.WriteMessage(Bytes(kMaxMessageLen - 32)));
  Pair q;
  auto r = q.init.WriteMessage(Bytes(kMaxMessageLen - 31));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrorKind::kLimit));
}

TEST(CipherState, RefusesToReuseTheLastNonce) {
  Key key{};
  key[0] = 7;
  CipherState enc(key), dec(key);
  // Moves both counters to the last usable nonce, since counting up to it is not practical. One
  // message succeeds there and leaves the counter at kMaxNonce, which is itself never used for
  // encryption.
  enc.SetNonce(kMaxNonce - 1);
  dec.SetNonce(kMaxNonce - 1);
  auto ct = enc.Encrypt({}, AsBytes("last"));
  ASSERT_TRUE(ct);
  ASSERT_TRUE(dec.Decrypt({}, ct.value()));
  EXPECT_EQ(enc.nonce(), kMaxNonce);

  auto again = enc.Encrypt({}, AsBytes("one more"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(is(again.error(), ErrorKind::kLimit));
  EXPECT_EQ(enc.nonce(), kMaxNonce);  // no wrap to 0
  // The successful decryption moved this counter to kMaxNonce too, so the receiving side is used
  // up as well.
  EXPECT_FALSE(dec.Decrypt({}, ct.value()));
}

TEST(CipherState, FailedDecryptionKeepsTheCounter) {
  Key key{};
  key[31] = 1;
  CipherState enc(key), dec(key);
  auto ct = enc.Encrypt(AsBytes("ad"), AsBytes("hello"));
  ASSERT_TRUE(ct);
  Bytes bad = ct.value();
  // The last byte belongs to the authentication tag, so the ciphertext proper is intact and only
  // authentication can fail.
  bad.back() ^= 0x80;
  auto r = dec.Decrypt(AsBytes("ad"), bad);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrorKind::kProtocol));
  // The genuine message was sealed under nonce 0. Had the failure advanced the counter, the later
  // attempt would use nonce 1 and the valid ciphertext would no longer open. The wrong associated
  // data below must leave the counter alone for the same reason.
  EXPECT_EQ(dec.nonce(), 0u);
  EXPECT_FALSE(dec.Decrypt(AsBytes("other ad"), ct.value()));
  auto ok = dec.Decrypt(AsBytes("ad"), ct.value());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ToString(ok.value()), "hello");
  EXPECT_EQ(dec.nonce(), 1u);
}

TEST(CipherState, InPlaceMatchesSeparateBuffers) {
  Key key{};
  key[3] = 9;
  // Both states have the same key and start at nonce 0, so equal input must give equal output.
  CipherState a(key), b(key);
  Bytes msg(1000);
  for (size_t i = 0; i < msg.size(); i++) msg[i] = static_cast<uint8_t>(i * 7);
  auto separate = a.Encrypt({}, msg);
  ASSERT_TRUE(separate);
  Bytes buf = msg;
  // The caller provides the room for the tag: the buffer grows to 1000 + kTagLen bytes, and the
  // input view covers only the first 1000.
  buf.resize(msg.size() + kTagLen);
  ASSERT_TRUE(b.EncryptWithAd({}, BytesView(buf).first(msg.size()), buf));
  EXPECT_EQ(buf, separate.value());

  // A new state starts at nonce 0, the one used for sealing; b has already moved on to 1.
  CipherState d(key);
  std::span<uint8_t> whole(buf);
  ASSERT_TRUE(d.DecryptWithAd({}, whole, whole.first(msg.size())));
  // Only the message range is compared, because the buffer is still longer than the plaintext by
  // the tag.
  EXPECT_TRUE(std::equal(msg.begin(), msg.end(), buf.begin()));
}

}  // namespace
}  // namespace qov::libp2p::noise
