// yamux sessions over the in-memory pipe.
#include <gtest/gtest.h>

#include "pkg/libp2p/muxer/yamux/frame.h"
#include "pkg/util/log.h"
#include "tests/libp2p/yamux/helpers.h"
#include "tests/support/async.h"

namespace qov::libp2p::yamux {
namespace {

using namespace std::chrono_literals;
using test::Pair;

// GoogleTest builds a new fixture object for each test, so no test inherits pending handlers or
// timers from another. As a member, the context also outlives the sessions and streams held by
// locals of the test body.
class SessionTest : public ::testing::Test {
 protected:
  asio::io_context ioc;
  // The callable is taken by value and stays in this frame until the call returns. That matters
  // because the tests pass coroutine lambdas with reference captures, and such a coroutine reads
  // its captures through the closure object, which must still exist whenever it resumes.
  template <class F>
  void Run(F body, std::chrono::seconds limit = std::chrono::seconds(60)) {
    qov::test::Run(ioc, body(), limit);
  }
};

TEST_F(SessionTest, OpenAndAcceptInBothDirections) {
  auto p = test::MakePair(ioc);
  Run([&]() -> asio::awaitable<void> {
    // The third element is the id parity expected from the opener: the client hands out odd stream
    // ids and the server even ones, so both sides can open streams without agreeing on a number
    // first.
    for (auto [opener, acceptor, want_parity] :
         {std::tuple{p.client, p.server, 1u}, {p.server, p.client, 0u}}) {
      for (int i = 0; i < 3; ++i) {
        auto s = co_await opener->OpenStream();
        // EXPECT is used throughout the coroutines because the ASSERT macros expand to a plain
        // return, which a coroutine may not contain. The streamed message is evaluated only on
        // failure, so error() is not called on a successful result.
        EXPECT_TRUE(s) << s.error().message();
        EXPECT_EQ(s.value()->Id() % 2, want_parity);
        auto a = co_await acceptor->AcceptStream();
        EXPECT_TRUE(a);
        EXPECT_EQ(a.value()->Id(), s.value()->Id());
        std::string msg = "message " + std::to_string(i);
        // The echo has to run beside this coroutine: RoundTrip waits for bytes that only the other
        // end can send back.
        test::Detach(ioc.get_executor(), test::Echo(a.value()));
        auto back = co_await test::RoundTrip(s.value(), msg);
        EXPECT_EQ(back.value(), msg);
      }
    }
  });
}

TEST_F(SessionTest, OpenerWritesBeforeTheStreamIsAccepted) {
  auto p = test::MakePair(ioc);
  Run([&]() -> asio::awaitable<void> {
    auto s = (co_await p.client->OpenStream()).value();
    EXPECT_TRUE(co_await s->Write(AsBytes("early")));
    EXPECT_TRUE(co_await s->CloseWrite());
    co_await test::Sleep(20ms);  // the SYN and the data wait on the server, unacknowledged
    // The accept comes after both the data and the half-close, so the stream handed out must still
    // deliver the buffered bytes followed by the end of the stream.
    auto a = (co_await p.server->AcceptStream()).value();
    EXPECT_EQ((co_await test::ReadToEnd(*a)).value(), "early");
  });
}

TEST_F(SessionTest, HalfCloseFromEitherSide) {
  auto p = test::MakePair(ioc);
  Run([&]() -> asio::awaitable<void> {
    for (bool opener_closes : {true, false}) {
      auto s = (co_await p.client->OpenStream()).value();
      auto a = (co_await p.server->AcceptStream()).value();
      // The pair copies the shared pointers, so s and a keep both ends alive whichever one plays
      // the closer.
      auto [closer, other] = opener_closes ? std::pair{s, a} : std::pair{a, s};
      EXPECT_TRUE(co_await closer->Write(AsBytes("last words")));
      EXPECT_TRUE(co_await closer->CloseWrite());
      // A write after the local half-close fails with kClosed, which sets it apart from the
      // kStreamReset seen when a stream is torn down.
      auto w = co_await closer->Write(AsBytes("more"));
      EXPECT_TRUE(!w && is(w.error(), ErrorKind::kClosed));
      EXPECT_EQ((co_await test::ReadToEnd(*other)).value(), "last words");
      // The other direction stays open until its own FIN.
      EXPECT_TRUE(co_await other->Write(AsBytes("reply")));
      EXPECT_TRUE(co_await other->CloseWrite());
      EXPECT_EQ((co_await test::ReadToEnd(*closer)).value(), "reply");
    }
  });
  // Both directions of each stream were finished and read to the end, so neither session may still
  // count one.
  EXPECT_EQ(p.client->NumStreams(), 0u);
  EXPECT_EQ(p.server->NumStreams(), 0u);
}

TEST_F(SessionTest, ResetFromEitherSide) {
  auto p = test::MakePair(ioc);
  Run([&]() -> asio::awaitable<void> {
    for (bool opener_resets : {true, false}) {
      auto s = (co_await p.client->OpenStream()).value();
      EXPECT_TRUE(co_await s->Write(AsBytes("hi")));
      auto a = (co_await p.server->AcceptStream()).value();
      auto [resetter, victim] = opener_resets ? std::pair{s, a} : std::pair{a, s};
      // The victim is blocked in a read when the RST arrives.
      bool failed = false;
      // The lambda captures nothing and receives its state as arguments, which are copied into the
      // coroutine frame. Captures would live in the temporary closure, which is destroyed at the
      // end of this statement while the coroutine is still suspended.
      asio::co_spawn(
          ioc,
          [](std::shared_ptr<MuxedStream> v, bool* failed) -> asio::awaitable<void> {
            uint8_t buf[64];
            // When the acceptor is the victim, its first read returns "hi" and only a later one
            // meets the reset. When the opener is the victim, nothing was sent to it and the first
            // read already blocks.
            for (int i = 0; i < 10; ++i) {
              auto r = co_await v->ReadSome(buf);
              if (!r) {
                EXPECT_TRUE(is(r.error(), ErrorKind::kStreamReset)) << r.error().message();
                *failed = true;
                co_return;
              }
            }
          }(victim, &failed),
          asio::detached);
      // This pause lets the detached reader take any buffered data and block before the reset is
      // sent.
      co_await test::Sleep(10ms);
      resetter->Reset();
      // The reader writes through a pointer to the loop-local flag, so the flag must stay in scope
      // until the reader is done. The wait allows 100 steps of 2 ms, about 200 ms.
      for (int i = 0; i < 100 && !failed; ++i) co_await test::Sleep(2ms);
      EXPECT_TRUE(failed);
      auto w = co_await victim->Write(AsBytes("x"));
      EXPECT_TRUE(!w && is(w.error(), ErrorKind::kStreamReset));
      uint8_t buf[4];
      // In the second pass the resetter is the acceptor, which never read the "hi" sent to it. Its
      // read must still report the reset instead of returning those bytes.
      auto r = co_await resetter->ReadSome(buf);
      EXPECT_TRUE(!r && is(r.error(), ErrorKind::kStreamReset));
    }
  });
}

TEST_F(SessionTest, DroppedHandleClosesGracefully) {
  auto p = test::MakePair(ioc);
  Run([&]() -> asio::awaitable<void> {
    // The accept is requested before any stream exists, and its result is awaited only after the
    // client's handle has gone.
    auto a_task = p.server->AcceptStream();
    {
      // The inner scope drops the test's only client handle without CloseWrite. The server must
      // still get "bye" and a normal end of stream, not a reset.
      auto s = (co_await p.client->OpenStream()).value();
      EXPECT_TRUE(co_await s->Write(AsBytes("bye")));
    }
    auto a = (co_await std::move(a_task)).value();
    EXPECT_EQ((co_await test::ReadToEnd(*a)).value(), "bye");
    a->Close();
    // Removal on both sides depends on frames crossing the pipe, so the counts are polled for
    // about 100 ms instead of being checked at once.
    for (int i = 0; i < 100 && p.client->NumStreams() + p.server->NumStreams() > 0; ++i) {
      co_await test::Sleep(1ms);
    }
    EXPECT_EQ(p.client->NumStreams() + p.server->NumStreams(), 0u);
  });
}

TEST_F(SessionTest, CloseSendsGoAwayAndEndsBothSessions) {
  auto p = test::MakePair(ioc);
  Run([&]() -> asio::awaitable<void> {
    auto s = (co_await p.client->OpenStream()).value();
    EXPECT_TRUE(co_await s->Write(AsBytes("x")));
    auto a = (co_await p.server->AcceptStream()).value();
    p.client->Close();
    EXPECT_TRUE(p.client->IsClosed());
    auto o = co_await p.client->OpenStream();
    EXPECT_TRUE(!o && is(o.error(), ErrorKind::kClosed));
    // On the side that called Close, existing streams fail with kClosed just as new ones do. The
    // peer's stream reports kStreamReset instead, as checked at the end of this test.
    auto r = co_await s->Write(AsBytes("y"));
    EXPECT_TRUE(!r && is(r.error(), ErrorKind::kClosed));
    // The server sees the go-away, then the end of the connection.
    auto acc = co_await p.server->AcceptStream();
    EXPECT_TRUE(!acc && is(acc.error(), ErrorKind::kClosed));
    EXPECT_TRUE(p.server->IsClosed());
    uint8_t buf[4];
    EXPECT_EQ((co_await a->ReadSome(buf)).value(), 1u);  // data that made it stays readable
    auto rr = co_await a->ReadSome(buf);
    EXPECT_TRUE(!rr && is(rr.error(), ErrorKind::kStreamReset));
  });
}

TEST_F(SessionTest, PingsMeasureTheRoundTrip) {
  Config cfg;
  cfg.keepalive_interval = 50ms;
  auto p = test::MakePair(ioc, cfg, cfg);
  Run([&]() -> asio::awaitable<void> {
    // A round-trip time of zero means that no ping has been answered yet. The loop ends early once
    // both sides have a measurement, and gives up after 500 steps of 1 ms.
    for (int i = 0; i < 500 && (p.client->Rtt() == 0s || p.server->Rtt() == 0s); ++i) {
      co_await test::Sleep(1ms);
    }
    EXPECT_GT(p.client->Rtt(), 0s);
    EXPECT_GT(p.server->Rtt(), 0s);
    co_await test::Sleep(250ms);  // several keep-alive rounds, all answered
    EXPECT_FALSE(p.client->IsClosed());
    EXPECT_FALSE(p.server->IsClosed());
  });
}

// A deferred stream holds back its SYN and the session's first ping until it is used; left
// untouched, the keep-alive sends that ping instead of taking it for unanswered.
TEST_F(SessionTest, UntouchedDeferredStreamDoesNotEndTheSession) {
  Config cfg;
  cfg.keepalive_interval = 30ms;
  auto p = test::MakePair(ioc, cfg, cfg);
  Run([&]() -> asio::awaitable<void> {
    auto s = co_await p.client->OpenStreamDeferred();
    EXPECT_TRUE(s);
    // 200 ms spans more than six 30 ms intervals, enough for a held-back ping wrongly counted as
    // unanswered to end the session.
    co_await test::Sleep(200ms);
    EXPECT_FALSE(p.client->IsClosed());
    EXPECT_GT(p.client->Rtt(), 0s);
    auto a = co_await p.server->AcceptStream();  // the SYN went out with the ping
    EXPECT_TRUE(a);
  });
}

TEST_F(SessionTest, UnansweredKeepAliveEndsTheSession) {
  // Only one end gets a session. The test holds the other end as a raw byte stream and plays the
  // peer by hand.
  auto [a, b] = io::MakePipe(ioc.get_executor());
  Config cfg;
  cfg.keepalive_interval = 30ms;
  auto session = NewSession(ioc.get_executor(), a, true, cfg);
  session->Start();
  LogCapture logs;
  Run([&]() -> asio::awaitable<void> {
    // The peer reads but never answers.
    uint8_t hdr[kHeaderSize];
    EXPECT_TRUE(co_await ReadExact(*b, hdr));
    auto h = DecodeHeader(hdr).value();
    EXPECT_EQ(h.type, FrameType::kPing);
    EXPECT_EQ(h.flags, kFlagSyn);
    // This peer never opens a stream, so the accept can only complete when the session ends. It
    // serves as the wait for the keep-alive to give up.
    auto acc = co_await session->AcceptStream();
    EXPECT_TRUE(!acc && is(acc.error(), ErrorKind::kClosed));
  });
  EXPECT_TRUE(session->IsClosed());
  // The failure must be logged once, not once per missed interval or per waiting caller.
  EXPECT_EQ(logs.Count("keep-alive"), 1u);
}

TEST_F(SessionTest, ManyConcurrentStreamsEachEcho64KiB) {
  auto p = test::MakePair(ioc);
  constexpr int kStreams = 200;
  int ok = 0;
  Run([&]() -> asio::awaitable<void> {
    asio::co_spawn(ioc, test::EchoServer(p.server), asio::detached);
    for (int i = 0; i < kStreams; ++i) {
      asio::co_spawn(
          ioc,
          [](std::shared_ptr<Session> c, int i, int* ok) -> asio::awaitable<void> {
            auto s = co_await c->OpenStream();
            if (!s) co_return;
            std::string msg(64 * 1024, '\0');
            // The stream index shifts the whole pattern. With indexes below 256, two streams
            // differ at every position: at k = 1, stream 3 sends 16 and stream 4 sends 17. Data
            // delivered to the wrong stream therefore fails the comparison.
            for (size_t k = 0; k < msg.size(); ++k) msg[k] = static_cast<char>(k * 13 + i);
            auto back = co_await test::RoundTrip(s.value(), msg);
            if (back && back.value() == msg) ++*ok;
          }(p.client, i, &ok),
          asio::detached);
    }
    // The wait is nominally 30 seconds, half of Run's default limit, so a stalled stream shows up
    // as a wrong count and not as a timeout.
    for (int i = 0; i < 30000 && ok < kStreams; ++i) co_await test::Sleep(1ms);
  });
  EXPECT_EQ(ok, kStreams);
}

// A byte pattern that differs per position and per direction.
uint8_t Pattern(uint64_t i, int dir) { return static_cast<uint8_t>((i * 7) ^ (i >> 11) ^ dir); }

// Sends total bytes in chunks of up to 1 MiB, then half-closes, which gives CheckPattern the end
// of stream it needs to return. The last chunk is trimmed: for 1.5 MiB, the second pass starts at
// offset 1 MiB and writes 0.5 MiB. The buffer is refilled only after the previous write has
// completed.
Task<void> SendPattern(std::shared_ptr<MuxedStream> s, uint64_t total, int dir) {
  std::vector<uint8_t> buf(1 << 20);
  for (uint64_t off = 0; off < total; off += buf.size()) {
    for (size_t k = 0; k < buf.size(); ++k) buf[k] = Pattern(off + k, dir);
    QOV_CO_TRY(
        co_await s->Write(BytesView(buf.data(), std::min<uint64_t>(buf.size(), total - off))));
  }
  co_return co_await s->CloseWrite();
}

// Returns the number of bytes received once the stream ends cleanly; any other read error is
// passed on. The caller must compare the count with what was sent, since a stream cut short by an
// early end still counts as success here.
Task<uint64_t> CheckPattern(std::shared_ptr<MuxedStream> s, int dir) {
  std::vector<uint8_t> buf(100000);
  uint64_t got = 0;
  for (;;) {
    auto r = co_await s->ReadSome(buf);
    if (!r) {
      if (is(r.error(), ErrorKind::kEof)) co_return got;
      co_return r.error();
    }
    for (size_t k = 0; k < r.value(); ++k) {
      // Bytes are checked against their absolute offset, so lost or reordered data is caught
      // however the reads are split. The i * 7 term alone repeats every 256 bytes; the shifted
      // term changes it every 2048, so offset 1 gives 7 and offset 2049 gives 6 in direction 0.
      if (buf[k] != Pattern(got + k, dir)) co_return Error("corrupt byte", ErrorKind::kProtocol);
    }
    got += r.value();
  }
}

TEST_F(SessionTest, BulkTransferEachWayOverOneStream) {
  auto p = test::MakePair(ioc);
  constexpr uint64_t kTotal = 64ull << 20;
  Run([&]() -> asio::awaitable<void> {
    auto s = (co_await p.client->OpenStream()).value();
    EXPECT_TRUE(co_await s->Write(AsBytes("")));
    auto a = (co_await p.server->AcceptStream()).value();
    int done = 0;
    Result<uint64_t> got_c = 0, got_s = 0;
    // These lambdas capture by reference, so the closures and counters must outlive the coroutines
    // started from them. They are named locals of the outer coroutine, which waits below for all
    // four to finish.
    auto run = [&](Task<void> t) -> asio::awaitable<void> {
      auto r = co_await std::move(t);
      EXPECT_TRUE(r) << r.error().message();
      ++done;
    };
    auto check = [&](Task<uint64_t> t, Result<uint64_t>* out) -> asio::awaitable<void> {
      *out = co_await std::move(t);
      ++done;
    };
    // Both writers and both readers run at once. A writer stalls when its window is full and moves
    // on only as the other end reads, so running the transfers one after another could block.
    asio::co_spawn(ioc, run(SendPattern(s, kTotal, 0)), asio::detached);
    asio::co_spawn(ioc, run(SendPattern(a, kTotal, 1)), asio::detached);
    asio::co_spawn(ioc, check(CheckPattern(a, 0), &got_s), asio::detached);
    asio::co_spawn(ioc, check(CheckPattern(s, 1), &got_c), asio::detached);
    for (int i = 0; i < 120000 && done < 4; ++i) co_await test::Sleep(1ms);
    EXPECT_EQ(done, 4);
    EXPECT_EQ(got_s.value(), kTotal);
    EXPECT_EQ(got_c.value(), kTotal);
  });
}

TEST_F(SessionTest, ReaderThatDoesNotReadStopsTheWriter) {
  Config reader_cfg;
  reader_cfg.max_window = kDefaultWindow;  // no auto-tuning: the bound below is exact
  auto p = test::MakePair(ioc, {}, reader_cfg);
  constexpr size_t kTotal = 1 << 20;
  Run([&]() -> asio::awaitable<void> {
    auto s = (co_await p.client->OpenStream()).value();
    auto a_res = co_await p.server->AcceptStream();
    auto a = a_res.value();
    bool written = false;
    // The writer coroutine holds only a view of this buffer, so the buffer has to stay alive until
    // the write completes.
    std::vector<uint8_t> data(kTotal, 5);
    asio::co_spawn(
        ioc,
        [](std::shared_ptr<MuxedStream> s, BytesView d, bool* w) -> asio::awaitable<void> {
          EXPECT_TRUE(co_await s->Write(d));
          *w = true;
        }(s, data, &written),
        asio::detached);
    co_await test::Sleep(50ms);
    EXPECT_FALSE(written);
    // The writer can be at most one window (256 KiB) ahead of what the reader consumed.
    size_t consumed = 0;
    std::vector<uint8_t> buf(16 * 1024);
    while (consumed < kTotal) {
      auto r = co_await a->ReadSome(buf);
      if (!r) break;
      consumed += r.value();
      // Even a zero-length sleep suspends this coroutine, which lets the session and the writer
      // run before the flag is tested.
      co_await test::Sleep(0ms);
      if (written) {
        // The write may complete once no more than one window is left unread. With 1 MiB in total
        // and a 256 KiB window, that is after at least 768 KiB consumed, or 48 full reads of 16
        // KiB.
        EXPECT_GE(consumed + kDefaultWindow, kTotal) << "writer finished early";
        break;
      }
    }
    for (int i = 0; i < 100 && !written; ++i) co_await test::Sleep(1ms);
    EXPECT_TRUE(written);
  });
}

TEST_F(SessionTest, InboundStreamsBeyondTheLimitAreReset) {
  Config server_cfg;
  server_cfg.max_inbound_streams = 8;
  auto p = test::MakePair(ioc, {}, server_cfg);
  Run([&]() -> asio::awaitable<void> {
    std::vector<std::shared_ptr<MuxedStream>> streams;
    for (int i = 0; i < 10; ++i) {
      // The limit belongs to the server, so all ten opens and writes succeed on the client. The
      // refusal of the last two arrives later, as a reset.
      auto s = co_await p.client->OpenStream();
      EXPECT_TRUE(co_await s.value()->Write(AsBytes("hello")));
      streams.push_back(s.value());
    }
    for (int i = 0; i < 2; ++i) {
      uint8_t buf[4];
      auto r = co_await streams[8 + i]->ReadSome(buf);
      EXPECT_TRUE(!r && is(r.error(), ErrorKind::kStreamReset));
    }
    // Nothing has been accepted yet, so this also shows that streams still waiting for an accept
    // count towards the limit, while refused ones do not.
    EXPECT_EQ(p.server->NumStreams(), 8u);
    asio::co_spawn(ioc, test::EchoServer(p.server), asio::detached);
    for (int i = 0; i < 8; ++i) {
      // The half-close tells the echo on the server that its input has ended, so it can finish its
      // side and free the slot.
      EXPECT_TRUE(co_await streams[i]->CloseWrite());
      EXPECT_EQ((co_await test::ReadToEnd(*streams[i])).value(), "hello");
    }
    // With room again, new streams are taken.
    auto s = (co_await p.client->OpenStream()).value();
    EXPECT_EQ((co_await test::RoundTrip(s, "again")).value(), "again");
  });
}

TEST_F(SessionTest, ProtocolErrorFromThePeerEndsTheSession) {
  auto [a, b] = io::MakePipe(ioc.get_executor());
  auto session = NewSession(ioc.get_executor(), a, false, {});
  session->Start();
  LogCapture logs;
  Run([&]() -> asio::awaitable<void> {
    // The 12 bytes are one complete header: version 0, type 9, two bytes of flags, stream id 1 and
    // a length of 0. The session can therefore reject the type without waiting for more input.
    Bytes bad = {0, 9, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};  // frame type 9
    EXPECT_TRUE(co_await b->Write(bad));
    // We get our ping, then a go-away with the protocol error code, then the end.
    uint8_t hdr[kHeaderSize];
    Header h;
    // A ping consists of a header alone, so reading one header after another stays aligned with
    // the frames until the go-away turns up.
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(co_await ReadExact(*b, hdr));
      h = DecodeHeader(hdr).value();
      if (h.type == FrameType::kGoAway) break;
    }
    // A go-away carries its error code in the length field, and no body follows it. Comparing
    // whole headers also checks that the flags and the stream id keep their defaults.
    EXPECT_EQ(h, (Header{.type = FrameType::kGoAway, .length = 1}));
    uint8_t more[1];
    auto r = co_await b->ReadSome(more);
    EXPECT_TRUE(!r && is(r.error(), ErrorKind::kEof));
    b->Close();
  });
  EXPECT_TRUE(session->IsClosed());
  EXPECT_EQ(logs.Count("yamux: protocol error: unknown frame type 9"), 1u);
}

// A SecureConn that is only a pipe end, for the Muxer adapter.
class PipeSecureConn final : public SecureConn {
 public:
  // Shares ownership of the pipe end, to which all reads, writes and closes are forwarded
  // unchanged.
  explicit PipeSecureConn(std::shared_ptr<ByteStream> s) : s_(std::move(s)) {}
  Task<size_t> ReadSome(std::span<uint8_t> buf) override { return s_->ReadSome(buf); }
  Task<void> Write(BytesView data) override { return s_->Write(data); }
  Task<void> CloseWrite() override { return s_->CloseWrite(); }
  void Close() override { s_->Close(); }
  Multiaddr LocalAddr() const override { return {}; }
  Multiaddr RemoteAddr() const override { return {}; }
  // Both identities are the same default-constructed member, so code that runs over this
  // connection must not depend on telling the peers apart. The returned references are valid only
  // as long as this object.
  const PeerId& LocalPeer() const override { return peer_; }
  const PeerId& RemotePeer() const override { return peer_; }
  const crypto::PublicKey& RemotePublicKey() const override { return key_; }

 private:
  std::shared_ptr<ByteStream> s_;
  PeerId peer_;
  crypto::PublicKey key_;
};

TEST_F(SessionTest, MuxerRunsSessionsOverSecureConns) {
  auto muxer = NewMuxer(ioc.get_executor());
  EXPECT_EQ(muxer->ID(), "/yamux/1.0.0");
  auto [a, b] = io::MakePipe(ioc.get_executor());
  auto dialer = muxer->NewConn(std::make_shared<PipeSecureConn>(a), true);
  auto listener = muxer->NewConn(std::make_shared<PipeSecureConn>(b), false);
  dialer->Start();
  listener->Start();
  Run([&]() -> asio::awaitable<void> {
    auto s = (co_await dialer->OpenStream()).value();
    // The first id is 1, which confirms that the true passed to NewConn for the dialer selects the
    // odd-numbered client role.
    EXPECT_EQ(s->Id(), 1u);
    auto acc = co_await listener->AcceptStream();
    test::Detach(ioc.get_executor(), test::Echo(acc.value()));
    EXPECT_EQ((co_await test::RoundTrip(s, "over the adapter")).value(), "over the adapter");
    dialer->Close();
  });
}

}  // namespace
}  // namespace qov::libp2p::yamux
