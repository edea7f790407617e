/*
 * Turns a raw connection into an authenticated one by a TLS 1.3 handshake in which both sides
 * prove their host key through their certificate. secure serves both directions: newSSL gets
 * credentials from make_ and sets up an SSL object, a HandshakeState is hooked to it, and a
 * Session runs the handshake. Meanwhile verifyPeer and selectALPN leave the peer's key or the
 * reason for a refusal in that state, from which secure builds the Conn or the error. The
 * Transport must outlive its running handshakes, as they use muxers_ and local_.
 */
#include "pkg/libp2p/security/tls/transport.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "pkg/libp2p/security/tls/conn.h"
#include "pkg/libp2p/security/tls/session.h"

namespace qov::libp2p::tls {

namespace {

// What the OpenSSL callbacks of one handshake need and find out; reached through the SSL
// object's app data, which points at it only while the handshake runs.
struct HandshakeState {
  bool initiator = false;
  PeerId expected;  // dialer: the peer we meant to reach, if known
  const std::vector<std::string>* muxers = nullptr;
  std::optional<crypto::PublicKey> remote_key;
  std::optional<Error> error;  // why a callback refused
};

HandshakeState* stateOf(SSL* ssl) { return static_cast<HandshakeState*>(SSL_get_app_data(ssl)); }

// Replaces OpenSSL's chain verification: the peer must send exactly one certificate, which
// must be a valid libp2p certificate (of the expected peer, when dialing).
int verifyPeer(X509_STORE_CTX* store, void*) {
  SSL* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  HandshakeState* st = ssl == nullptr ? nullptr : stateOf(ssl);
  if (st == nullptr) return 0;
  auto refuse = [&](Error err) {
    st->error = std::move(err);
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);  // alert: bad_certificate
    return 0;
  };
  // The untrusted list is what the peer sent, its own certificate included, so a lone certificate
  // counts as 1.
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(store);
  int n = chain == nullptr ? 0 : sk_X509_num(chain);
  if (n != 1) {
    return refuse(
        Error(fmt::format("peer sent {} certificates, expected one", n), ErrorKind::kProtocol));
  }
  auto key = VerifyCertificate(X509_STORE_CTX_get0_cert(store), std::time(nullptr));
  if (!key) return refuse(key.error());
  // With an empty expected id, or on the listening side, any valid identity is accepted and the
  // caller learns it from the Conn.
  if (st->initiator && !st->expected.empty()) {
    PeerId got = PeerId::FromPublicKey(key.value());
    if (got != st->expected) {
      return refuse(Error(fmt::format("peer id mismatch: expected {}, got {}",
                                      st->expected.ToBase58(), got.ToBase58()),
                          ErrorKind::kPeerIDMismatch));
    }
  }
  st->remote_key = std::move(key).value();
  return 1;
}

// Server side: the first protocol in the client's list that is one of our muxers or
// "libp2p"; a client offering neither is refused.
int selectALPN(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  HandshakeState* st = stateOf(ssl);
  if (st == nullptr) return SSL_TLSEXT_ERR_ALERT_FATAL;
  for (unsigned int i = 0; i < inlen;) {
    // Each name follows its length byte. For 12 "/yamux/1.0.0" 6 "libp2p", inlen is 20; at i = 0,
    // len is 12 with 19 bytes remaining, and the next entry starts at 13. A zero or overlong
    // length ends the scan, and the offer is refused.
    unsigned int len = in[i];
    if (len == 0 || len > inlen - i - 1) break;
    std::string_view proto(reinterpret_cast<const char*>(in + i + 1), len);
    if (proto == kALPNFallback ||
        std::find(st->muxers->begin(), st->muxers->end(), proto) != st->muxers->end()) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  st->error = Error("peer offered no application protocol we support", ErrorKind::kNotSupported);
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// Both roles share this context. A null result is kept in ctx_ and reported by newSSL at each
// handshake.
SSLContextPtr newContext() {
  SSLContextPtr ctx(SSL_CTX_new(TLS_method()));
  if (!ctx) return nullptr;
  SSL_CTX* c = ctx.get();
  if (SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION) != 1) return nullptr;
  // On the listening side this also makes OpenSSL request a client certificate and fail without
  // one.
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_cert_verify_callback(c, verifyPeer, nullptr);
  SSL_CTX_set_alpn_select_cb(c, selectALPN, nullptr);
  // No resumption: every connection proves its peer afresh.
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(c, 0);
  SSL_CTX_set_options(c, SSL_OP_NO_TICKET);
  // No dummy ChangeCipherSpec records: a libp2p connection meets no TLS 1.2 middleboxes.
  SSL_CTX_clear_options(c, SSL_OP_ENABLE_MIDDLEBOX_COMPAT);
  // Let OpenSSL take several records per read of the buffer, and free its record buffers
  // while a connection is idle.
  SSL_CTX_set_read_ahead(c, 1);
  SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
  return ctx;
}

// The maker owns a copy of the identity, so it does not depend on the caller's key; the signer
// refers to that copy and is built anew on each call.
CredentialsMaker ed25519Credentials(const crypto::Ed25519PrivateKey& identity) {
  return [identity]() -> Result<Credentials> {
    return NewCredentials(
        identity.GetPublic(),
        [&identity](BytesView msg) -> Result<Bytes> { return identity.Sign(msg); },
        std::time(nullptr));
  };
}

Error handshakeError(Error err) {
  if (is(err, ErrorKind::kPeerIDMismatch)) return err;
  return wrap("tls handshake", std::move(err));
}

}  // namespace

Transport::Transport(crypto::Ed25519PrivateKey identity, std::vector<std::string> muxers)
    : Transport(PeerId::FromPublicKey(identity.GetPublic()), ed25519Credentials(identity),
                std::move(muxers)) {}

Transport::Transport(PeerId local, CredentialsMaker make, std::vector<std::string> muxers)
    : local_(std::move(local)), make_(std::move(make)), ctx_(newContext()) {
  // Builds the ALPN wire list in the caller's order, which matters because selectALPN takes the
  // client's first match. Empty names, names too long for the one length byte and the fallback
  // itself are skipped; the fallback then goes last. muxers_ receives the same names as alpn_, so
  // a peer's choice can be checked against what was offered.
  for (auto& m : muxers) {
    if (m.empty() || m.size() > 255 || m == kALPNFallback) continue;
    alpn_.push_back(static_cast<uint8_t>(m.size()));
    alpn_.insert(alpn_.end(), m.begin(), m.end());
    muxers_.push_back(std::move(m));
  }
  alpn_.push_back(static_cast<uint8_t>(kALPNFallback.size()));
  alpn_.insert(alpn_.end(), kALPNFallback.begin(), kALPNFallback.end());
}

Task<std::shared_ptr<SecureConn>> Transport::SecureInbound(std::shared_ptr<RawConn> conn) {
  return secure(std::move(conn), false, PeerId());
}

Task<std::shared_ptr<SecureConn>> Transport::SecureOutbound(std::shared_ptr<RawConn> conn,
                                                            PeerId expected) {
  return secure(std::move(conn), true, std::move(expected));
}

Result<SSLPtr> Transport::newSSL(bool initiator) {
  if (!ctx_) return Error("no TLS context: " + TakeOpenSSLError("out of memory"));
  auto creds = make_();
  if (!creds) return wrap("make certificate", creds.error());
  Credentials& c = creds.value();
  SSLPtr ssl(SSL_new(ctx_.get()));
  // The SSL object takes its own references to certificate and key, so creds may be freed when
  // this function returns.
  if (!ssl || SSL_use_certificate(ssl.get(), c.cert.get()) != 1 ||
      SSL_use_PrivateKey(ssl.get(), c.key.get()) != 1) {
    return Error("set certificate: " + TakeOpenSSLError("failed"));
  }
  for (auto& extra : c.chain) {
    if (SSL_add1_chain_cert(ssl.get(), extra.get()) != 1) {
      return Error("set certificate chain: " + TakeOpenSSLError("failed"));
    }
  }
  SSL_set_max_cert_list(ssl.get(), kMaxCertificateList);
  if (initiator) {
    SSL_set_connect_state(ssl.get());  // and no server name: libp2p clients send none
    // Unlike the calls above, this one returns 0 on success.
    if (SSL_set_alpn_protos(ssl.get(), alpn_.data(), static_cast<unsigned>(alpn_.size())) != 0) {
      return Error("set ALPN: " + TakeOpenSSLError("failed"));
    }
  } else {
    SSL_set_accept_state(ssl.get());
  }
  return ssl;
}

Task<std::shared_ptr<SecureConn>> Transport::secure(std::shared_ptr<RawConn> conn, bool initiator,
                                                    PeerId expected) {
  auto ssl = newSSL(initiator);
  if (!ssl) co_return handshakeError(ssl.error());
  HandshakeState st;
  st.initiator = initiator;
  st.expected = std::move(expected);
  st.muxers = &muxers_;
  SSL_set_app_data(ssl.value().get(), &st);
  auto session = std::make_unique<Session>(conn, std::move(ssl).value());

  // In TLS 1.3 the dialer finishes before the listener has judged its certificate, so a refusal
  // there reaches the dialer as an error on a later read.
  auto r = co_await session->Handshake();
  // st dies with this coroutine while the SSL object lives on in the Conn, so the pointer has to
  // be cleared.
  SSL_set_app_data(session->ssl(), nullptr);
  // A callback's reason is preferred, since OpenSSL itself reports only that the certificate or
  // protocol was refused.
  if (!r) co_return handshakeError(st.error ? *st.error : r.error());
  if (!st.remote_key) co_return handshakeError(Error("peer presented no certificate"));

  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(session->ssl(), &proto, &len);
  // proto is null when no protocol was negotiated, which counts like the fallback: no early muxer.
  std::string selected =
      proto == nullptr ? "" : std::string(reinterpret_cast<const char*>(proto), len);
  std::string early_muxer;
  if (!selected.empty() && selected != kALPNFallback) {
    // Only a dialer can fail this check, since a listener's choice came from muxers_ through
    // selectALPN.
    if (std::find(muxers_.begin(), muxers_.end(), selected) == muxers_.end()) {
      co_return handshakeError(
          Error("peer chose application protocol " + selected + ", which we did not offer",
                ErrorKind::kProtocol));
    }
    early_muxer = selected;
  }
  co_return std::make_shared<Conn>(std::move(session), local_, std::move(*st.remote_key),
                                   std::move(early_muxer));
}

}  // namespace qov::libp2p::tls
