// noise::Transport: the libp2p Noise secure channel, protocol ID "/noise" (libp2p/specs
// noise/README.md): Noise_XX_25519_ChaChaPoly_SHA256 with an empty prologue, one X25519
// static key per transport signed once by the host's Ed25519 identity key (a key agreement
// and a signature less per handshake than a fresh key each time), and stream muxers
// advertised in the handshake extensions so that the muxer can be agreed without a
// multistream-select round trip.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/libp2p/core/security.h"
#include "pkg/libp2p/crypto/keys.h"
#include "pkg/libp2p/security/noise/symmetric_state.h"

namespace qov::libp2p::noise {

inline constexpr std::string_view kProtocolID = "/noise";

class Transport final : public SecurityTransport {
 public:
  // muxers: the stream muxer IDs we support, in preference order (e.g. {"/yamux/1.0.0"}).
  Transport(crypto::Ed25519PrivateKey identity, std::vector<std::string> muxers);

  std::string ID() const override { return std::string(kProtocolID); }
  const PeerId& LocalPeer() const { return local_; }

  // Both run the handshake on the caller's executor and must not outlive the Transport.
  // Errors are wrapped "noise handshake: ...", except kPeerIDMismatch, which reads
  // "peer id mismatch: expected X, got Y". The caller closes conn on failure.
  Task<std::shared_ptr<SecureConn>> SecureInbound(std::shared_ptr<RawConn> conn) override;
  Task<std::shared_ptr<SecureConn>> SecureOutbound(std::shared_ptr<RawConn> conn,
                                                   PeerId expected) override;

 private:
  Task<std::shared_ptr<SecureConn>> secure(std::shared_ptr<RawConn> conn, bool initiator,
                                           PeerId expected);

  crypto::Ed25519PrivateKey identity_;
  std::vector<std::string> muxers_;
  PeerId local_;
  DHKeyPair static_key_;
  Bytes payload_;  // signed over static_key_, with muxers_

  // The next handshake's ephemeral key, made while an earlier handshake waits for the peer's
  // answer, so that generating it is off the round trip. Taken once; handshakes may run on
  // several threads.
  std::optional<DHKeyPair> takeSpareEphemeral();
  void refillSpareEphemeral();
  std::mutex spare_mu_;
  std::optional<DHKeyPair> spare_ephemeral_;
};

}  // namespace qov::libp2p::noise
