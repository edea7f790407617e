// The envelope signature: the signed text, what it covers and what it does not, and the
// verification errors.
#include "pkg/p2p/sign.h"

#include <gtest/gtest.h>

namespace qov::p2p {
namespace {

using qov::v1::QOVEnvelope;

identity::QOVIdentity NewID() { return identity::NewIdentity().value(); }

// Gives each caller a freshly signed envelope with a topic and a payload already set, so a test
// can change fields inside and outside the signed text. The signing check is an EXPECT because
// ASSERT cannot be used in a function that returns a value.
QOVEnvelope Signed(const identity::QOVIdentity& id) {
  QOVEnvelope env;
  env.set_message_id("m-1");
  env.set_sender_did(id.DID);
  env.set_timestamp(1714567890123);
  env.set_topic("t");
  env.mutable_agent_msg()->set_text("hello");
  EXPECT_TRUE(SignEnvelopeSimple(env, id));
  return env;
}

// The three fields are joined with ':' just as they stand, empty ones included: an envelope with
// nothing set gives "::0", and the id "a:b" with timestamp -5 gives "a:b:d:-5". The last row is
// the largest int64, printed in full.
TEST(EnvelopeSignature, SignedTextIsIdSenderAndTimestamp) {
  struct Case {
    std::string id, did;
    int64_t ts;
    std::string want;
  } cases[] = {
      {"m1", "did:key:zX", 0, "m1:did:key:zX:0"},
      {"", "", 0, "::0"},
      {"a:b", "d", -5, "a:b:d:-5"},
      {"m", "d", 9223372036854775807, "m:d:9223372036854775807"},
  };
  for (const auto& c : cases) {
    QOVEnvelope env;
    env.set_message_id(c.id);
    env.set_sender_did(c.did);
    env.set_timestamp(c.ts);
    EXPECT_EQ(EnvelopeSigningText(env), c.want);
  }
  // SHA-256("m1:did:key:zX:0"), computed independently (sha256sum).
  QOVEnvelope env;
  // The timestamp is left unset and so reads as 0, which is where the final ":0" of the hashed
  // text comes from.
  env.set_message_id("m1");
  env.set_sender_did("did:key:zX");
  auto d = EnvelopeDigest(env);
  EXPECT_EQ(HexEncode(BytesView(d.data(), d.size())),
            "19c3526ef238ceecc9e02af81ea5b8095573c1fad040eb7729d9f17130c401cb");
}

TEST(EnvelopeSignature, SignsTheDigestWithTheIdentityKey) {
  auto id = NewID();
  auto env = Signed(id);
  ASSERT_EQ(env.signature().size(), 64u);
  auto d = EnvelopeDigest(env);
  // Comparing bytes works only if the key gives the same signature each time it signs the same
  // digest.
  auto want = id.Sign(BytesView(d.data(), d.size())).value();
  EXPECT_EQ(env.signature(), ToString(want));
  EXPECT_TRUE(VerifyEnvelopeSimple(env).value());
  // Signing again replaces the signature.
  env.set_signature("junk");
  // The old signature is not part of the signed text, so the junk value has no influence and the
  // result equals the first signature again.
  ASSERT_TRUE(SignEnvelopeSimple(env, id));
  EXPECT_EQ(env.signature(), ToString(want));
}

TEST(EnvelopeSignature, CoversIdSenderAndTimestampOnly) {
  auto id = NewID(), other = NewID();
  struct Case {
    const char* change;
    std::function<void(QOVEnvelope&)> apply;
    bool still_valid;
  } cases[] = {
      {"payload", [](QOVEnvelope& e) { e.mutable_agent_msg()->set_text("changed"); }, true},
      {"payload kind", [](QOVEnvelope& e) { (*e.mutable_sys_msg()->mutable_data())["k"] = "v"; },
       true},
      {"receiver", [](QOVEnvelope& e) { e.set_receiver_did("did:key:zOther"); }, true},
      {"topic", [](QOVEnvelope& e) { e.set_topic("other"); }, true},
      {"message id", [](QOVEnvelope& e) { e.set_message_id("m-2"); }, false},
      {"timestamp", [](QOVEnvelope& e) { e.set_timestamp(e.timestamp() + 1); }, false},
      {"sender", [&](QOVEnvelope& e) { e.set_sender_did(other.DID); }, false},
      {"signature bit", [](QOVEnvelope& e) { e.mutable_signature()->at(10) ^= 1; }, false},
      {"short signature", [](QOVEnvelope& e) { e.mutable_signature()->pop_back(); }, false},
  };
  // Each row starts from a new signed envelope, so changes do not pile up from one row to the
  // next.
  for (const auto& c : cases) {
    auto env = Signed(id);
    c.apply(env);
    auto r = VerifyEnvelopeSimple(env);
    // Two outcomes are kept apart: an error means the check could not be made, while a value of
    // false means it was made and failed. All rows here must give a value, even the one whose
    // signature is a byte short.
    ASSERT_TRUE(r) << c.change << ": " << r.error().message();
    EXPECT_EQ(r.value(), c.still_valid) << c.change;
  }
}

// Verification takes the key from the DID in the envelope, so a signature made by another key
// yields false, not an error.
TEST(EnvelopeSignature, AnotherKeySigningForTheSenderIsInvalid) {
  auto id = NewID(), forger = NewID();
  QOVEnvelope env;
  env.set_message_id("m");
  env.set_sender_did(id.DID);
  // The signer's key is used whatever DID the envelope names.
  ASSERT_TRUE(SignEnvelopeSimple(env, forger));
  EXPECT_FALSE(VerifyEnvelopeSimple(env).value());
}

TEST(EnvelopeSignature, VerificationErrors) {
  auto id = NewID();
  struct Case {
    const char* name;
    std::function<void(QOVEnvelope&)> apply;
    std::string want;
  } cases[] = {
      {"no sender", [](QOVEnvelope& e) { e.clear_sender_did(); }, "missing sender_did"},
      {"no signature", [](QOVEnvelope& e) { e.clear_signature(); }, "missing signature"},
      {"not a DID", [](QOVEnvelope& e) { e.set_sender_did("alice"); }, "invalid DID format"},
      {"bad base58", [](QOVEnvelope& e) { e.set_sender_did("did:key:z0OIl"); }, "multibase decode"},
  };
  for (const auto& c : cases) {
    auto env = Signed(id);
    c.apply(env);
    auto r = VerifyEnvelopeSimple(env);
    ASSERT_FALSE(r) << c.name;
    // Only a part of the message is matched, so text wrapped around the cause does not break the
    // test.
    EXPECT_NE(r.error().message().find(c.want), std::string::npos)
        << c.name << ": " << r.error().message();
  }
}

}  // namespace
}  // namespace qov::p2p
