// Test helper for the TLS channel: a TLS endpoint made with OpenSSL directly, driven over a pipe
// end by a Session, for what another TLS stack could send us.
#pragma once

#include <openssl/ssl.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pkg/libp2p/security/tls/session.h"
#include "tests/libp2p/tls/pipe_conn.h"
#include "tests/libp2p/tls/test_certs.h"

namespace qov::libp2p::tls::test {

inline void SetALPN(SSL* ssl, const std::vector<std::string>& protos) {
  Bytes wire;
  for (auto& p : protos) {
    wire.push_back(static_cast<uint8_t>(p.size()));
    wire.insert(wire.end(), p.begin(), p.end());
  }
  SSL_set_alpn_protos(ssl, wire.data(), static_cast<unsigned>(wire.size()));
}

// It checks nothing of its peer; it presents a valid certificate for host when asked to.
struct RawPeer {
  using Then = std::function<asio::awaitable<void>(Session&, std::optional<Error>*)>;

  bool client;
  SSLContextPtr ctx;
  Credentials creds;

  RawPeer(bool is_client, const HostKey& host) : client(is_client) {
    ctx.reset(SSL_CTX_new(client ? TLS_client_method() : TLS_server_method()));
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    creds = NewCredentials(host.pub, host.signer(), std::time(nullptr)).value();
  }

  // Handshakes, then runs `then`; by default reads once, which shows whether the server
  // refused our certificate. Records the first error in *err and closes raw at the end.
  asio::awaitable<void> Run(std::shared_ptr<RawConn> raw, bool with_cert,
                            std::function<void(SSL*)> configure, std::optional<Error>* err,
                            Then then = nullptr) {
    SSLPtr ssl(SSL_new(ctx.get()));
    if (with_cert) {
      SSL_use_certificate(ssl.get(), creds.cert.get());
      SSL_use_PrivateKey(ssl.get(), creds.key.get());
    }
    if (client) {
      SSL_set_connect_state(ssl.get());
    } else {
      SSL_set_accept_state(ssl.get());
    }
    if (configure) configure(ssl.get());
    Session s(raw, std::move(ssl));
    auto r = co_await s.Handshake();
    if (!r) {
      err->emplace(r.error());
    } else if (then) {
      co_await then(s, err);
    } else {
      uint8_t b[1];
      auto n = co_await s.ReadSome(b);
      if (!n && !is(n.error(), ErrorKind::kEof)) err->emplace(n.error());
    }
    raw->Close();
  }
};

}  // namespace qov::libp2p::tls::test
