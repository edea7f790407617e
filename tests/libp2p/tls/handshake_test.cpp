// The libp2p TLS handshake over the in-memory pipe: mutual authentication in both roles, host
// keys of every type, the early muxer choice, peers presenting broken certificates on either
// side, the expected-peer check, and a fault at every point of the handshake.
#include "pkg/libp2p/security/tls/transport.h"

#include <openssl/ssl.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "pkg/libp2p/security/tls/conn.h"
#include "tests/libp2p/tls/pair.h"
#include "tests/libp2p/tls/raw_peer.h"
#include "tests/libp2p/tls/test_certs.h"

namespace qov::libp2p::tls {
namespace {

using test::CertParams;
using test::Connect;
using test::End;
using test::HostKey;
using test::NewHostKey;
using test::Pair;
using test::RawPeer;
using test::RunAll;
using test::SetALPN;

// These two are used purely as protocol names. No muxer runs in these tests, so just the
// negotiated string matters.
const std::string kYamux = "/yamux/1.0.0";
const std::string kMplex = "/mplex/6.7.0";

// Each call generates a new key, so two transports built from two calls have different peer ids.
crypto::Ed25519PrivateKey NewIdentity() { return crypto::Ed25519PrivateKey::Generate().value(); }

// Sends `msg` one way and reads it on the other end; returns the reader's error text, if any.
asio::awaitable<void> SendTask(std::shared_ptr<SecureConn> from, std::string msg,
                               std::optional<Error>* err) {
  auto w = co_await from->Write(AsBytes(msg));
  if (!w) err->emplace(w.error());
}
asio::awaitable<void> ExpectTask(std::shared_ptr<SecureConn> to, std::string msg,
                                 std::optional<Error>* err) {
  // The buffer is sized to the expected text, so "ping" waits for exactly 4 bytes. Bytes beyond
  // that would stay unread and go unnoticed.
  Bytes got(msg.size());
  auto r = co_await ReadExact(*to, got);
  if (!r) {
    err->emplace(r.error());
    // Closing on failure releases the other end, which could otherwise keep waiting until RunTasks
    // hits its time limit and aborts the whole test binary.
    to->Close();
    co_return;
  }
  EXPECT_EQ(ToString(got), msg);
}

// A message each way; an end that failed its handshake takes no part.
void PingPong(asio::io_context& ioc, Pair& p, std::optional<Error>* client_err,
              std::optional<Error>* server_err) {
  // Both error slots stay empty on this path, so empty slots alone don't prove success. Callers
  // check p.ok() as well.
  if (!p.client.conn || !p.server.conn) return;
  RunAll(ioc, SendTask(p.client.conn, "ping", client_err),
         ExpectTask(p.server.conn, "ping", server_err));
  // Each slot serves a writer in one leg and a reader in the other. Stopping here keeps the second
  // leg from overwriting the first error with a later one.
  if (*client_err || *server_err) return;
  RunAll(ioc, SendTask(p.server.conn, "pong", server_err),
         ExpectTask(p.client.conn, "pong", client_err));
}

class HandshakeTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture, and so a new context, for each test. Within a test the context is
  // reused for many connections, as RunTasks restarts it once it has stopped.
  asio::io_context ioc_;
};

TEST_F(HandshakeTest, AuthenticatesBothSides) {
  auto alice = NewIdentity(), bob = NewIdentity();
  Transport a(alice, {kYamux}), b(bob, {kYamux});
  for (bool know_peer : {true, false}) {
    SCOPED_TRACE(know_peer);
    // An empty PeerId means the dialer expects nobody in particular. The second pass must
    // therefore learn the server's identity from the handshake itself, and the checks below stay
    // the same.
    Pair p = Connect(ioc_, a, b, know_peer ? b.LocalPeer() : PeerId());
    ASSERT_TRUE(p.ok()) << p.client.Message() << " / " << p.server.Message();
    EXPECT_EQ(p.client.conn->LocalPeer(), a.LocalPeer());
    EXPECT_EQ(p.client.conn->RemotePeer(), b.LocalPeer());
    EXPECT_EQ(p.client.conn->RemotePublicKey(), bob.GetPublic());
    EXPECT_EQ(p.server.conn->LocalPeer(), b.LocalPeer());
    EXPECT_EQ(p.server.conn->RemotePeer(), a.LocalPeer());
    EXPECT_EQ(p.server.conn->RemotePublicKey(), alice.GetPublic());
    // OpenSSL's default TLS 1.3 preference, AES-GCM first, is left as it is.
    EXPECT_EQ(std::static_pointer_cast<Conn>(p.client.conn)->Cipher(), "TLS_AES_256_GCM_SHA384");
    // Traffic in both directions shows that the two ends hold matching keys, which the identity
    // checks above don't cover.
    std::optional<Error> ce, se;
    PingPong(ioc_, p, &ce, &se);
    EXPECT_FALSE(ce || se);
  }
  EXPECT_EQ(a.ID(), "/tls/1.0.0");
}

TEST_F(HandshakeTest, ProvesHostKeysOfEveryTypeInBothRoles) {
  // Our side keeps one Ed25519 identity throughout, so the host key type of the other end is the
  // one thing that varies.
  Transport ours(NewIdentity(), {kYamux});
  for (auto type : {crypto::KeyType::kEd25519, crypto::KeyType::kSecp256k1, crypto::KeyType::kECDSA,
                    crypto::KeyType::kRSA}) {
    SCOPED_TRACE(test::KeyTypeName(type));
    HostKey host = NewHostKey(type);
    auto theirs = test::HostTransport(host, {kYamux});

    // Here they dial, so our server end has to verify the proof for their host key. The second
    // connection swaps the roles and has our client end verify it.
    Pair in = Connect(ioc_, *theirs, ours, ours.LocalPeer());
    ASSERT_TRUE(in.ok()) << in.client.Message() << " / " << in.server.Message();
    EXPECT_EQ(in.server.conn->RemotePeer(), host.Peer());
    EXPECT_EQ(in.server.conn->RemotePublicKey(), host.pub);

    Pair out = Connect(ioc_, ours, *theirs, host.Peer());
    ASSERT_TRUE(out.ok()) << out.client.Message() << " / " << out.server.Message();
    EXPECT_EQ(out.client.conn->RemotePeer(), host.Peer());
  }
}

TEST_F(HandshakeTest, AgreesOnTheMuxerThroughALPN) {
  struct Case {
    const char* name;
    std::vector<std::string> client, server;
    // The muxer both ends must report. An empty string means none was agreed, which still leaves a
    // working connection. With the client offering mplex then yamux and the server yamux then
    // mplex, the result is mplex, because the client's order decides.
    std::string early;
  } cases[] = {
      {"both offer yamux", {kYamux}, {kYamux}, kYamux},
      {"client offers none", {}, {kYamux}, ""},
      {"server supports none", {kYamux}, {}, ""},
      {"neither", {}, {}, ""},
      {"client preference wins", {kMplex, kYamux}, {kYamux, kMplex}, kMplex},
      {"first one in common", {kMplex, kYamux}, {kYamux}, kYamux},
      {"nothing in common", {kMplex}, {kYamux}, ""},
      {"libp2p is not a muxer", {"libp2p"}, {"libp2p"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transport client(NewIdentity(), c.client), server(NewIdentity(), c.server);
    Pair p = Connect(ioc_, client, server, server.LocalPeer());
    // Checked for every row, including the one with no muxer in common: failing to agree on a
    // muxer must not fail the handshake.
    ASSERT_TRUE(p.ok()) << p.client.Message() << " / " << p.server.Message();
    EXPECT_EQ(p.client.conn->EarlyMuxer(), c.early);
    EXPECT_EQ(p.server.conn->EarlyMuxer(), c.early);
  }
}

TEST_F(HandshakeTest, RefusesTheWrongPeer) {
  // c never takes part in a connection. It supplies a well-formed peer id that the server b cannot
  // prove.
  Transport a(NewIdentity(), {}), b(NewIdentity(), {}), c(NewIdentity(), {});
  Pair p = Connect(ioc_, a, b, c.LocalPeer());
  ASSERT_TRUE(p.client.err);
  EXPECT_TRUE(is(*p.client.err, ErrorKind::kPeerIDMismatch));
  EXPECT_EQ(p.client.Message(), "peer id mismatch: expected " + c.LocalPeer().ToBase58() +
                                    ", got " + b.LocalPeer().ToBase58());
  // The server learns from the client's alert, or from the connection closing.
  ASSERT_TRUE(p.server.err);
  // rfind with position 0 is a starts-with test. Only the prefix is pinned, because the rest
  // depends on whether the alert or the close arrives first.
  EXPECT_EQ(p.server.Message().rfind("tls handshake: ", 0), 0u) << p.server.Message();
}

// A peer presenting a broken certificate is refused whichever side it is on. A refused client
// has finished its own handshake by then (TLS 1.3), so it learns of the refusal on its first
// read.
TEST_F(HandshakeTest, RefusesBrokenCertificatesOnEitherSide) {
  struct Case {
    const char* name;
    // Changes a default CertParams, so each row departs from it in its own way. Two negative time
    // offsets put the whole validity period in the past, two positive ones in the future. The
    // padding of 40 * 1024 is 40960 bytes, above the 32768 of the limit named in the row.
    std::function<void(CertParams&)> set;
    const char* error;
  } cases[] = {
      {"chain of two", [](CertParams& s) { s.extra_chain = 1; },
       "tls handshake: peer sent 2 certificates, expected one"},
      {"expired", [](CertParams& s) { s.not_before = -7200, s.not_after = -60; },
       "tls handshake: certificate has expired"},
      {"not yet valid", [](CertParams& s) { s.not_before = 3600, s.not_after = 7200; },
       "tls handshake: certificate is not yet valid"},
      {"bad extension signature", [](CertParams& s) { s.corrupt_signature = true; },
       "tls handshake: libp2p extension signature is invalid"},
      {"no extension", [](CertParams& s) { s.extension = false; },
       "tls handshake: certificate lacks the libp2p public key extension"},
      {"unknown critical extension",
       [](CertParams& s) { s.other_extension = "1.2.3.4.5", s.other_critical = true; },
       "tls handshake: certificate has an unknown critical extension 1.2.3.4.5"},
      {"certificate over 32 KiB", [](CertParams& s) { s.padding = 40 * 1024; },
       "tls handshake: excessive message size"},
  };
  HostKey bad_host = NewHostKey(crypto::KeyType::kEd25519);
  Transport good(NewIdentity(), {kYamux});
  for (const auto& c : cases) {
    for (bool bad_dials : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (bad_dials ? ", bad client" : ", bad server"));
      // Made anew for each pass, so that settings from one row cannot carry over into the next.
      CertParams params;
      c.set(params);
      auto bad = test::SpecTransport(bad_host, params, {kYamux});
      // Both dialers expect the identity the other end really has, so a peer id mismatch cannot be
      // what causes the refusal.
      Pair p = bad_dials ? Connect(ioc_, *bad, good, good.LocalPeer())
                         : Connect(ioc_, good, *bad, bad_host.Peer());
      End& good_end = bad_dials ? p.server : p.client;
      End& bad_end = bad_dials ? p.client : p.server;
      ASSERT_TRUE(good_end.err);
      // The full text is compared, so a row passes only if the certificate is refused for that
      // row's own reason.
      EXPECT_EQ(good_end.Message(), c.error);
      if (bad_end.conn) {  // a client, whose handshake ended before the server's check
        std::optional<Error> err;
        // The good end never sends anything, so this one-byte read can end only with an error. If
        // the refusal never arrived, RunTasks would abort at its time limit.
        RunAll(ioc_, ExpectTask(bad_end.conn, "x", &err));
        EXPECT_TRUE(err) << "the refused peer never noticed";
      }
    }
  }
}

TEST_F(HandshakeTest, ServerRefusesClientsOutsideTheProtocol) {
  struct Case {
    const char* name;
    bool with_cert;
    // May be null, as in the row without ALPN: RawPeer::Run tests it before calling.
    std::function<void(SSL*)> configure;
    const char* error;  // null: accepted
  } cases[] = {
      {"TLS 1.2 at most", true,
       [](SSL* s) {
         SSL_set_max_proto_version(s, TLS1_2_VERSION);
         SetALPN(s, {"libp2p"});
       },
       "tls handshake: unsupported protocol"},
      {"no certificate", false, [](SSL* s) { SetALPN(s, {"libp2p"}); },
       "tls handshake: peer did not return a certificate"},
      {"no protocol we know", true,
       [](SSL* s) {
         SetALPN(s, {"h2", "http/1.1"});
       },
       "tls handshake: peer offered no application protocol we support"},
      {"no ALPN at all", true, nullptr, nullptr},
      {"a server name", true,
       [](SSL* s) {
         SSL_set_tlsext_host_name(s, "example.com");
         SetALPN(s, {"libp2p"});
       },
       nullptr},
  };
  HostKey host = NewHostKey(crypto::KeyType::kEd25519);
  Transport server(NewIdentity(), {kYamux});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer(true, host);
    auto [a, b] = test::RawPipe(ioc_);
    std::optional<Error> peer_err;
    End end;
    auto accept = [](Transport& t, std::shared_ptr<RawConn> raw, End* e) -> asio::awaitable<void> {
      co_await test::AcceptTask(t, raw, e);
      // An accepted client sits in the one-byte read that Run does by default, and the end of
      // stream it gets here is not recorded as an error. A refused client needs no such step,
      // since AcceptTask has already closed the raw connection.
      if (e->conn) {
        EXPECT_TRUE(co_await e->conn->CloseWrite());  // ends the peer's read
      }
    };
    RunAll(ioc_, peer.Run(a, c.with_cert, c.configure, &peer_err), accept(server, b, &end));
    if (c.error == nullptr) {
      ASSERT_TRUE(end.conn) << end.Message();
      EXPECT_EQ(end.conn->RemotePeer(), host.Peer());
      // The server supports yamux, but the accepted raw clients offer either "libp2p" alone or no
      // ALPN, so there is no muxer to agree on.
      EXPECT_EQ(end.conn->EarlyMuxer(), "");
      continue;
    }
    EXPECT_EQ(end.Message(), c.error);
    // A TLS 1.3 client can finish its handshake before the server refuses it. In that case the
    // error comes from the read that follows in Run.
    EXPECT_TRUE(peer_err) << "the raw client never noticed";
  }
}

TEST_F(HandshakeTest, ClientRefusesATLS12Server) {
  HostKey host = NewHostKey(crypto::KeyType::kEd25519);
  Transport client(NewIdentity(), {});
  // A raw server with a valid certificate for the very host the client expects, so identity is not
  // what makes the handshake fail.
  RawPeer peer(false, host);
  auto [a, b] = test::RawPipe(ioc_);
  std::optional<Error> peer_err;
  End end;
  RunAll(ioc_, test::DialTask(client, a, host.Peer(), &end),
         peer.Run(
             b, true, [](SSL* s) { SSL_set_max_proto_version(s, TLS1_2_VERSION); }, &peer_err));
  ASSERT_TRUE(end.err);
  EXPECT_EQ(end.Message().rfind("tls handshake: ", 0), 0u) << end.Message();
  EXPECT_TRUE(peer_err);
}

TEST_F(HandshakeTest, FailsCleanlyOnGarbageAndOnAConnectionCutShort) {
  Transport server(NewIdentity(), {});
  struct Case {
    const char* name;
    // Sent as plain bytes, outside TLS. In the multistream row, \x13 is the length prefix 19: 18
    // characters of "/multistream/1.0.0" plus the newline. The last row holds 2 of the 5 bytes of
    // a TLS record header, so the server is still waiting for the rest when the input ends.
    std::string bytes;
    const char* error_prefix;
  } cases[] = {
      {"HTTP request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "tls handshake: "},
      {"multistream header", "\x13/multistream/1.0.0\n", "tls handshake: "},
      {"nothing", "", "tls handshake: read: EOF"},
      {"half a record header", "\x16\x03", "tls handshake: read: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = test::RawPipe(ioc_);
    End end;
    auto send = [](std::shared_ptr<RawConn> raw, std::string bytes) -> asio::awaitable<void> {
      EXPECT_TRUE(co_await raw->Write(AsBytes(bytes)));
      // The half-close gives the server an end of input after the bytes. Without it the last two
      // rows would leave the server waiting for more.
      EXPECT_TRUE(co_await raw->CloseWrite());
    };
    RunAll(ioc_, send(a, c.bytes), test::AcceptTask(server, b, &end));
    ASSERT_TRUE(end.err);
    EXPECT_EQ(end.Message().rfind(c.error_prefix, 0), 0u) << end.Message();
  }
}

// Fail the n-th operation on the pipe for every n until a handshake and one message each way go
// through: every failure point must end both sides with an error, never a crash or a hang.
TEST_F(HandshakeTest, SurvivesAFaultAtEveryStep) {
  // The same two transports serve every round, so a failed handshake must leave them fit for the
  // next one. The pipe is new each time.
  Transport client(NewIdentity(), {kYamux}), server(NewIdentity(), {kYamux});
  int n = 0;
  for (; n < 200; n++) {
    SCOPED_TRACE(n);
    Pair p = Connect(ioc_, client, server, server.LocalPeer(), io::PipeOptions{.fail_at = n});
    std::optional<Error> ce, se;
    PingPong(ioc_, p, &ce, &se);
    // The first n that disturbs nothing lies beyond the last pipe operation the exchange needs, so
    // larger values would add no new failure point.
    if (p.ok() && !ce && !se) break;
    // One error among the four is enough. A late fault can leave the client with a finished
    // handshake while the server fails, and PingPong then does nothing.
    EXPECT_TRUE(p.client.err || p.server.err || ce || se);
    for (End* e : {&p.client, &p.server}) {
      // A peer id mismatch is exempt because its message starts with "peer id mismatch: " and has
      // no handshake prefix.
      if (e->err && !is(*e->err, ErrorKind::kPeerIDMismatch)) {
        EXPECT_EQ(e->Message().rfind("tls handshake: ", 0), 0u) << e->Message();
      }
    }
  }
  EXPECT_GT(n, 3);  // the faults did land in the handshake
  // Reaching 200 would mean the loop ran out without a single clean round.
  EXPECT_LT(n, 200);
}

}  // namespace
}  // namespace qov::libp2p::tls
