/*
 * Runs one XX handshake on top of HandshakeState, adding signed identity payloads and the check of
 * who sent them. A good payload from the remote is kept in remote_, and Finish() needs it before
 * it splits the ciphers. An error while writing or reading sets failed_, and later calls then
 * refuse at once.
 */
#include "pkg/libp2p/security/noise/handshake.h"

#include <string>

namespace qov::libp2p::noise {

namespace {

HandshakeStateConfig StateConfig(const HandshakeOptions& o) {
  HandshakeStateConfig c;
  c.initiator = o.initiator;
  c.static_key = o.static_key ? *o.static_key : DHKeyPair::Generate();
  c.ephemeral = o.ephemeral;
  return c;  // libp2p uses an empty prologue
}

// Errors count messages from 1 while the index counts from 0, so index 2 is reported as "message
// 3".
std::string MessageName(int index) { return "message " + std::to_string(index + 1); }

}  // namespace

Error PeerIDMismatch(const PeerId& expected, const PeerId& got) {
  return Error("peer id mismatch: expected " + expected.ToBase58() + ", got " + got.ToBase58(),
               ErrorKind::kPeerIDMismatch);
}

// StateConfig reads options_, so options_ has to stay declared before hs_ in the class.
Handshake::Handshake(HandshakeOptions options)
    : options_(std::move(options)), hs_(StateConfig(options_)) {}

Result<Bytes> Handshake::WriteMessage() {
  if (failed_) return Error("handshake already failed", ErrorKind::kInvalidArgument);
  int index = hs_.message_index();
  Bytes payload;
  if (index > 0) {
    // A payload supplied by the caller must be signed over the same static key hs_ uses, or the
    // remote's VerifyPayload rejects it.
    payload = options_.payload
                  ? *options_.payload
                  : MakePayload(options_.identity, hs_.local_static(), options_.muxers);
  }
  auto msg = hs_.WriteMessage(payload);
  if (!msg) {
    failed_ = true;
    return wrap("write " + MessageName(index), msg.error());
  }
  return msg;
}

Result<void> Handshake::ReadMessage(BytesView message) {
  if (failed_) return Error("handshake already failed", ErrorKind::kInvalidArgument);
  auto r = readMessage(message);
  if (!r) failed_ = true;
  return r;
}

Result<void> Handshake::readMessage(BytesView message) {
  int index = hs_.message_index();
  auto payload = hs_.ReadMessage(message);
  if (!payload) return wrap("read " + MessageName(index), payload.error());
  if (index == 0) return Ok();  // message 1 carries no authenticated data; ignored
  // Reading index 1 or 2 has just set remote_static(), so the dereference holds a value here.
  auto remote = VerifyPayload(payload.value(), *hs_.remote_static());
  if (!remote) return wrap("read " + MessageName(index), remote.error());
  if (options_.initiator && !options_.expected_peer.empty() &&
      remote.value().peer != options_.expected_peer) {
    return PeerIDMismatch(options_.expected_peer, remote.value().peer);
  }
  remote_ = std::move(remote).value();
  return Ok();
}

Result<HandshakeResult> Handshake::Finish() {
  if (failed_ || !Done() || !remote_ || finished_) {
    return Error("handshake not complete", ErrorKind::kInvalidArgument);
  }
  finished_ = true;
  auto [c1, c2] = hs_.Split();
  HandshakeResult r;
  // Split() gives the initiator-to-responder cipher first, so the responder sends with c2 and
  // receives with c1.
  r.send = std::move(options_.initiator ? c1 : c2);
  r.recv = std::move(options_.initiator ? c2 : c1);
  r.remote_key = remote_->key;
  r.remote_peer = remote_->peer;
  // The initiator's list goes first on both sides, so both arrive at the same muxer.
  r.early_muxer = options_.initiator ? SelectMuxer(options_.muxers, remote_->muxers)
                                     : SelectMuxer(remote_->muxers, options_.muxers);
  r.handshake_hash = hs_.handshake_hash();
  return r;
}

}  // namespace qov::libp2p::noise
