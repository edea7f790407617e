// The /noise security transport end to end over the in-memory pipe: handshakes in both roles,
// the dialer's peer check, a 16 MiB transfer each way, and a fault at every pipe operation.
#include "pkg/libp2p/security/noise/transport.h"

#include <optional>
#include <set>

#include <gtest/gtest.h>
#include <boost/asio/use_awaitable.hpp>

#include "tests/libp2p/noise/pipe_conn.h"

namespace qov::libp2p::noise {
namespace {

namespace asio = boost::asio;
using test::RunAll;
using SecureResult = std::optional<Result<std::shared_ptr<SecureConn>>>;

crypto::Ed25519PrivateKey NewIdentity() { return crypto::Ed25519PrivateKey::Generate().value(); }

// Secures conn in one role; closes it on failure, as the upgrader does.
asio::awaitable<void> Secure(Transport* t, std::shared_ptr<RawConn> conn, bool dial,
                             PeerId expected, SecureResult* out) {
  // (co_await inside ?: is miscompiled by g++ 12, hence the branches.)
  if (dial) {
    out->emplace(co_await t->SecureOutbound(conn, expected));
  } else {
    out->emplace(co_await t->SecureInbound(conn));
  }
  if (!out->value()) conn->Close();
}

std::string Message(const SecureResult& r) {
  return r && !r->has_value() ? r->error().message() : "";
}

Bytes Pattern(size_t n, uint32_t seed) {
  Bytes out(n);
  uint32_t x = seed;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

// Writes data in chunks of varying size, then half-closes.
asio::awaitable<void> Send(std::shared_ptr<SecureConn> c, const Bytes* data,
                           std::optional<Error>* err) {
  static constexpr size_t kChunks[] = {1, 65519, 65520, 300000, 1 << 20, 4096};
  size_t off = 0;
  for (size_t i = 0; off < data->size(); i++) {
    size_t n = std::min(kChunks[i % std::size(kChunks)], data->size() - off);
    auto r = co_await c->Write(BytesView(*data).subspan(off, n));
    if (!r) {
      err->emplace(r.error());
      co_return;
    }
    off += n;
  }
  auto r = co_await c->CloseWrite();
  if (!r) err->emplace(r.error());
}

// Reads until end of stream (or an error, kept in err).
asio::awaitable<void> Receive(std::shared_ptr<SecureConn> c, size_t limit, Bytes* out,
                              std::optional<Error>* err) {
  Bytes buf(100000);
  while (out->size() <= limit) {
    auto n = co_await c->ReadSome(buf);
    if (!n) {
      if (!is(n.error(), ErrorKind::kEof)) err->emplace(n.error());
      co_return;
    }
    out->insert(out->end(), buf.begin(), buf.begin() + n.value());
  }
  err->emplace(Error("more data than expected"));
}

class TransportTest : public ::testing::Test {
 protected:
  asio::io_context ioc_;
  crypto::Ed25519PrivateKey alice_key_ = NewIdentity(), bob_key_ = NewIdentity();
  Transport alice_{alice_key_, {"/yamux/1.0.0"}};
  Transport bob_{bob_key_, {"/yamux/1.0.0"}};
};

TEST_F(TransportTest, HandshakeInBothRoles) {
  EXPECT_EQ(alice_.ID(), "/noise");
  for (bool alice_dials : {true, false}) {
    SCOPED_TRACE(alice_dials ? "alice dials" : "bob dials");
    Transport& dialer = alice_dials ? alice_ : bob_;
    Transport& listener = alice_dials ? bob_ : alice_;
    auto [a, b] = test::RawPipe(ioc_);
    SecureResult out, in;
    RunAll(ioc_, Secure(&dialer, a, true, listener.LocalPeer(), &out),
           Secure(&listener, b, false, PeerId(), &in));
    ASSERT_TRUE(out->has_value()) << Message(out);
    ASSERT_TRUE(in->has_value()) << Message(in);
    auto d = out->value();
    auto l = in->value();
    EXPECT_EQ(d->LocalPeer(), dialer.LocalPeer());
    EXPECT_EQ(d->RemotePeer(), listener.LocalPeer());
    EXPECT_EQ(l->LocalPeer(), listener.LocalPeer());
    EXPECT_EQ(l->RemotePeer(), dialer.LocalPeer());
    EXPECT_EQ(d->RemotePublicKey(), (alice_dials ? bob_key_ : alice_key_).GetPublic());
    EXPECT_EQ(d->EarlyMuxer(), "/yamux/1.0.0");
    EXPECT_EQ(l->EarlyMuxer(), "/yamux/1.0.0");
    EXPECT_TRUE(d->RemoteAddr().empty());

    Bytes ping = ToBytes("ping"), pong = ToBytes("pong"), got_ping, got_pong;
    std::optional<Error> e1, e2, e3, e4;
    RunAll(ioc_, Send(d, &ping, &e1), Receive(l, 100, &got_ping, &e2), Send(l, &pong, &e3),
           Receive(d, 100, &got_pong, &e4));
    EXPECT_FALSE(e1 || e2 || e3 || e4);
    EXPECT_EQ(got_ping, ping);
    EXPECT_EQ(got_pong, pong);
  }
}

TEST_F(TransportTest, DialerFailsOnAnotherPeer) {
  Transport carol(NewIdentity(), {});
  auto [a, b] = test::RawPipe(ioc_);
  SecureResult out, in;
  RunAll(ioc_, Secure(&alice_, a, true, carol.LocalPeer(), &out),
         Secure(&bob_, b, false, PeerId(), &in));
  ASSERT_FALSE(out->has_value());
  EXPECT_TRUE(is(out->error(), ErrorKind::kPeerIDMismatch));
  EXPECT_EQ(out->error().message(), "peer id mismatch: expected " + carol.LocalPeer().ToBase58() +
                                        ", got " + bob_.LocalPeer().ToBase58());
  // The listener, waiting for message 3, sees the connection closed.
  ASSERT_FALSE(in->has_value());
  EXPECT_TRUE(in->error().message().starts_with("noise handshake: read handshake message"))
      << in->error().message();
}

TEST_F(TransportTest, ListenerFailsOnGarbage) {
  auto [a, b] = test::RawPipe(ioc_);
  SecureResult in;
  RunAll(
      ioc_,
      [](std::shared_ptr<RawConn> raw) -> asio::awaitable<void> {
        Bytes junk = {0x00, 0x05, 1, 2, 3, 4, 5};  // a 5-byte message 1: no ephemeral key
        EXPECT_TRUE(co_await raw->Write(junk));
      }(a),
      Secure(&bob_, b, false, PeerId(), &in));
  ASSERT_FALSE(in->has_value());
  EXPECT_EQ(in->error().message(), "noise handshake: read message 1: handshake message too short");
}

TEST_F(TransportTest, Transfers16MiBEachWay) {
  auto [a, b] = test::RawPipe(ioc_);
  SecureResult out, in;
  RunAll(ioc_, Secure(&alice_, a, true, bob_.LocalPeer(), &out),
         Secure(&bob_, b, false, PeerId(), &in));
  ASSERT_TRUE(out->has_value() && in->has_value()) << Message(out) << Message(in);
  const size_t n = 16 << 20;
  Bytes up = Pattern(n, 7), down = Pattern(n, 8), got_up, got_down;
  std::optional<Error> e1, e2, e3, e4;
  RunAll(ioc_, Send(out->value(), &up, &e1), Receive(in->value(), n, &got_up, &e2),
         Send(in->value(), &down, &e3), Receive(out->value(), n, &got_down, &e4));
  EXPECT_FALSE(e1 || e2 || e3 || e4);
  EXPECT_TRUE(got_up == up) << got_up.size();
  EXPECT_TRUE(got_down == down) << got_down.size();
}

// Ephemeral keys are made ahead of time; each must serve one handshake only. Message 1 is the
// dialer's ephemeral key and message 2 starts with the listener's.
TEST_F(TransportTest, EveryHandshakeHasItsOwnEphemeralKey) {
  std::set<Bytes> dialer_keys, listener_keys;
  for (int i = 0; i < 3; i++) {
    for (bool alice_dials : {true, false}) {
      auto [a, b] = test::RawPipe(ioc_);
      SecureResult out, in;
      RunAll(
          ioc_,
          [&](std::shared_ptr<RawConn> raw, bool dial) -> asio::awaitable<void> {
            if (dial) {  // alice dials: the raw end reads her message 1
              uint8_t msg[2 + 32];
              EXPECT_TRUE(co_await ReadExact(*raw, msg));
              dialer_keys.insert(Bytes(msg + 2, msg + 34));
            } else {  // bob's raw end dials alice with a message 1 and reads her message 2
              Bytes hello = {0x00, 0x20};
              hello.resize(34, 9);
              EXPECT_TRUE(co_await raw->Write(hello));
              uint8_t msg[2 + 32];
              EXPECT_TRUE(co_await ReadExact(*raw, msg));
              listener_keys.insert(Bytes(msg + 2, msg + 34));
            }
            raw->Close();
          }(b, alice_dials),
          Secure(&alice_, a, alice_dials, bob_.LocalPeer(), alice_dials ? &out : &in));
    }
  }
  EXPECT_EQ(dialer_keys.size(), 3u);
  EXPECT_EQ(listener_keys.size(), 3u);
  for (const auto& k : dialer_keys) EXPECT_FALSE(listener_keys.contains(k));
}

// Fails the n-th pipe operation for n = 0, 1, 2, ... until a handshake plus an exchange in
// both directions gets through untouched. Every earlier run must end, on both sides, with
// either success or a clean I/O error; never a hang, a crash or a protocol error.
TEST_F(TransportTest, SurvivesAFaultAtEveryPipeOperation) {
  const Bytes request = Pattern(200000, 3), reply = ToBytes("done");
  int succeeded_at = -1;
  for (int n = 0; n < 500 && succeeded_at < 0; n++) {
    SCOPED_TRACE("fault at operation " + std::to_string(n));
    auto [a, b] = test::RawPipe(ioc_, {.fail_at = n});
    SecureResult out, in;
    RunAll(ioc_, Secure(&alice_, a, true, bob_.LocalPeer(), &out),
           Secure(&bob_, b, false, PeerId(), &in));
    std::optional<Error> errs[4];
    Bytes got_request, got_reply;
    if (out->has_value() && in->has_value()) {
      RunAll(ioc_, Send(out->value(), &request, &errs[0]),
             Receive(in->value(), request.size(), &got_request, &errs[1]),
             Send(in->value(), &reply, &errs[2]),
             Receive(out->value(), reply.size(), &got_reply, &errs[3]));
    } else {
      if (!out->has_value()) errs[0] = out->error();
      if (!in->has_value()) errs[1] = in->error();
    }
    bool clean = true;
    for (const auto& e : errs) {
      if (!e) continue;
      clean = false;
      EXPECT_TRUE(is(*e, ErrorKind::kIo) || is(*e, ErrorKind::kClosed) || is(*e, ErrorKind::kEof))
          << e->message();
      EXPECT_FALSE(is(*e, ErrorKind::kProtocol)) << e->message();
    }
    if (clean) {
      EXPECT_EQ(got_request, request);
      EXPECT_EQ(got_reply, reply);
      succeeded_at = n;
    }
  }
  RecordProperty("succeeded_at", succeeded_at);
  // The handshake alone takes 9 operations (3 writes, 6 reads), so the first runs fail.
  EXPECT_GE(succeeded_at, 9);
}

}  // namespace
}  // namespace qov::libp2p::noise
