// The libp2p Noise handshake as a state machine without I/O: XX messages carrying the signed
// libp2p payload (empty in message 1, the responder's in message 2, the initiator's in
// message 3), the remote identity check, and the early muxer choice. A driver alternates
// WriteMessage and ReadMessage as MyTurn() says until Done(), then calls Finish().
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/libp2p/crypto/keys.h"
#include "pkg/libp2p/multiformats/peer_id.h"
#include "pkg/libp2p/security/noise/handshake_state.h"
#include "pkg/libp2p/security/noise/payload.h"

namespace qov::libp2p::noise {

struct HandshakeOptions {
  bool initiator = false;
  crypto::Ed25519PrivateKey identity;
  std::vector<std::string> muxers;  // ours, in preference order
  // Initiator: the peer we dialled; the handshake fails with kPeerIDMismatch when the
  // remote proves another identity. Empty: any peer.
  PeerId expected_peer;
  // Our X25519 static key; a fresh one when absent. The transport keeps one for all its
  // handshakes, as the key only needs the identity's signature to be trusted.
  std::optional<DHKeyPair> static_key;
  // The payload MakePayload gives for identity, static_key and muxers, when the caller keeps
  // one (it saves a signature per handshake); made here when absent.
  std::optional<Bytes> payload;
  // An ephemeral key made ahead of time; a fresh one when absent. Used for this handshake only.
  std::optional<DHKeyPair> ephemeral;
};

struct HandshakeResult {
  CipherState send;
  CipherState recv;
  crypto::PublicKey remote_key;
  PeerId remote_peer;
  std::string early_muxer;  // "" when none was agreed
  Hash handshake_hash{};
};

class Handshake {
 public:
  explicit Handshake(HandshakeOptions options);

  bool Done() const { return hs_.Complete(); }
  bool MyTurn() const { return !failed_ && hs_.MyTurn(); }
  // The payload-bearing message, to be sent in one frame.
  Result<Bytes> WriteMessage();
  // Verifies the remote's message; a payload whose signature does not bind the static key,
  // or (initiator) names another peer than expected, ends the handshake.
  Result<void> ReadMessage(BytesView message);
  // After Done(): the transport ciphers and what the handshake proved. Once only.
  Result<HandshakeResult> Finish();

 private:
  HandshakeOptions options_;
  HandshakeState hs_;
  Result<void> readMessage(BytesView message);

  std::optional<RemoteIdentity> remote_;
  bool failed_ = false;
  bool finished_ = false;
};

Error PeerIDMismatch(const PeerId& expected, const PeerId& got);

}  // namespace qov::libp2p::noise
