// The libp2p layer of the Noise handshake, over byte vectors: identity payloads, the
// expected-peer check, forged payloads in either direction, identity keys of another type,
// and the early muxer choice.
#include "pkg/libp2p/security/noise/handshake.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "pkg/libp2p/security/noise/pb/noise.pb.h"

namespace qov::libp2p::noise {
namespace {

crypto::Ed25519PrivateKey NewIdentity() { return crypto::Ed25519PrivateKey::Generate().value(); }

PeerId PeerOf(const crypto::Ed25519PrivateKey& k) { return PeerId::FromPublicKey(k.GetPublic()); }

// An empty expected peer means that any identity is accepted, which is how the listeners here are
// set up. A dialer that passes an ID gets the mismatch check.
HandshakeOptions Options(bool initiator, const crypto::Ed25519PrivateKey& identity,
                         std::vector<std::string> muxers = {}, PeerId expected = {}) {
  HandshakeOptions o;
  o.initiator = initiator;
  o.identity = identity;
  o.muxers = std::move(muxers);
  o.expected_peer = std::move(expected);
  return o;
}

// Either one error is set, on the side whose call failed, or both machines finished and the
// results are filled in. delivered tells how far the exchange got before an error.
struct Exchange {
  std::optional<Error> init_err, resp_err;
  std::optional<HandshakeResult> init, resp;
  int delivered = 0;  // messages read successfully
};

// Passes messages between the two machines until both finish or one fails.
Exchange Pump(Handshake& init, Handshake& resp) {
  Exchange x;
  // The XX pattern has exactly three messages, so the bound also ends the loop if a machine never
  // reports that it is done.
  for (int i = 0; i < 3; i++) {
    // Only the initiator is asked; if it cannot write, the responder is taken as the sender, and
    // the MyTurn check below confirms that guess.
    bool from_init = init.MyTurn();
    Handshake& sender = from_init ? init : resp;
    Handshake& receiver = from_init ? resp : init;
    auto& sender_err = from_init ? x.init_err : x.resp_err;
    auto& receiver_err = from_init ? x.resp_err : x.init_err;
    if (!sender.MyTurn()) {
      ADD_FAILURE() << "neither side can write at message " << i + 1;
      return x;
    }
    auto msg = sender.WriteMessage();
    if (!msg) {
      sender_err = msg.error();
      return x;
    }
    auto r = receiver.ReadMessage(msg.value());
    // A rejected message is charged to the side that read it. Returning here skips Finish, so both
    // results stay empty.
    if (!r) {
      receiver_err = r.error();
      return x;
    }
    x.delivered++;
  }
  EXPECT_TRUE(init.Done() && resp.Done());
  // Finish hands out the ciphers once, so after a complete Pump a test must use the results in
  // Exchange and cannot call Finish again. A Finish that fails only leaves its result empty.
  auto a = init.Finish();
  auto b = resp.Finish();
  if (a) x.init.emplace(std::move(a).value());
  if (b) x.resp.emplace(std::move(b).value());
  return x;
}

TEST(Handshake, AuthenticatesBothPeersAndKeysTheChannel) {
  auto alice = NewIdentity(), bob = NewIdentity();
  Handshake init(Options(true, alice, {}, PeerOf(bob)));
  Handshake resp(Options(false, bob));
  Exchange x = Pump(init, resp);
  ASSERT_TRUE(x.init && x.resp) << (x.init_err ? x.init_err->message() : "")
                                << (x.resp_err ? x.resp_err->message() : "");
  EXPECT_EQ(x.init->remote_peer, PeerOf(bob));
  EXPECT_EQ(x.resp->remote_peer, PeerOf(alice));
  EXPECT_EQ(x.init->remote_key, bob.GetPublic());
  EXPECT_EQ(x.resp->remote_key, alice.GetPublic());
  EXPECT_EQ(x.init->handshake_hash, x.resp->handshake_hash);

  auto ct = x.init->send.Encrypt({}, AsBytes("ping"));
  auto pt = x.resp->recv.Decrypt({}, ct.value());
  ASSERT_TRUE(pt);
  EXPECT_EQ(ToString(pt.value()), "ping");
  ct = x.resp->send.Encrypt({}, AsBytes("pong"));
  pt = x.init->recv.Decrypt({}, ct.value());
  ASSERT_TRUE(pt);
  EXPECT_EQ(ToString(pt.value()), "pong");
  // The two directions use different keys.
  EXPECT_FALSE(x.init->recv.Decrypt({}, x.init->send.Encrypt({}, AsBytes("x")).value()));

  EXPECT_FALSE(init.Finish());  // the ciphers are handed out once
}

TEST(Handshake, DialerRefusesAnotherPeerThanExpected) {
  auto alice = NewIdentity(), bob = NewIdentity(), carol = NewIdentity();
  Handshake init(Options(true, alice, {}, PeerOf(carol)));
  Handshake resp(Options(false, bob));
  // The responder reads message 1, then the initiator finds bob's identity in message 2 and stops.
  // That gives one delivered message and an error on the initiator's side only.
  Exchange x = Pump(init, resp);
  ASSERT_TRUE(x.init_err);
  EXPECT_TRUE(is(*x.init_err, ErrorKind::kPeerIDMismatch));
  EXPECT_EQ(x.init_err->message(), "peer id mismatch: expected " + PeerOf(carol).ToBase58() +
                                       ", got " + PeerOf(bob).ToBase58());
  EXPECT_EQ(x.delivered, 1);  // message 3 was never written
  EXPECT_FALSE(init.MyTurn());
  EXPECT_FALSE(init.WriteMessage());
}

// Payloads a forger might send, built from the sender's static key.
using PayloadMaker = std::function<Bytes(const DHPublicKey& static_key)>;

Bytes Serialize(const pb::NoiseHandshakePayload& p) {
  std::string s = p.SerializeAsString();
  return Bytes(s.begin(), s.end());
}

// The static key to sign is a parameter of its own, so a caller can sign a key other than the one
// used in the handshake. The payload is genuine only when both are the same.
Bytes Signed(const crypto::Ed25519PrivateKey& key, const DHPublicKey& signed_static) {
  pb::NoiseHandshakePayload p;
  Bytes pub = key.GetPublic().Marshal();
  Bytes sig = key.Sign(StaticKeySigMessage(signed_static));
  p.set_identity_key(pub.data(), pub.size());
  p.set_identity_sig(sig.data(), sig.size());
  return Serialize(p);
}

// The text is matched as a substring, because the handshake puts the message number in front and
// may add detail behind it.
struct ForgeryCase {
  const char* name;
  PayloadMaker make;
  const char* error;  // part of the expected message
};

// The cases that sign start from a payload by Signed and spoil one property, so the expected error
// can be tied to that change. The lambdas capture by value because they run after this function
// has returned and its two identities are gone.
std::vector<ForgeryCase> Forgeries() {
  auto mallory = NewIdentity(), other = NewIdentity();
  return {
      {"signature with one bit flipped",
       [=](const DHPublicKey& s) {
         pb::NoiseHandshakePayload p;
         p.ParseFromString(ToString(Signed(mallory, s)));
         std::string sig = p.identity_sig();
         // Length and encoding stay valid, so the payload gets as far as the signature
         // verification.
         sig[10] ^= 0x04;
         p.set_identity_sig(sig);
         return Serialize(p);
       },
       "invalid static key signature"},
      {"signature over another static key",
       [=](const DHPublicKey&) { return Signed(mallory, DHKeyPair::Generate().pub); },
       "invalid static key signature"},
      {"identity key of someone else",
       [=](const DHPublicKey& s) {
         pb::NoiseHandshakePayload p;
         p.ParseFromString(ToString(Signed(mallory, s)));
         // The replacement is a well-formed key of another identity. Decoding succeeds, but
         // mallory's signature does not verify under it.
         Bytes pub = other.GetPublic().Marshal();
         p.set_identity_key(pub.data(), pub.size());
         return Serialize(p);
       },
       "invalid static key signature"},
      {"no signature",
       [=](const DHPublicKey& s) {
         pb::NoiseHandshakePayload p;
         p.ParseFromString(ToString(Signed(mallory, s)));
         // An absent signature reads as an empty one and is reported like a wrong one, with no
         // message of its own.
         p.clear_identity_sig();
         return Serialize(p);
       },
       "invalid static key signature"},
      {"no identity key", [](const DHPublicKey&) { return Bytes(); }, "missing identity key"},
      {"identity key that does not decode",
       [](const DHPublicKey&) {
         pb::NoiseHandshakePayload p;
         // The bytes form a well-formed PublicKey protobuf: type 1 (Ed25519), then 3 bytes of
         // data. The outer payload therefore parses, and the failure comes from the key, which
         // should have 32 bytes.
         p.set_identity_key("\x08\x01\x12\x03xyz");
         p.set_identity_sig(std::string(64, 'x'));
         return Serialize(p);
       },
       "invalid identity key: "},
      {"not a protobuf",
       [](const DHPublicKey&) {
         // Each byte has its high bit set, so the first field tag is a varint that never ends.
         return Bytes{0xff, 0xff, 0xff};
       },
       "decode payload: malformed protobuf"},
  };
}

// Configures a bare HandshakeState, which encrypts any payload it is given and does not interpret
// the ones it reads. Tests use it as a peer whose Noise layer is correct while the identity
// payload is of their choosing.
HandshakeStateConfig RawConfig(bool initiator) {
  HandshakeStateConfig c;
  c.initiator = initiator;
  c.static_key = DHKeyPair::Generate();
  return c;
}

TEST(Handshake, InitiatorRejectsForgedResponderPayload) {
  for (const auto& f : Forgeries()) {
    SCOPED_TRACE(f.name);
    Handshake init(Options(true, NewIdentity()));
    HandshakeState forger(RawConfig(false));
    auto m1 = init.WriteMessage();
    ASSERT_TRUE(forger.ReadMessage(m1.value()));
    // The payload is made from the forger's real static key, so where a case signs that key, the
    // signed part matches what the initiator sees in the handshake.
    auto m2 = forger.WriteMessage(f.make(forger.local_static()));
    ASSERT_TRUE(m2);
    auto r = init.ReadMessage(m2.value());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("read message 2: ")) << r.error().message();
    EXPECT_NE(r.error().message().find(f.error), std::string::npos) << r.error().message();
    EXPECT_FALSE(init.MyTurn());  // no message 3 after a failure
  }
}

// The initiator's identity travels in message 3, so two regular messages must pass first. The
// forger reads message 2 without checking the responder's identity.
TEST(Handshake, ResponderRejectsForgedInitiatorPayload) {
  for (const auto& f : Forgeries()) {
    SCOPED_TRACE(f.name);
    Handshake resp(Options(false, NewIdentity()));
    HandshakeState forger(RawConfig(true));
    auto m1 = forger.WriteMessage({});
    ASSERT_TRUE(resp.ReadMessage(m1.value()));
    auto m2 = resp.WriteMessage();
    ASSERT_TRUE(forger.ReadMessage(m2.value()));
    auto m3 = forger.WriteMessage(f.make(forger.local_static()));
    ASSERT_TRUE(m3);
    auto r = resp.ReadMessage(m3.value());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("read message 3: ")) << r.error().message();
    EXPECT_NE(r.error().message().find(f.error), std::string::npos) << r.error().message();
    // The responder has nothing more to write after message 3, so the refusal shows in Finish
    // instead of MyTurn.
    EXPECT_FALSE(resp.Finish());
  }
}

// An ECDSA P-256 identity, signed with OpenSSL directly: peers may use any libp2p key type.
struct ECDSAIdentity {
  // The object owns the key and frees it in the destructor; EVP_PKEY_free accepts null, so a
  // failed generation needs no special case there. Tests must check key before calling the other
  // methods.
  ECDSAIdentity() : key(EVP_EC_gen("P-256")) {}
  ~ECDSAIdentity() { EVP_PKEY_free(key); }
  crypto::PublicKey Public() const {
    // The first call only returns the encoded length. The second writes and moves the pointer past
    // the output, hence the separate p.
    Bytes der(i2d_PUBKEY(key, nullptr));
    uint8_t* p = der.data();
    i2d_PUBKEY(key, &p);
    return crypto::PublicKey::FromRaw(crypto::KeyType::kECDSA, der).value();
  }
  Bytes Sign(BytesView msg) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = 0;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
    // Without an output buffer this call returns the maximum signature length. A DER-encoded ECDSA
    // signature can turn out shorter, so the second call updates len and the buffer is trimmed to
    // it.
    EVP_DigestSign(ctx, nullptr, &len, msg.data(), msg.size());
    Bytes sig(len);
    EVP_DigestSign(ctx, sig.data(), &len, msg.data(), msg.size());
    sig.resize(len);
    EVP_MD_CTX_free(ctx);
    return sig;
  }
  // Builds by hand what MakePayload produces for an Ed25519 identity, with one muxer offered so
  // that the early choice is exercised too.
  Bytes Payload(const DHPublicKey& s) const {
    pb::NoiseHandshakePayload p;
    Bytes pub = Public().Marshal(), sig = Sign(StaticKeySigMessage(s));
    p.set_identity_key(pub.data(), pub.size());
    p.set_identity_sig(sig.data(), sig.size());
    p.mutable_extensions()->add_stream_muxers("/yamux/1.0.0");
    return Serialize(p);
  }
  EVP_PKEY* key;
};

TEST(Handshake, AcceptsAnECDSAIdentity) {
  ECDSAIdentity ecdsa;
  ASSERT_NE(ecdsa.key, nullptr);
  PeerId expected = PeerId::FromPublicKey(ecdsa.Public());

  Handshake init(Options(true, NewIdentity(), {"/yamux/1.0.0"}, expected));
  HandshakeState remote(RawConfig(false));
  ASSERT_TRUE(remote.ReadMessage(init.WriteMessage().value()));
  // The responder's payload can only be built once its static key is known, and it has to sign
  // that key. In the next step the bare state decrypts message 3 but does not judge the identity
  // inside.
  ASSERT_TRUE(init.ReadMessage(remote.WriteMessage(ecdsa.Payload(remote.local_static())).value()));
  ASSERT_TRUE(remote.ReadMessage(init.WriteMessage().value()));
  auto r = init.Finish();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r.value().remote_peer, expected);
  EXPECT_EQ(r.value().remote_key.type(), crypto::KeyType::kECDSA);
  EXPECT_EQ(r.value().early_muxer, "/yamux/1.0.0");
}

TEST(Handshake, EarlyMuxerFollowsTheInitiatorsPreference) {
  const std::string yamux = "/yamux/1.0.0", mplex = "/mplex/6.7.0";
  struct Case {
    std::vector<std::string> init, resp;
    // An empty string means that no muxer was agreed and the choice is left open.
    std::string want;
  } cases[] = {
      {{yamux}, {yamux}, yamux},
      {{yamux, mplex}, {mplex, yamux}, yamux},
      {{mplex, yamux}, {yamux, mplex}, mplex},
      {{"/other/1", yamux}, {yamux}, yamux},
      {{yamux}, {mplex}, ""},
      {{}, {yamux}, ""},
      {{yamux}, {}, ""},
      {{}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.init) + " / " + testing::PrintToString(c.resp));
    Handshake init(Options(true, NewIdentity(), c.init));
    Handshake resp(Options(false, NewIdentity(), c.resp));
    Exchange x = Pump(init, resp);
    ASSERT_TRUE(x.init && x.resp);
    // Both sides must reach the same answer on their own. With mplex, yamux against yamux, mplex
    // both pick mplex, so the responder follows the initiator's order over its own.
    EXPECT_EQ(x.init->early_muxer, c.want);
    EXPECT_EQ(x.resp->early_muxer, c.want);
  }
}

TEST(Payload, WireLayoutAndRoundTrip) {
  auto key = NewIdentity();
  DHPublicKey s = DHKeyPair::Generate().pub;
  Bytes payload = MakePayload(key, s, {"/yamux/1.0.0"});

  // identity_key (field 1): the 36-byte Ed25519 PublicKey protobuf.
  Bytes pub = key.GetPublic().Marshal();
  ASSERT_EQ(pub.size(), 36u);
  // A protobuf tag is the field number times 8 plus the wire type, 2 for length-delimited data.
  // Field 1 gives 0x0a, field 2 gives 0x12 and field 4 gives 0x22; each is followed by its length.
  Bytes want = {0x0a, 36};
  want.insert(want.end(), pub.begin(), pub.end());
  // identity_sig (field 2): 64 bytes.
  want.insert(want.end(), {0x12, 64});
  Bytes sig = key.Sign(StaticKeySigMessage(s));  // Ed25519 signatures are deterministic
  want.insert(want.end(), sig.begin(), sig.end());
  // extensions (field 4) { stream_muxers (field 2) }.
  want.insert(want.end(), {0x22, 14, 0x12, 12});
  // The name has 12 bytes. With its own tag and length it makes the 14 bytes announced for the
  // extensions field.
  for (char ch : std::string("/yamux/1.0.0")) want.push_back(static_cast<uint8_t>(ch));
  EXPECT_EQ(HexEncode(payload), HexEncode(want));

  auto id = VerifyPayload(payload, s);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id.value().peer, PeerOf(key));
  EXPECT_EQ(id.value().muxers, std::vector<std::string>{"/yamux/1.0.0"});
  // The same bytes fail against another static key, because the signature ties the identity to the
  // key used in this handshake.
  EXPECT_FALSE(VerifyPayload(payload, DHKeyPair::Generate().pub));

  // Without muxers there is no extensions field at all.
  EXPECT_EQ(MakePayload(key, s, {}).size(), 2 + 36 + 2 + 64u);
}

}  // namespace
}  // namespace qov::libp2p::noise
