// The secured connection after a TLS handshake, over the in-memory pipe: bulk transfer both
// ways at once, reads through any buffer size, half-close, close, and records that are cut
// short or tampered with on the wire.
#include "pkg/libp2p/security/tls/conn.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "pkg/libp2p/security/tls/transport.h"
#include "tests/libp2p/tls/pair.h"
#include "tests/libp2p/tls/raw_peer.h"

namespace qov::libp2p::tls {
namespace {

using test::RunAll;

Bytes Pattern(size_t n, uint32_t seed) {
  Bytes out(n);
  uint32_t x = seed;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

class ConnTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }

  void Open() {
    auto [a, b] = test::RawPipe(ioc_);
    raw_client_ = a;
    raw_server_ = b;
    test::Pair p;
    RunAll(ioc_, test::DialTask(client_t_, a, server_t_.LocalPeer(), &p.client),
           test::AcceptTask(server_t_, b, &p.server));
    ASSERT_TRUE(p.ok()) << p.client.Message() << " / " << p.server.Message();
    client_ = p.client.conn;
    server_ = p.server.conn;
  }

  // Writes each chunk, then half-closes.
  static asio::awaitable<void> WriteAllTask(std::shared_ptr<SecureConn> c,
                                            std::vector<Bytes> chunks, std::optional<Error>* err) {
    for (const auto& chunk : chunks) {
      auto w = co_await c->Write(chunk);
      if (!w) {
        err->emplace(w.error());
        co_return;
      }
    }
    auto r = co_await c->CloseWrite();
    if (!r) err->emplace(r.error());
  }

  // Reads with a buffer of `chunk` bytes until an error (kEof at the end).
  static asio::awaitable<void> DrainTask(std::shared_ptr<SecureConn> c, size_t chunk, Bytes* out,
                                         std::optional<Error>* err) {
    Bytes buf(chunk);
    for (int i = 0; i < 10'000'000; i++) {
      auto n = co_await c->ReadSome(buf);
      if (!n) {
        err->emplace(n.error());
        co_return;
      }
      out->insert(out->end(), buf.begin(), buf.begin() + static_cast<long>(n.value()));
    }
    ADD_FAILURE() << "stream did not end";
  }

  asio::io_context ioc_;
  Transport client_t_{crypto::Ed25519PrivateKey::Generate().value(), {"/yamux/1.0.0"}};
  Transport server_t_{crypto::Ed25519PrivateKey::Generate().value(), {"/yamux/1.0.0"}};
  std::shared_ptr<test::PipeRawConn> raw_client_, raw_server_;
  std::shared_ptr<SecureConn> client_, server_;
};

TEST_F(ConnTest, Transfers16MiBEachWayAtOnce) {
  const size_t n = 16 << 20;
  Bytes up = Pattern(n, 1), down = Pattern(n, 2);
  // Uneven write sizes, so that batches and records do not line up with the writes.
  std::vector<Bytes> up_chunks, down_chunks;
  for (size_t off = 0, i = 0; off < n; i++) {
    size_t len = std::min(n - off, size_t{1} << (i % 21));
    up_chunks.emplace_back(up.begin() + off, up.begin() + off + len);
    off += len;
  }
  down_chunks.push_back(down);  // one write of it all
  Bytes got_up, got_down;
  std::optional<Error> we1, we2, re1, re2;
  RunAll(ioc_, WriteAllTask(client_, up_chunks, &we1), WriteAllTask(server_, down_chunks, &we2),
         DrainTask(server_, 64 << 10, &got_up, &re1), DrainTask(client_, 100'000, &got_down, &re2));
  EXPECT_FALSE(we1 || we2);
  EXPECT_TRUE(got_up == up) << got_up.size();
  EXPECT_TRUE(got_down == down) << got_down.size();
  ASSERT_TRUE(re1 && re2);
  EXPECT_TRUE(is(*re1, ErrorKind::kEof)) << re1->message();
  EXPECT_TRUE(is(*re2, ErrorKind::kEof)) << re2->message();
}

TEST_F(ConnTest, AnIdleReaderHoldsNoBigBuffer) {
  // A burst of large records, then silence: the reader waiting for more has given its big
  // buffer back to the pool.
  const Bytes burst = Pattern(1 << 20, 3);
  std::optional<Error> werr;
  Bytes got;
  bool waiting = false;
  auto reader = [&]() -> asio::awaitable<void> {
    Bytes buf(64 << 10);
    while (got.size() < burst.size()) {
      auto n = co_await server_->ReadSome(buf);
      if (!n) co_return;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(n.value()));
    }
    waiting = true;
    (void)co_await server_->ReadSome(buf);  // nothing more comes until the test closes
  };
  auto writer = [&]() -> asio::awaitable<void> {
    auto w = co_await client_->Write(burst);  // and no close_notify after it
    if (!w) werr = w.error();
  };
  io::PoolTrim();
  asio::co_spawn(ioc_, reader(), asio::detached);
  RunAll(ioc_, writer());
  ASSERT_FALSE(werr);
  for (int i = 0; i < 100 && !waiting; i++) ioc_.run_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(waiting);
  EXPECT_TRUE(got == burst);
  EXPECT_GE(io::PoolCachedBytes(), kReadBufferLen);
  server_->Close();
  ioc_.run_for(std::chrono::milliseconds(5));
}

TEST_F(ConnTest, ReadsThroughAnyBufferSize) {
  Bytes data = Pattern(70'000, 3);  // more than four records
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{16384}, size_t{1} << 20}) {
    SCOPED_TRACE(chunk);
    Open();
    Bytes got;
    std::optional<Error> we, re;
    RunAll(ioc_, WriteAllTask(client_, {data, {}, data}, &we),
           DrainTask(server_, chunk, &got, &re));
    EXPECT_FALSE(we);
    Bytes want = data;
    want.insert(want.end(), data.begin(), data.end());
    EXPECT_TRUE(got == want) << got.size();
    ASSERT_TRUE(re);
    EXPECT_TRUE(is(*re, ErrorKind::kEof));
  }
}

// CloseWrite sends close_notify: the peer reads the end of the stream, may still answer, and
// this side still reads the answer.
TEST_F(ConnTest, HalfCloseLetsThePeerAnswer) {
  Bytes got_server, got_client;
  std::optional<Error> we, re_server, re_client, we2;
  RunAll(ioc_, WriteAllTask(client_, {ToBytes("question")}, &we),
         DrainTask(server_, 100, &got_server, &re_server));
  EXPECT_EQ(ToString(got_server), "question");
  ASSERT_TRUE(re_server);
  EXPECT_TRUE(is(*re_server, ErrorKind::kEof));

  RunAll(ioc_, WriteAllTask(server_, {ToBytes("answer")}, &we2),
         DrainTask(client_, 100, &got_client, &re_client));
  EXPECT_FALSE(we || we2);
  EXPECT_EQ(ToString(got_client), "answer");
  ASSERT_TRUE(re_client);
  EXPECT_TRUE(is(*re_client, ErrorKind::kEof));

  // Writing after CloseWrite fails; a second CloseWrite is harmless to the peer.
  std::optional<Error> late;
  RunAll(ioc_, WriteAllTask(client_, {ToBytes("late")}, &late));
  EXPECT_TRUE(late);
}

TEST_F(ConnTest, CloseIsIdempotentAndFailsLaterOperations) {
  client_->Close();
  client_->Close();
  auto read = [](std::shared_ptr<SecureConn> c,
                 std::optional<Error>* err) -> asio::awaitable<void> {
    uint8_t b[8];
    auto n = co_await c->ReadSome(b);
    if (!n) err->emplace(n.error());
  };
  std::optional<Error> re, we, peer_re;
  RunAll(ioc_, read(client_, &re), WriteAllTask(client_, {ToBytes("x")}, &we),
         read(server_, &peer_re));
  ASSERT_TRUE(re && we && peer_re);
  EXPECT_TRUE(is(*re, ErrorKind::kClosed)) << re->message();
  EXPECT_TRUE(is(*we, ErrorKind::kClosed)) << we->message();
  EXPECT_TRUE(is(*peer_re, ErrorKind::kClosed)) << peer_re->message();
}

// What arrives on the raw connection after the handshake, and how the reader ends.
TEST_F(ConnTest, RecordsCutShortOrTamperedWithFailTheRead) {
  struct Case {
    const char* name;
    std::function<bool(Bytes&)> mangle;  // false: cut the connection after this write
    ErrorKind kind;
    const char* message;  // null: any
  } cases[] = {
      {"cut inside a record",
       [](Bytes& b) {
         b.resize(b.size() - 5);
         return false;
       },
       ErrorKind::kProtocol, "connection ended inside a record"},
      {"cut inside a record header",
       [](Bytes& b) {
         b.resize(3);
         return false;
       },
       ErrorKind::kProtocol, "connection ended inside a record"},
      {"cut between records (no close_notify)", [](Bytes&) { return false; }, ErrorKind::kEof,
       "EOF"},
      {"flipped ciphertext bit",
       [](Bytes& b) {
         b[b.size() / 2] ^= 0x04;
         return true;
       },
       ErrorKind::kProtocol, "decryption failed or bad record mac"},
      {"record length over the maximum",
       [](Bytes& b) {
         b[3] = 0xff;
         return true;
       },
       ErrorKind::kProtocol, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Open();
    raw_client_->on_write = c.mangle;
    Bytes got;
    std::optional<Error> we, re;
    RunAll(
        ioc_,
        [](std::shared_ptr<SecureConn> conn, std::optional<Error>* err) -> asio::awaitable<void> {
          auto w = co_await conn->Write(Pattern(1000, 4));
          if (!w) err->emplace(w.error());
        }(client_, &we),
        DrainTask(server_, 4096, &got, &re));
    EXPECT_FALSE(we);
    ASSERT_TRUE(re);
    EXPECT_TRUE(is(*re, c.kind)) << re->message();
    if (c.message) {
      EXPECT_EQ(re->message(), c.message);
    }
    if (c.kind == ErrorKind::kProtocol) {
      EXPECT_TRUE(got.empty());  // nothing unauthenticated reaches the reader
      // The failure sticks.
      std::optional<Error> again;
      Bytes more;
      RunAll(ioc_, DrainTask(server_, 10, &more, &again));
      ASSERT_TRUE(again);
      EXPECT_EQ(again->message(), re->message());
    }
  }
}

// A peer that asks for a key update with every byte it sends: our answers wait for our next
// write and go out before it, under the old key; a peer asking for more answers than we hold
// unsent fails the read.
TEST(KeyUpdateTest, AnswersGoOutWithTheNextWriteAndAreBounded) {
  struct Case {
    int updates;
    bool refused;
  } cases[] = {{1, false}, {20, false}, {2000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.updates);
    asio::io_context ioc;
    test::HostKey host = test::NewHostKey(crypto::KeyType::kEd25519);
    test::RawPeer peer(true, host);
    Transport ours(crypto::Ed25519PrivateKey::Generate().value(), {});
    auto [a, b] = test::RawPipe(ioc);
    std::optional<Error> peer_err, our_err;
    auto updater = [n = c.updates](Session& s, std::optional<Error>* err) -> asio::awaitable<void> {
      for (int i = 0; i < n; i++) {
        EXPECT_EQ(SSL_key_update(s.ssl(), SSL_KEY_UPDATE_REQUESTED), 1);
        if (auto w = co_await s.Write(AsBytes("k")); !w) {
          err->emplace(w.error());
          co_return;
        }
      }
      uint8_t reply[8];
      auto r = co_await s.ReadSome(reply);
      if (!r) {
        err->emplace(r.error());
        co_return;
      }
      EXPECT_EQ(ToString(BytesView(reply, r.value())), "ok");
    };
    auto server = [](Transport& t, std::shared_ptr<RawConn> raw, int n,
                     std::optional<Error>* err) -> asio::awaitable<void> {
      test::End end;
      co_await test::AcceptTask(t, raw, &end);
      if (!end.conn) {
        err->emplace(*end.err);
        co_return;
      }
      Bytes got(static_cast<size_t>(n));
      if (auto r = co_await ReadExact(*end.conn, got); !r) {
        err->emplace(r.error());
        end.conn->Close();
        co_return;
      }
      EXPECT_TRUE(co_await end.conn->Write(AsBytes("ok")));
    };
    RunAll(ioc,
           peer.Run(
               a, true, [](SSL* s) { test::SetALPN(s, {"libp2p"}); }, &peer_err, updater),
           server(ours, b, c.updates, &our_err));
    if (!c.refused) {
      EXPECT_FALSE(peer_err) << peer_err->message();
      EXPECT_FALSE(our_err) << our_err->message();
      continue;
    }
    ASSERT_TRUE(our_err);
    EXPECT_TRUE(is(*our_err, ErrorKind::kLimit)) << our_err->message();
    EXPECT_EQ(our_err->message(), "peer asked for too many key updates");
    EXPECT_TRUE(peer_err);
  }
}

}  // namespace
}  // namespace qov::libp2p::tls
