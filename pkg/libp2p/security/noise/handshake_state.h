// Noise HandshakeState for the one protocol libp2p uses, Noise_XX_25519_ChaChaPoly_SHA256:
//   -> e
//   <- e, ee, s, es
//   -> s, se
// A pure state machine: messages in and out are byte vectors (without the 2-byte length
// prefix of the libp2p framing); no I/O.
#pragma once

#include <optional>
#include <string_view>

#include "pkg/libp2p/security/noise/symmetric_state.h"

namespace qov::libp2p::noise {

inline constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";
// A Noise message, handshake or transport, is at most 65535 bytes.
inline constexpr size_t kMaxMessageLen = 65535;

struct HandshakeStateConfig {
  bool initiator = false;
  Bytes prologue;
  DHKeyPair static_key;
  // An ephemeral key made ahead of time (or a known one in tests); a fresh one when absent.
  // Whoever supplies it must never supply it again.
  std::optional<DHKeyPair> ephemeral;
};

class HandshakeState {
 public:
  explicit HandshakeState(HandshakeStateConfig config);

  bool initiator() const { return initiator_; }
  // 0, 1, 2: the XX message to be exchanged next; 3 once the handshake is complete.
  int message_index() const { return index_; }
  bool Complete() const { return index_ == 3; }
  // True when this side writes the next message.
  bool MyTurn() const { return !failed_ && !Complete() && ((index_ % 2 == 0) == initiator_); }

  // Builds the next message around payload. Fails out of turn, when the message would exceed
  // kMaxMessageLen, or after an earlier failure (a failed handshake cannot continue).
  Result<Bytes> WriteMessage(BytesView payload);
  // Consumes the peer's next message and returns its payload. Fails on a short or oversized
  // message, a bad DH key or an authentication failure.
  Result<Bytes> ReadMessage(BytesView message);

  // The transport ciphers (initiator-to-responder, responder-to-initiator); only once
  // Complete().
  std::pair<CipherState, CipherState> Split() const { return ss_.Split(); }
  const Hash& handshake_hash() const { return ss_.h(); }
  const DHPublicKey& local_static() const { return s_.pub; }
  // Known after reading the peer's s token (message 1 for the initiator, 2 for the responder).
  const std::optional<DHPublicKey>& remote_static() const { return rs_; }

 private:
  Result<void> mixDH(const DHKeyPair& local, const DHPublicKey& remote);
  Result<void> writeTokens(Bytes* out);
  Result<void> readTokens(BytesView* in);

  bool initiator_;
  int index_ = 0;
  bool failed_ = false;
  SymmetricState ss_;
  DHKeyPair s_;
  DHKeyPair e_;
  std::optional<DHKeyPair> given_e_;
  std::optional<DHPublicKey> re_;
  std::optional<DHPublicKey> rs_;
};

}  // namespace qov::libp2p::noise
