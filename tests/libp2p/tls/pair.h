// Test helpers for the TLS channel: running both ends of a handshake over the in-memory pipe.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "pkg/libp2p/security/tls/transport.h"
#include "tests/libp2p/tls/pipe_conn.h"

namespace qov::libp2p::tls::test {

// One end's outcome; like the upgrader, a failed end closes its raw connection.
struct End {
  std::shared_ptr<SecureConn> conn;
  std::optional<Error> err;

  std::string Message() const { return err ? err->message() : ""; }
};

inline asio::awaitable<void> DialTask(SecurityTransport& t, std::shared_ptr<RawConn> raw,
                                      PeerId expected, End* out) {
  auto r = co_await t.SecureOutbound(raw, std::move(expected));
  if (r) {
    out->conn = r.value();
  } else {
    out->err = r.error();
    raw->Close();
  }
}

inline asio::awaitable<void> AcceptTask(SecurityTransport& t, std::shared_ptr<RawConn> raw,
                                        End* out) {
  auto r = co_await t.SecureInbound(raw);
  if (r) {
    out->conn = r.value();
  } else {
    out->err = r.error();
    raw->Close();
  }
}

struct Pair {
  End client, server;
  bool ok() const { return client.conn && server.conn; }
};

// client dials server over a fresh pipe, expecting `expected`.
inline Pair Connect(asio::io_context& ioc, SecurityTransport& client, SecurityTransport& server,
                    PeerId expected, io::PipeOptions options = {}) {
  auto [a, b] = RawPipe(ioc, options);
  Pair p;
  RunAll(ioc, DialTask(client, a, std::move(expected), &p.client),
         AcceptTask(server, b, &p.server));
  return p;
}

}  // namespace qov::libp2p::tls::test
