/*
 * Carries out the token steps of the three XX messages. Each side keeps a running hash and
 * chaining key in ss_, and both sides must feed it the same bytes and DH results in the same
 * order, or the next decryption fails. index_ selects the tokens and decides whose turn it is, and
 * it advances only after a whole message succeeds.
 */
#include "pkg/libp2p/security/noise/handshake_state.h"

#include <algorithm>

namespace qov::libp2p::noise {

namespace {

Error TooShort() { return Error("handshake message too short", ErrorKind::kProtocol); }

}  // namespace

HandshakeState::HandshakeState(HandshakeStateConfig config)
    : initiator_(config.initiator),
      ss_(kProtocolName),
      s_(config.static_key),
      given_e_(std::move(config.ephemeral)) {
  // An empty prologue is still hashed and changes h_, so this call can't be skipped when there is
  // none.
  ss_.MixHash(config.prologue);
}

Result<void> HandshakeState::mixDH(const DHKeyPair& local, const DHPublicKey& remote) {
  QOV_TRY(auto shared, DH(local, remote));
  ss_.MixKey(shared);
  return Ok();
}

// Message 0: e. Message 1: e, ee, s, es. Message 2: s, se.
Result<void> HandshakeState::writeTokens(Bytes* out) {
  // A side writes only one of messages 0 and 1, so a supplied ephemeral key is used once.
  if (index_ <= 1) {
    e_ = given_e_ ? *given_e_ : DHKeyPair::Generate();
    out->insert(out->end(), e_.pub.begin(), e_.pub.end());
    ss_.MixHash(e_.pub);
  }
  if (index_ == 1) {
    // ee sets the first cipher key, so it must come before s for the static key to travel
    // encrypted.
    QOV_TRY(mixDH(e_, *re_));                  // ee
    QOV_TRY(ss_.EncryptAndHash(s_.pub, out));  // s
    QOV_TRY(mixDH(s_, *re_));                  // es (responder side)
  }
  if (index_ == 2) {
    QOV_TRY(ss_.EncryptAndHash(s_.pub, out));  // s
    QOV_TRY(mixDH(s_, *re_));                  // se (initiator side)
  }
  return Ok();
}

Result<void> HandshakeState::readTokens(BytesView* in) {
  if (index_ <= 1) {
    if (in->size() < kDHLen) return TooShort();
    DHPublicKey re;
    std::copy_n(in->begin(), kDHLen, re.begin());
    *in = in->subspan(kDHLen);
    re_ = re;
    ss_.MixHash(re);
  }
  // Only the initiator reads message 1, and its e_ was set when it wrote message 0.
  if (index_ == 1) {
    QOV_TRY(mixDH(e_, *re_));  // ee
  }
  if (index_ >= 1) {
    // The encrypted static key takes 32 + 16 = 48 bytes; what follows it is the payload.
    const size_t s_len = kDHLen + kTagLen;  // a key is always set by now
    if (in->size() < s_len) return TooShort();
    QOV_TRY(auto rs, ss_.DecryptAndHash(in->first(s_len)));  // s
    *in = in->subspan(s_len);
    DHPublicKey key;
    std::copy_n(rs.begin(), kDHLen, key.begin());
    rs_ = key;
    // es for the initiator reading message 1; se for the responder reading message 2.
    QOV_TRY(mixDH(e_, *rs_));
  }
  return Ok();
}

Result<Bytes> HandshakeState::WriteMessage(BytesView payload) {
  if (failed_) return Error("handshake already failed", ErrorKind::kInvalidArgument);
  if (!MyTurn()) return Error("not our turn to write", ErrorKind::kInvalidArgument);
  Bytes out;
  // Message 1 is the largest: 32 for e, 48 for s and a 16-byte payload tag make 96 bytes plus the
  // payload.
  out.reserve(2 * kDHLen + 2 * kTagLen + payload.size());
  auto r = writeTokens(&out);
  if (r) r = ss_.EncryptAndHash(payload, &out);
  if (r && out.size() > kMaxMessageLen) {
    r = Error("handshake message too large", ErrorKind::kLimit);
  }
  if (!r) {
    failed_ = true;
    return r.error();
  }
  index_++;
  return out;
}

Result<Bytes> HandshakeState::ReadMessage(BytesView message) {
  if (failed_) return Error("handshake already failed", ErrorKind::kInvalidArgument);
  if (Complete() || MyTurn()) return Error("not our turn to read", ErrorKind::kInvalidArgument);
  // Any failure ends the handshake: the transcript hash has diverged from the peer's.
  failed_ = true;
  if (message.size() > kMaxMessageLen) {
    return Error("handshake message too large", ErrorKind::kLimit);
  }
  QOV_TRY(readTokens(&message));
  QOV_TRY(auto payload, ss_.DecryptAndHash(message));
  // Reached only when both the tokens and the payload were accepted; the early returns above leave
  // failed_ set.
  failed_ = false;
  index_++;
  return payload;
}

}  // namespace qov::libp2p::noise
