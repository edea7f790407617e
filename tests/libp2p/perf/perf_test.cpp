/*
 * Tests the perf protocol without a network: the eight-byte request codec, then client and server
 * coroutines joined by an in-memory pipe, then the service on two linked fake hosts. The fixture
 * owns one io_context; Spawn starts a coroutine that leaves its result in a shared slot, and Done
 * runs the context until that slot is filled. Nothing moves until the context runs, so the pipe
 * tests spawn the server before they run the client. Wrong sizes, refused requests and injected
 * faults must come back as error results, not as hangs.
 */
#include "pkg/libp2p/protocol/perf/perf.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "pkg/libp2p/io/pipe.h"
#include "tests/libp2p/identify/fake_host.h"
#include "tests/support/async.h"

namespace qov::libp2p::perf {
namespace {

using StreamPtr = std::shared_ptr<ByteStream>;
using namespace std::chrono_literals;

class PerfTest : public ::testing::Test {
 protected:
  template <class T>
  std::shared_ptr<std::optional<T>> Spawn(asio::awaitable<T> aw) {
    // The slot is shared between the caller and the coroutine frame, so it stays valid whichever
    // of them goes first.
    auto slot = std::make_shared<std::optional<T>>();
    // The wrapper captures nothing and takes both arguments by value. Parameters are moved into
    // the coroutine frame, while captures would stay in this closure, which is gone once Spawn
    // returns.
    auto wrapper = [](asio::awaitable<T> a,
                      std::shared_ptr<std::optional<T>> out) -> asio::awaitable<void> {
      out->emplace(co_await std::move(a));
    };
    asio::co_spawn(ioc_, wrapper(std::move(aw), slot), [](std::exception_ptr e) {
      // An exception rethrown here leaves the call that runs the context, so it fails the test at
      // once instead of leaving the slot empty until the time limit.
      if (e) std::rethrow_exception(e);
    });
    return slot;
  }
  template <class T>
  bool Done(const std::shared_ptr<std::optional<T>>& slot) {
    return test::RunUntil(
        ioc_, [&] { return slot->has_value(); }, 30s);
  }
  // Both ends behave like muxed streams: Close does not drop what the peer has not read.
  using FakePtr = std::shared_ptr<test::FakeStream>;
  std::pair<FakePtr, FakePtr> Pipe(int fail_at = -1) {
    auto [a, b] = io::MakePipe(ioc_.get_executor(), {.capacity = 64 * 1024, .fail_at = fail_at});
    // The bare pipe ends are kept for the whole test, beyond the wrappers handed to the caller.
    keep_.push_back(a);
    keep_.push_back(b);
    return {std::make_shared<test::FakeStream>(a, std::string(kProtocolID), ConnInfo{}),
            std::make_shared<test::FakeStream>(b, std::string(kProtocolID), ConnInfo{})};
  }

  // Declared before keep_ and so destroyed after it: the streams go while their executor's context
  // still exists.
  boost::asio::io_context ioc_;
  std::vector<StreamPtr> keep_;
};

TEST(PerfCodec, RequestIsBigEndianU64) {
  struct Case {
    uint64_t n;
    std::array<uint8_t, 8> wire;
  };
  const Case cases[] = {
      {0, {0, 0, 0, 0, 0, 0, 0, 0}},
      {1, {0, 0, 0, 0, 0, 0, 0, 1}},
      {0x0102030405060708, {1, 2, 3, 4, 5, 6, 7, 8}},
      {UINT64_MAX, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeRequest(c.n), c.wire) << c.n;
    EXPECT_EQ(DecodeRequest(c.wire), c.n) << c.n;
  }
}

TEST_F(PerfTest, EveryByteIsAccountedFor) {
  struct Case {
    uint64_t up, down;
  };
  // Covers nothing at all, one direction only, exactly one chunk, and sizes that end in a partial
  // chunk: kChunkSize + 1 leaves 1 byte over, 3 * kChunkSize + 7 leaves 7. The last case moves far
  // more than the 64 KiB the pipe is given as capacity.
  const Case cases[] = {
      {0, 0},
      {0, 1},
      {1, 0},
      {kChunkSize, kChunkSize},
      {kChunkSize + 1, 3 * kChunkSize + 7},
      {5 << 20, 3 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.up << " up, " << c.down << " down");
    auto [client, server] = Pipe();
    auto served = Spawn(Serve(*server));
    auto stats = Spawn(RunClient(*client, c.up, c.down));
    ASSERT_TRUE(Done(stats));
    ASSERT_TRUE(Done(served));
    // The first star goes through the shared_ptr and the second through the optional, leaving the
    // result that tests true on success. Done must have returned true before this, or the optional
    // is empty.
    ASSERT_TRUE(**stats) << (*stats)->error().message();
    ASSERT_TRUE(**served) << (*served)->error().message();
    EXPECT_EQ((*stats)->value().uploaded, c.up);
    EXPECT_EQ((*stats)->value().downloaded, c.down);
    EXPECT_EQ((*served)->value().received, c.up);
    EXPECT_EQ((*served)->value().sent, c.down);
  }
}

// A server that sends `send` bytes whatever was asked.
Task<void> WrongServer(StreamPtr s, size_t send) {
  std::array<uint8_t, 8> header;
  QOV_CO_TRY(co_await ReadExact(*s, header));
  uint8_t buf[4096];
  // Drains the upload until the client ends its side and ReadSome fails. The count only bounds the
  // loop.
  for (int i = 0; i < 1000; ++i) {
    auto r = co_await s->ReadSome(buf);
    if (!r) break;
  }
  QOV_CO_TRY(co_await s->Write(Bytes(send, 1)));
  co_return co_await s->CloseWrite();
}

TEST_F(PerfTest, ClientChecksTheDownloadSize) {
  struct Case {
    size_t sent;
    const char* message;
  };
  // The client asks for 100 bytes. One byte too many is enough to fail, hence "101 or more"; for
  // 5000 the text stops before the number, as the test leaves open how many bytes had been read by
  // then.
  const Case cases[] = {
      {99, "perf: expected 100 bytes, got 99"},
      {0, "perf: expected 100 bytes, got 0"},
      {101, "perf: expected 100 bytes, got 101 or more"},
      {5000, "perf: expected 100 bytes, got "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    auto [client, server] = Pipe();
    auto wrong = Spawn(WrongServer(server, c.sent));
    auto stats = qov::test::Run(ioc_, RunClient(*client, 10, 100));
    ASSERT_FALSE(stats);
    EXPECT_TRUE(is(stats.error(), ErrorKind::kProtocol));
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(stats.error().message().rfind(c.message, 0), 0u) << stats.error().message();
    // The client has given up by now, so the reset ends any write WrongServer may still be waiting
    // on.
    server->Reset();
    ASSERT_TRUE(Done(wrong));
  }
}

TEST_F(PerfTest, ServerRefusesMoreThanItsBound) {
  auto [client, server] = Pipe();
  auto served = Spawn(Serve(*server, 1000));
  auto stats = Spawn(RunClient(*client, 0, 1001));
  ASSERT_TRUE(Done(served));
  ASSERT_FALSE(**served);
  EXPECT_TRUE(is((*served)->error(), ErrorKind::kLimit));
  EXPECT_EQ((*served)->error().message(), "perf: 1001 bytes requested, at most 1000 served");
  // Serve has already returned, so the test ends the stream itself; the client must then finish
  // with an error.
  server->Reset();
  ASSERT_TRUE(Done(stats));
  EXPECT_FALSE(**stats);
}

TEST_F(PerfTest, FaultAtEveryOperation) {
  int n = 0;
  // Round n makes the pipe fail at operation n. Each round must still finish on both sides, and
  // the first n that lies past the last operation lets both succeed and ends the loop.
  for (; n < 200; ++n) {
    SCOPED_TRACE(n);
    auto [client, server] = Pipe(n);
    auto served = Spawn(Serve(*server));
    auto stats = Spawn(RunClient(*client, 100000, 70000));
    ASSERT_TRUE(Done(stats));
    ASSERT_TRUE(Done(served));
    if (**stats && **served) {
      EXPECT_EQ((*stats)->value().downloaded, 70000u);
      break;
    }
  }
  // More than 4 shows that faults did strike during the exchange; less than 200 shows that the
  // loop ended with a successful run and not at its bound.
  EXPECT_GT(n, 4);
  EXPECT_LT(n, 200);
}

TEST(PerfService, ServesOnTheHost) {
  boost::asio::io_context ioc;
  test::FakeHost a(ioc, 1, "/ip4/10.0.0.1/tcp/1"), b(ioc, 2, "/ip4/10.0.0.2/tcp/2");
  test::FakeHost::Link(a, b);
  auto before = qov::test::Run(ioc, Perf(a, Context::Background(), b.ID(), 10, 10));
  ASSERT_FALSE(before);
  EXPECT_TRUE(is(before.error(), ErrorKind::kNotSupported));
  {
    // The download of 1 << 20 equals the bound and is served; one byte more is refused. Leaving
    // the scope destroys the service, after which the same request as before it fails again.
    Service service(b, {.max_send = 1 << 20});
    auto st = qov::test::Run(ioc, Perf(a, Context::Background(), b.ID(), 300000, 1 << 20));
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st.value().uploaded, 300000u);
    EXPECT_EQ(st.value().downloaded, uint64_t{1} << 20);
    auto over = qov::test::Run(ioc, Perf(a, Context::Background(), b.ID(), 0, (1 << 20) + 1));
    EXPECT_FALSE(over);
  }
  auto after = qov::test::Run(ioc, Perf(a, Context::Background(), b.ID(), 10, 10));
  EXPECT_FALSE(after);
}

}  // namespace
}  // namespace qov::libp2p::perf
