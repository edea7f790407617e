/*
 * Tests the ping protocol without a network: a dialer and an echoing listener on an in-memory
 * pipe, the round-trip statistics, and the service on two linked fake hosts. The fixture's Spawn
 * starts a coroutine whose result lands in a shared slot, and Done runs the single io_context
 * until the slot is filled. A normal exchange ends when the dialer closes its stream between
 * payloads, which lets the echo loop return success. The other tests bend one thing at a time: the
 * echoed bytes, the place where the dialer stops, its silence, a fault in the pipe, or the number
 * of streams.
 */
#include "pkg/libp2p/protocol/ping/ping.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "pkg/libp2p/io/pipe.h"
#include "tests/libp2p/identify/fake_host.h"
#include "tests/support/async.h"

namespace qov::libp2p::ping {
namespace {

using namespace std::chrono_literals;
using StreamPtr = std::shared_ptr<ByteStream>;

class PingTest : public ::testing::Test {
 protected:
  // Starts aw; the slot fills when it finishes.
  template <class T>
  std::shared_ptr<std::optional<T>> Spawn(asio::awaitable<T> aw) {
    // Held by both the caller and the wrapper's frame, so the result has a place to go even if the
    // caller drops its copy.
    auto slot = std::make_shared<std::optional<T>>();
    // Takes everything as parameters because a coroutine lambda's captures live in the closure,
    // which does not outlast this call.
    auto wrapper = [](asio::awaitable<T> a,
                      std::shared_ptr<std::optional<T>> out) -> asio::awaitable<void> {
      out->emplace(co_await std::move(a));
    };
    asio::co_spawn(ioc_, wrapper(std::move(aw), slot), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    return slot;
  }
  // The dialer's end is wrapped like a muxed stream, whose Close leaves the data already sent
  // to the peer (a bare pipe end's Close drops it).
  std::pair<StreamPtr, StreamPtr> Pipe(int fail_at = -1) {
    auto [a, b] = io::MakePipe(ioc_.get_executor(), {.fail_at = fail_at});
    // Only the dialer's end is wrapped. The listener's end is returned bare, so a Close in Serve
    // can drop echoes that the dialer has not read yet.
    keep_.push_back(a);
    return {std::make_shared<test::FakeStream>(a, std::string(kProtocolID), ConnInfo{}), b};
  }
  template <class T>
  bool Done(const std::shared_ptr<std::optional<T>>& slot) {
    // False means that the time limit passed with the slot still empty, so callers assert on it
    // before they dereference the slot.
    return test::RunUntil(ioc_, [&] { return slot->has_value(); });
  }

  // Destroyed after keep_, so the context outlives the pipe ends that use its executor.
  boost::asio::io_context ioc_;
  std::vector<StreamPtr> keep_;
};

// The listener as the service runs it: a failed echo ends the stream.
Task<void> Serve(StreamPtr s) {
  auto r = co_await Echo(*s, Context::Background());
  // A dialer may still be waiting for an echo that will not come; closing the stream ends that
  // wait.
  if (!r) s->Close();
  co_return r;
}

// Pings n times on one stream, then ends it.
Task<std::vector<Duration>> PingN(StreamPtr s, int n) {
  PingStream ps(s);
  std::vector<Duration> rtts;
  for (int i = 0; i < n; ++i) {
    QOV_CO_TRY(auto rtt, co_await ps.Ping(Context::Background()));
    rtts.push_back(rtt);
  }
  // This is what lets the listener's Echo return. Without it, a test that waits for the echo would
  // get only a timeout.
  QOV_CO_TRY(co_await ps.Close());
  co_return rtts;
}

TEST_F(PingTest, RepeatedPingsOnOneStreamThenTheEchoEnds) {
  auto [client, server] = Pipe();
  auto echo = Spawn(Serve(server));
  auto pings = Spawn(PingN(client, 5));
  ASSERT_TRUE(Done(pings));
  ASSERT_TRUE(Done(echo));
  ASSERT_TRUE(**pings) << (*pings)->error().message();
  EXPECT_EQ((*pings)->value().size(), 5u);
  EXPECT_TRUE(**echo) << (*echo)->error().message();
}

// What the listener sends back for the payload it read.
Task<void> BadEcho(StreamPtr s, std::function<Bytes(Bytes)> transform) {
  Bytes buf(kPayloadSize);
  QOV_CO_TRY(co_await ReadExact(*s, buf));
  QOV_CO_TRY(co_await s->Write(transform(buf)));
  // Ending the write side turns a short echo into an end of stream: after 31 of 32 bytes the
  // dialer gets kEof and does not wait for the last one.
  co_return co_await s->CloseWrite();
}

TEST_F(PingTest, WrongOrShortEchoFails) {
  struct Case {
    const char* name;
    std::function<Bytes(Bytes)> transform;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"one bit flipped",
       [](Bytes b) {
         // Changes only the lowest bit of the last byte, so a comparison that stopped early would
         // miss it.
         b[kPayloadSize - 1] ^= 1;
         return b;
       },
       ErrorKind::kProtocol},
      {"other bytes", [](Bytes) { return Bytes(kPayloadSize, 0); }, ErrorKind::kProtocol},
      {"short echo", [](Bytes b) { return Bytes(b.begin(), b.begin() + 31); }, ErrorKind::kEof},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [client, server] = Pipe();
    auto bad = Spawn(BadEcho(server, c.transform));
    // Runs the dialer to its end while the spawned BadEcho answers on the same context.
    auto rtt = qov::test::Run(ioc_, PingOnce(*client));
    ASSERT_FALSE(rtt);
    EXPECT_TRUE(is(rtt.error(), c.kind)) << rtt.error().message();
    ASSERT_TRUE(Done(bad));
  }
}

TEST_F(PingTest, EchoEndsOnlyBetweenPayloads) {
  struct Case {
    const char* name;
    size_t bytes;  // the dialer sends this many, then ends its side
    bool ok;
  };
  const Case cases[] = {
      {"nothing", 0, true},
      {"one payload", 32, true},
      {"two payloads", 64, true},
      {"half a payload", 16, false},
      {"a payload and a byte", 33, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [client, server] = Pipe();
    auto echo = Spawn(Serve(server));
    // The whole payloads' echoes are read before our side ends, so that the listener's
    // verdict on the rest cannot overtake them.
    auto send = [](StreamPtr s, size_t n) -> Task<Bytes> {
      QOV_CO_TRY(co_await s->Write(Bytes(n, 7)));
      // Integer division keeps whole payloads only: 33 bytes give 32, and 16 give 0, in which case
      // there is no echo to wait for.
      Bytes got(n / kPayloadSize * kPayloadSize);
      QOV_CO_TRY(co_await ReadExact(*s, got));
      QOV_CO_TRY(co_await s->CloseWrite());
      uint8_t buf[64];
      // Reads on until the stream ends or fails. Anything the listener sent beyond the whole
      // payloads is appended to got and breaks the comparison below.
      for (int i = 0; i < 10; ++i) {
        auto r = co_await s->ReadSome(buf);
        if (!r) break;
        got.insert(got.end(), buf, buf + r.value());
      }
      co_return got;
    };
    auto got = Spawn(send(client, c.bytes));
    ASSERT_TRUE(Done(echo));
    ASSERT_TRUE(Done(got));
    // With 33 bytes the first 32 are echoed and the odd byte then makes Echo fail; 64 bytes end
    // exactly between payloads and succeed.
    EXPECT_EQ(bool(**echo), c.ok);
    ASSERT_TRUE(**got);
    EXPECT_EQ((*got)->value(), Bytes(c.bytes / kPayloadSize * kPayloadSize, 7));
  }
}

TEST_F(PingTest, SilentDialerTimesOut) {
  auto [client, server] = Pipe();
  // Nothing is ever written on the client end, which stays open, so the 30 ms limit is what ends
  // Echo.
  auto r = qov::test::Run(ioc_, Echo(*server, Context::Background(), 30ms));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrorKind::kDeadlineExceeded)) << r.error().message();
}

TEST_F(PingTest, FaultAtEveryOperation) {
  int n = 0;
  // Moves the injected fault one operation further each round. Both sides must finish every time,
  // with or without an error, and the first round in which both succeed had its fault beyond the
  // last operation.
  for (; n < 100; ++n) {
    SCOPED_TRACE(n);
    auto [client, server] = Pipe(n);
    auto echo = Spawn(Serve(server));
    auto pings = Spawn(PingN(client, 3));
    ASSERT_TRUE(Done(pings));
    ASSERT_TRUE(Done(echo));
    if (**pings && **echo) break;
  }
  EXPECT_LT(n, 100);
  EXPECT_GT(n, 8);  // 3 pings with their echoes take more operations than that
}

TEST(PingStats, NearestRank) {
  auto ms = [](std::initializer_list<int> v) {
    std::vector<Duration> out;
    for (int x : v) out.push_back(std::chrono::milliseconds(x));
    return out;
  };
  std::vector<Duration> hundred;
  // Filled from 100 down to 1, so the summary can't rely on sorted input.
  for (int i = 100; i >= 1; --i) hundred.push_back(std::chrono::milliseconds(i));
  struct Case {
    std::vector<Duration> in;
    size_t count;
    int min, median, p99, max, mean;
  };
  // The nearest rank is the fraction times the count, rounded up. For four values the median has
  // rank 2 and p99 rank 4 (3.96 rounded up), giving 2 and 4 ms; for a hundred they are ranks 50
  // and 99. Empty input gives zeros.
  const Case cases[] = {
      {{}, 0, 0, 0, 0, 0, 0},
      {ms({5}), 1, 5, 5, 5, 5, 5},
      {ms({3, 1, 2}), 3, 1, 2, 3, 3, 2},
      {ms({4, 1, 3, 2}), 4, 1, 2, 4, 4, 2},
      {hundred, 100, 1, 50, 99, 100, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    auto st = Summarize(c.in);
    EXPECT_EQ(st.count, c.count);
    EXPECT_EQ(st.min, std::chrono::milliseconds(c.min));
    EXPECT_EQ(st.median, std::chrono::milliseconds(c.median));
    EXPECT_EQ(st.p99, std::chrono::milliseconds(c.p99));
    EXPECT_EQ(st.max, std::chrono::milliseconds(c.max));
    // The cast drops the fraction, so means of 2.5 and 50.5 ms compare as 2 and 50.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(st.mean).count(), c.mean);
  }
}

TEST(PingService, ServesAtMostTwoStreamsPerPeer) {
  boost::asio::io_context ioc;
  test::FakeHost a(ioc, 1, "/ip4/10.0.0.1/tcp/1"), b(ioc, 2, "/ip4/10.0.0.2/tcp/2");
  test::FakeHost::Link(a, b);
  Service service(b);
  std::vector<std::unique_ptr<PingStream>> streams;
  for (int i = 0; i < 3; ++i) {
    auto ps = qov::test::Run(ioc, PingStream::Open(a, Context::Background(), b.ID()));
    // Opening succeeds for the third stream too; the refusal shows only when it is pinged.
    ASSERT_TRUE(ps);
    streams.push_back(std::move(ps).value());
  }
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto rtt = qov::test::Run(ioc, streams[i]->Ping(Context::Background()));
    EXPECT_EQ(bool(rtt), i < 2);
  }
  // Ending one frees its place.
  ASSERT_TRUE(qov::test::Run(ioc, streams[0]->Close()));
  // Gives the service time to notice the end of streams[0] before a new stream asks for its place.
  // streams[1] still holds the other one.
  test::RunFor(ioc, 20ms);
  auto rtt = qov::test::Run(ioc, Ping(a, Context::Background(), b.ID()));
  EXPECT_TRUE(rtt) << rtt.error().message();

  service.Close();
  auto after = qov::test::Run(ioc, Ping(a, Context::Background(), b.ID()));
  EXPECT_FALSE(after);
  // The stream being served ends with the service.
  auto r = qov::test::Run(ioc, streams[1]->Ping(Context::Background()));
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace qov::libp2p::ping
