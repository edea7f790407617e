// tls::Transport: the libp2p TLS secure channel, protocol ID "/tls/1.0.0" (libp2p/specs
// tls/tls.md) on OpenSSL 3. TLS 1.3 only; both sides present a self-signed certificate for a
// fresh P-256 key carrying the host key (certificate.h), and the server requires the client's.
// ALPN offers the stream muxers followed by "libp2p"; when the server picks a muxer, both
// sides skip the multistream-select round for it (libp2p/specs
// connections/inlined-muxer-negotiation.md).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/libp2p/core/security.h"
#include "pkg/libp2p/crypto/keys.h"
#include "pkg/libp2p/security/tls/certificate.h"
#include "pkg/libp2p/security/tls/openssl.h"

namespace qov::libp2p::tls {

inline constexpr std::string_view kProtocolID = "/tls/1.0.0";
// The ALPN protocol of a peer that negotiates its muxer with multistream-select.
inline constexpr std::string_view kALPNFallback = "libp2p";
// The peer's Certificate message is refused above this size.
inline constexpr size_t kMaxCertificateList = 32 * 1024;

// Makes the credentials presented on one connection.
using CredentialsMaker = std::function<Result<Credentials>()>;

class Transport final : public SecurityTransport {
 public:
  // muxers: the stream muxer IDs we support, in preference order (e.g. {"/yamux/1.0.0"}); IDs
  // that cannot be ALPN protocols (empty, over 255 bytes, "libp2p") are left out. A fresh
  // certificate is made for every connection.
  Transport(crypto::Ed25519PrivateKey identity, std::vector<std::string> muxers);
  // A host with a key of another type, or tests of a peer presenting other certificates: `local`
  // is the peer the credentials prove.
  Transport(PeerId local, CredentialsMaker make, std::vector<std::string> muxers);

  std::string ID() const override { return std::string(kProtocolID); }
  const PeerId& LocalPeer() const { return local_; }

  // Both run the handshake on the caller's executor and must not outlive the Transport.
  // Errors are one line wrapped "tls handshake: ...", except kPeerIDMismatch, which reads
  // "peer id mismatch: expected X, got Y". The caller closes conn on failure.
  //
  // As in every TLS 1.3 client, SecureOutbound returns before the server has checked our
  // certificate; a server that refuses it makes the first read fail.
  Task<std::shared_ptr<SecureConn>> SecureInbound(std::shared_ptr<RawConn> conn) override;
  Task<std::shared_ptr<SecureConn>> SecureOutbound(std::shared_ptr<RawConn> conn,
                                                   PeerId expected) override;

 private:
  Task<std::shared_ptr<SecureConn>> secure(std::shared_ptr<RawConn> conn, bool initiator,
                                           PeerId expected);
  Result<SSLPtr> newSSL(bool initiator);

  PeerId local_;
  CredentialsMaker make_;
  std::vector<std::string> muxers_;
  Bytes alpn_;  // the muxers then "libp2p", in the ALPN wire form
  SSLContextPtr ctx_;
};

}  // namespace qov::libp2p::tls
