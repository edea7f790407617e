/*
 * Signs and checks envelopes through one shared digest. Both signing functions and the verifier go
 * through EnvelopeDigest, which hashes the text from EnvelopeSigningText, so they agree on the
 * signed bytes as long as the fields in that text stay unchanged after signing.
 */
#include "pkg/p2p/sign.h"

#include <fmt/format.h>
#include <sodium.h>

namespace qov::p2p {

// The field order and the colons are part of the protocol: a node that builds this text
// differently gets another digest and its signatures do not match.
std::string EnvelopeSigningText(const qov::v1::QOVEnvelope& env) {
  return fmt::format("{}:{}:{}", env.message_id(), env.sender_did(), env.timestamp());
}

std::array<uint8_t, 32> EnvelopeDigest(const qov::v1::QOVEnvelope& env) {
  std::string text = EnvelopeSigningText(env);
  std::array<uint8_t, 32> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const uint8_t*>(text.data()), text.size());
  return digest;
}

Result<void> SignEnvelopeSimple(qov::v1::QOVEnvelope& env, const identity::QOVIdentity& id) {
  auto digest = EnvelopeDigest(env);
  QOV_TRY(auto sig, id.Sign(BytesView(digest.data(), digest.size())));
  env.set_signature(sig.data(), sig.size());
  return Ok();
}

void SignEnvelopeWithKey(qov::v1::QOVEnvelope& env, const libp2p::crypto::Ed25519PrivateKey& key) {
  auto digest = EnvelopeDigest(env);
  Bytes sig = key.Sign(BytesView(digest.data(), digest.size()));
  env.set_signature(sig.data(), sig.size());
}

// An error means the check could not be made, while false means it was made and the signature does
// not match.
Result<bool> VerifyEnvelopeSimple(const qov::v1::QOVEnvelope& env) {
  if (env.sender_did().empty()) return Error("missing sender_did", ErrorKind::kInvalidArgument);
  if (env.signature().empty()) return Error("missing signature", ErrorKind::kInvalidArgument);
  auto digest = EnvelopeDigest(env);
  const auto& sig = env.signature();
  return identity::Verify(env.sender_did(), BytesView(digest.data(), digest.size()),
                          BytesView(reinterpret_cast<const uint8_t*>(sig.data()), sig.size()));
}

}  // namespace qov::p2p
