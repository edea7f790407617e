// The "/qov/1.0.0" frame: the length and its 4 MiB bound, the reader fed in every split, and
// ReadFrame over the in-memory pipe (silent and logged ends, faults at every operation, time).
#include "pkg/p2p/stream_frame.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "pkg/libp2p/io/pipe.h"
#include "tests/support/async.h"

namespace qov::p2p {
namespace {

using namespace std::chrono_literals;
using State = FrameReader::State;

// The four bytes in wire order, lowest first: Length(0, 0, 0x40, 0) is 0x40 * 65536 = 4194304.
Bytes Length(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return Bytes{a, b, c, d}; }

TEST(FrameReader, LengthIsLittleEndianAndBoundedAt4MiB) {
  struct Case {
    Bytes length;
    State want;
    uint32_t n;
  } cases[] = {
      {Length(0, 0, 0, 0), State::kDone, 0},
      {Length(5, 0, 0, 0), State::kBody, 5},
      {Length(0, 1, 0, 0), State::kBody, 256},
      {Length(0, 0, 0x40, 0), State::kBody, 4194304},      // exactly 4 MiB is read
      {Length(1, 0, 0x40, 0), State::kTooLarge, 4194305},  // one more is refused
      {Length(0xff, 0xff, 0xff, 0xff), State::kTooLarge, 0xffffffff},
  };
  for (const auto& c : cases) {
    FrameReader r;
    // The length bytes alone decide the next state: zero is already a complete frame, up to
    // 4194304 waits for a body, and anything above is refused.
    EXPECT_EQ(r.Feed(c.length), 4u);
    EXPECT_EQ(r.state(), c.want) << c.n;
    // The announced length stays readable after a refusal.
    EXPECT_EQ(r.Length(), c.n);
    // Nothing is allocated ahead of the data.
    if (c.want == State::kBody) {
      // This matters for the 4194304 row: the space offered is one chunk at most, whatever length
      // was announced.
      EXPECT_LE(r.Buffer().size(), FrameReader::kReadChunk);
    }
    if (c.want == State::kTooLarge) {
      EXPECT_TRUE(r.Buffer().empty());
    }
  }
}

TEST(FrameReader, ReadsAFrameFedInAnySplit) {
  // Three full chunks and 17 bytes more, so the body crosses several chunk borders and ends inside
  // a chunk.
  Bytes body(3 * FrameReader::kReadChunk + 17);
  // Neighbouring bytes differ and the pattern repeats only every 256 bytes, so a lost, doubled or
  // shifted piece shows up. The cast wraps: i = 9 gives 286, stored as 30.
  for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<uint8_t>(i * 31 + 7);
  Bytes frame = EncodeFrame(body);
  frame.push_back(0xAA);  // the start of whatever follows is not taken
  // Splits of 1 to 3 bytes cut through the length field, 5 brings the length together with the
  // first body byte, and the last one offers everything at once.
  for (size_t split :
       {size_t(1), size_t(2), size_t(3), size_t(5), size_t(4096), size_t(65537), frame.size()}) {
    FrameReader r;
    size_t used = 0;
    while (used < frame.size() && r.state() != State::kDone) {
      size_t n = std::min(split, frame.size() - used);
      // Feed may take less than it is offered, so the position moves by what it returns and not by
      // n.
      used += r.Feed(BytesView(frame).subspan(used, n));
    }
    ASSERT_EQ(r.state(), State::kDone) << split;
    // One byte fewer than was available: the trailing 0xAA must be left for the next reader.
    EXPECT_EQ(used, frame.size() - 1) << split;
    EXPECT_EQ(r.TakeBody(), body) << split;
  }
}

TEST(FrameReader, EncodesAnEnvelopeBehindItsLength) {
  qov::v1::QOVEnvelope env;
  env.set_message_id("m1");
  auto frame = EncodeEnvelopeFrame(env).value();
  // The id "m1" encodes as a tag byte, a length byte and two characters, which makes the 4
  // expected in the prefix below.
  ASSERT_EQ(frame.size(), 4 + env.ByteSizeLong());
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 4), Length(4, 0, 0, 0));
  qov::v1::QOVEnvelope back;
  ASSERT_TRUE(back.ParseFromArray(frame.data() + 4, static_cast<int>(frame.size() - 4)));
  EXPECT_EQ(back.message_id(), "m1");
  // The empty envelope is a zero-length frame.
  EXPECT_EQ(EncodeEnvelopeFrame(qov::v1::QOVEnvelope()).value(), Length(0, 0, 0, 0));
}

// Runs ReadFrame against a writer on the other end of an in-memory pipe. One call to Read is one
// complete exchange on a new pipe; only the io_context is shared between calls.
class ReadFrameTest : public ::testing::Test {
 protected:
  asio::io_context io_;

  // Writes `bytes` into one end (then closes it unless keep_open) and reads a frame from the
  // other within `limit`.
  FrameResult Read(Bytes bytes, bool keep_open = false, std::chrono::milliseconds limit = 5s,
                   libp2p::io::PipeOptions opts = {}) {
    auto [a, b] = libp2p::io::MakePipe(io_.get_executor(), opts);
    // The writer takes all it needs as parameters and captures nothing. It is detached and may
    // outlive the lambda object, and parameters live in the coroutine's own frame.
    auto writer = [](std::shared_ptr<libp2p::ByteStream> a, Bytes bytes,
                     bool keep_open) -> asio::awaitable<void> {
      if (!bytes.empty() && !co_await a->Write(bytes)) co_return;
      if (!keep_open) (void)co_await a->CloseWrite();
    };
    asio::co_spawn(io_, writer(a, std::move(bytes), keep_open), asio::detached);
    auto r = test::Run(io_, ReadFrame(b, limit));
    // The read can end while the writer is still waiting, for example after a timeout or a refused
    // length. Closing both ends keeps it from waiting on a pipe that nobody will read.
    a->Close();
    b->Close();
    return r;
  }
};

// An end is silent when nothing came, or when exactly the four length bytes came and no body byte.
// An end within the length or within the body is a failure: two bytes of a length already count as
// a broken frame.
TEST_F(ReadFrameTest, SilentAndLoggedEnds) {
  Bytes full = EncodeFrame(ToBytes("hello"));
  struct Case {
    const char* name;
    Bytes bytes;
    FrameResult::Kind want;
    std::string err;
  } cases[] = {
      {"nothing", {}, FrameResult::kSilent, ""},
      {"length of a non-empty frame only", Length(5, 0, 0, 0), FrameResult::kSilent, ""},
      {"two length bytes", Bytes{5, 0}, FrameResult::kFailed, "unexpected EOF"},
      {"three length bytes", Bytes{5, 0, 0}, FrameResult::kFailed, "unexpected EOF"},
      {"part of the body", Bytes(full.begin(), full.end() - 2), FrameResult::kFailed,
       "unexpected EOF"},
      {"over 4 MiB", Length(1, 0, 0x40, 0), FrameResult::kFailed,
       "message too large: 4194305 bytes"},
      {"empty frame", Length(0, 0, 0, 0), FrameResult::kFrame, ""},
      {"whole frame", full, FrameResult::kFrame, ""},
  };
  for (const auto& c : cases) {
    auto r = Read(c.bytes);
    EXPECT_EQ(r.kind, c.want) << c.name << ": " << r.err.message();
    if (c.want == FrameResult::kFailed) {
      EXPECT_EQ(r.err.message(), c.err) << c.name;
    }
  }
  EXPECT_EQ(Read(full).body, ToBytes("hello"));
  EXPECT_TRUE(Read(Length(0, 0, 0, 0)).body.empty());
}

TEST_F(ReadFrameTest, A4MiBFrameIsReadWhole) {
  // The first and last bytes differ from the filler, so a shifted or shortened body cannot pass
  // for the right one.
  Bytes body(kMaxFrameSize, 0x5A);
  body.front() = 1;
  body.back() = 2;
  // The capacity of 8 MiB holds the whole frame of 4194304 + 4 bytes.
  auto r = Read(EncodeFrame(body), false, 20s, {.capacity = 1 << 23});
  ASSERT_EQ(r.kind, FrameResult::kFrame) << r.err.message();
  EXPECT_EQ(r.body, body);
}

// The writer keeps its end open, so only the 50 ms limit can end these reads. The silent and
// failed split is the same as for an early close, and the silent results carry the deadline error
// too.
TEST_F(ReadFrameTest, TimeRunsOutSilentlyBeforeDataAndLoudlyAfter) {
  struct Case {
    const char* name;
    Bytes bytes;
    FrameResult::Kind want;
  } cases[] = {
      {"silent stream", {}, FrameResult::kSilent},
      {"length only", Length(9, 0, 0, 0), FrameResult::kSilent},
      {"half a length", Bytes{9, 0}, FrameResult::kFailed},
      {"part of a body", Bytes{9, 0, 0, 0, 1, 2}, FrameResult::kFailed},
  };
  for (const auto& c : cases) {
    auto r = Read(c.bytes, /*keep_open=*/true, 50ms);
    EXPECT_EQ(r.kind, c.want) << c.name;
    EXPECT_TRUE(r.err.Is(ErrorKind::kDeadlineExceeded)) << c.name << ": " << r.err.message();
  }
}

TEST_F(ReadFrameTest, FaultAtEveryOperation) {
  Bytes body(100000, 7);
  Bytes frame = EncodeFrame(body);
  // Each turn moves the injected fault one operation later. Once n lies beyond the operations a
  // full read needs, the frame arrives and the test ends; the bound of 100 keeps it from looping
  // forever.
  for (int n = 0; n < 100; n++) {
    auto r = Read(frame, false, 5s, {.capacity = 1 << 20, .fail_at = n});
    if (r.kind == FrameResult::kFrame) {
      EXPECT_EQ(r.body, body) << n;
      return;
    }
    // A fault closes the pipe: the reader sees it fail or end, never a wrong frame.
    EXPECT_TRUE(r.kind == FrameResult::kFailed || r.kind == FrameResult::kSilent) << n;
  }
  FAIL() << "the frame never arrived";
}

}  // namespace
}  // namespace qov::p2p
