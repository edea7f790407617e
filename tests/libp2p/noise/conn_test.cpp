// The framed ChaCha20-Poly1305 connection, with fixed keys and the raw far end in the test's
// hands: frame sizes on the wire, reads of every frame size, corrupted or truncated frames,
// nonce exhaustion and half-close.
#include "pkg/libp2p/security/noise/conn.h"

#include <optional>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tests/libp2p/noise/pipe_conn.h"

namespace qov::libp2p::noise {
namespace {

namespace asio = boost::asio;
using test::RunAll;

Key KeyOf(uint8_t b) {
  Key k{};
  k.fill(b);
  return k;
}

// Repeatable filler: a linear congruential step modulo 2^32, of which the top byte is kept because
// the low bits repeat after short periods. Seed 1 gives x = 1015568748 first, hence byte 60.
// Different seeds give different data, so swapped parts or frames show up in comparisons.
Bytes Pattern(size_t n, uint32_t seed = 1) {
  Bytes out(n);
  uint32_t x = seed;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

// A Conn on one end of a pipe; the test speaks raw frames on the other end with its own
// copies of the ciphers (the Conn sends with key 1 and receives with key 2).
class ConnTest : public ::testing::Test {
 public:
  void SetUp() override { Open(0); }

  // Replaces the pipe, the Conn and both test ciphers together, because the nonces on the two
  // sides must start level. send_nonce moves only the direction from the Conn to the test; the
  // other direction restarts at 0. Tests call it again when they need a fresh connection.
  void Open(uint64_t send_nonce) {
    auto [a, b] = test::RawPipe(ioc_);
    HandshakeResult hs;
    hs.send = CipherState(KeyOf(1));
    hs.send.SetNonce(send_nonce);
    hs.recv = CipherState(KeyOf(2));
    hs.early_muxer = "/yamux/1.0.0";
    conn_ = std::make_shared<Conn>(a, PeerId(), std::move(hs));
    raw_ = b;
    peer_send_ = CipherState(KeyOf(2));
    peer_recv_ = CipherState(KeyOf(1));
    peer_recv_.SetNonce(send_nonce);
  }

  // Seals one frame as the peer would: a two-byte big-endian length, then the ciphertext with its
  // 16-byte tag. A plaintext of 1000 bytes gives 1016, sent as 3 and 248. The length must fit 16
  // bits, so the plaintext may be at most 65519 bytes. Each call uses up a nonce of peer_send_, so
  // frames must reach the Conn in the order they were made.
  Bytes Frame(BytesView plaintext) {
    Bytes ct = peer_send_.Encrypt({}, plaintext).value();
    Bytes f = {static_cast<uint8_t>(ct.size() >> 8), static_cast<uint8_t>(ct.size())};
    f.insert(f.end(), ct.begin(), ct.end());
    return f;
  }

  void RawWrite(Bytes data, bool close_write) {
    RunAll(ioc_, RawWriteTask(raw_, std::move(data), close_write));
  }
  // The coroutine frame holds its own copies of the shared pointer and the data, so both last
  // across suspensions. The tasks that report through raw pointers need those targets to outlive
  // the run. Checks in these coroutines are EXPECT, since the ASSERT macros contain a plain
  // return, which a coroutine may not have.
  static asio::awaitable<void> RawWriteTask(std::shared_ptr<RawConn> raw, Bytes data,
                                            bool close_write) {
    EXPECT_TRUE(co_await raw->Write(data));
    if (close_write) {
      EXPECT_TRUE(co_await raw->CloseWrite());
    }
  }

  // Reads from the Conn with a buffer of `chunk` bytes until an error.
  static asio::awaitable<void> DrainTask(std::shared_ptr<Conn> c, size_t chunk, Bytes* out,
                                         std::optional<Error>* err) {
    Bytes buf(chunk);
    // Enough turns for the longest one-byte drain here, 66575 bytes, while a stream that never
    // ends still fails the test.
    for (int i = 0; i < 100000; i++) {
      auto n = co_await c->ReadSome(buf);
      if (!n) {
        err->emplace(n.error());
        co_return;
      }
      // A read may fill less than the buffer, so only the first n bytes count.
      out->insert(out->end(), buf.begin(), buf.begin() + n.value());
    }
    ADD_FAILURE() << "stream did not end";
  }

  // Reads raw frames until end of stream, returning their sizes and decrypted contents.
  static asio::awaitable<void> RawFramesTask(std::shared_ptr<RawConn> raw, CipherState* cs,
                                             std::vector<size_t>* sizes, Bytes* plain) {
    for (int i = 0; i < 10000; i++) {
      uint8_t hdr[2];
      // End of stream is accepted here, where a header would begin; running out during the
      // ciphertext read below fails the test.
      auto r = co_await ReadExact(*raw, hdr);
      if (!r) {
        EXPECT_TRUE(is(r.error(), ErrorKind::kEof)) << r.error().message();
        co_return;
      }
      Bytes ct((size_t{hdr[0]} << 8) | hdr[1]);
      EXPECT_TRUE(co_await ReadExact(*raw, ct));
      sizes->push_back(ct.size());
      // The caller's cipher is advanced through the pointer, one nonce per frame, so a lost or
      // reordered frame fails to decrypt.
      auto pt = cs->Decrypt({}, ct);
      EXPECT_TRUE(pt);
      if (pt) plain->insert(plain->end(), pt.value().begin(), pt.value().end());
    }
  }

  static asio::awaitable<void> RawReadOneTask(std::shared_ptr<RawConn> raw,
                                              std::optional<Error>* err) {
    uint8_t b[1];
    // Leaves err empty when a byte arrives, so a set error means the raw end had nothing more to
    // give.
    auto r = co_await raw->ReadSome(b);
    if (!r) err->emplace(r.error());
  }

  // Reads one frame's ciphertext from the raw end.
  static asio::awaitable<void> RawReadFrameTask(std::shared_ptr<RawConn> raw, Bytes* ct) {
    // Takes exactly one frame and does not wait for the end of the stream, for tests in which the
    // Conn stays open.
    uint8_t hdr[2];
    EXPECT_TRUE(co_await ReadExact(*raw, hdr));
    ct->resize((size_t{hdr[0]} << 8) | hdr[1]);
    EXPECT_TRUE(co_await ReadExact(*raw, *ct));
  }

  static asio::awaitable<void> WriteTask(std::shared_ptr<Conn> c, Bytes data,
                                         std::optional<Error>* err) {
    auto r = co_await c->Write(data);
    if (!r) err->emplace(r.error());
  }

  // Writes each chunk in turn, then half-closes.
  static asio::awaitable<void> WriteAllTask(std::shared_ptr<Conn> c, std::vector<Bytes> chunks,
                                            std::optional<Error>* err) {
    for (const auto& chunk : chunks) {
      auto r = co_await c->Write(chunk);
      if (!r) {
        err->emplace(r.error());
        co_return;
      }
    }
    // This half-close is what lets RawFramesTask see the end of the stream and return.
    EXPECT_TRUE(co_await c->CloseWrite());
  }

  // Declared first, so it is destroyed last, after the connections built on it.
  asio::io_context ioc_;
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<RawConn> raw_;
  CipherState peer_send_, peer_recv_;
};

TEST_F(ConnTest, SplitsWritesIntoFramesOfAtMost65535Bytes) {
  // The total is 5 * 65519 + 1000 = 328595 bytes: five full frames of 65535 with the tag, and a
  // last one of 1000 + 16 = 1016.
  const size_t n = 5 * kMaxPlaintext + 1000;  // crosses a write batch too
  Bytes data = Pattern(n);
  std::optional<Error> err;
  std::vector<size_t> sizes;
  Bytes got;
  RunAll(ioc_, WriteAllTask(conn_, {data, {}}, &err),
         RawFramesTask(raw_, &peer_recv_, &sizes, &got));
  EXPECT_FALSE(err);
  EXPECT_EQ(sizes, (std::vector<size_t>{65535, 65535, 65535, 65535, 65535, 1016}));
  EXPECT_EQ(got, data);  // an empty write sent no frame
}

// WriteV frames the concatenation of its parts exactly as Write frames one buffer, wherever
// the parts split (inside a frame, on a frame boundary, empty parts), and reads the parts only
// before its first suspension: scribbling over them afterwards changes nothing on the wire.
TEST_F(ConnTest, WriteVFramesTheConcatenationAndReadsThePartsOnlyUpFront) {
  struct Case {
    std::vector<size_t> parts;
    std::vector<size_t> frames;  // ciphertext sizes on the wire
  };
  // Frames follow from the total length, not from the parts. In the second case the parts add up
  // to 65660; the first frame takes 65519 and the remaining 141 bytes plus the tag make 157. In
  // the fourth, one byte beyond a full frame becomes a frame of 17.
  const std::vector<Case> cases = {
      {{12}, {28}},
      {{12, 65536, 12, 100}, {65535, 157}},
      {{0, kMaxPlaintext, 0}, {65535}},
      {{kMaxPlaintext - 1, 1, 1}, {65535, 17}},
      {{3, 3, 3, 200000}, {65535, 65535, 65535, 3468}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.parts));
    std::vector<Bytes> storage;
    Bytes want;
    for (size_t i = 0; i < c.parts.size(); i++) {
      // A seed per part makes parts written in the wrong order differ from the expected bytes.
      storage.push_back(Pattern(c.parts[i], static_cast<uint32_t>(i + 5)));
      want.insert(want.end(), storage.back().begin(), storage.back().end());
    }
    std::vector<size_t> sizes;
    Bytes got;
    auto writer = [](std::shared_ptr<Conn> conn,
                     std::vector<Bytes>* storage) -> asio::awaitable<void> {
      // The views point into storage, so scribble overwrites the very memory handed to WriteV.
      std::vector<BytesView> parts(storage->begin(), storage->end());
      auto w = conn->WriteV(parts);
      // The pipe holds 1 KiB: the write suspends after sealing; then the parts are reused.
      auto scribble = [](std::vector<Bytes>* storage) -> asio::awaitable<void> {
        for (auto& b : *storage) std::fill(b.begin(), b.end(), 0xee);
        co_return;
      };
      using namespace asio::experimental::awaitable_operators;
      // Awaiting both together lets scribble run while the write is pending. scribble returns
      // nothing, so r is the result of the write alone.
      auto r = co_await (std::move(w) && scribble(storage));
      EXPECT_TRUE(r) << r.error().message();
      EXPECT_TRUE(co_await conn->CloseWrite());
    };
    // Built by hand instead of through Open because the pipe needs a small capacity. peer_recv_ is
    // renewed along with it so that both sides count from nonce 0.
    auto [a, b] = test::RawPipe(ioc_, io::PipeOptions{.capacity = 1024});
    HandshakeResult hs;
    hs.send = CipherState(KeyOf(1));
    hs.recv = CipherState(KeyOf(2));
    conn_ = std::make_shared<Conn>(a, PeerId(), std::move(hs));
    raw_ = b;
    peer_recv_ = CipherState(KeyOf(1));
    RunAll(ioc_, writer(conn_, &storage), RawFramesTask(raw_, &peer_recv_, &sizes, &got));
    EXPECT_EQ(sizes, c.frames);
    EXPECT_EQ(got, want);
  }
}

TEST_F(ConnTest, ReadsFramesOfEverySizeThroughAnySmallBuffer) {
  // The sizes surround the 16-byte tag and include the largest plaintext. The empty frames, first
  // and near the end, must not be taken for the end of the stream.
  std::vector<size_t> sizes = {0, 1, 15, 16, 17, 1000, kMaxPlaintext, 0, 7};
  Bytes wire, want;
  for (size_t i = 0; i < sizes.size(); i++) {
    Bytes p = Pattern(sizes[i], static_cast<uint32_t>(i + 1));
    want.insert(want.end(), p.begin(), p.end());
    Bytes f = Frame(p);
    wire.insert(wire.end(), f.begin(), f.end());
  }
  for (size_t chunk : {size_t{1}, size_t{999}, size_t{1} << 20}) {
    SCOPED_TRACE(chunk);
    // The wire bytes were sealed once, under nonces from 0 upwards. A new Conn expects nonce 0
    // again, so the same bytes can be replayed for each buffer size.
    Open(0);
    Bytes got;
    std::optional<Error> err;
    RunAll(ioc_, RawWriteTask(raw_, wire, true), DrainTask(conn_, chunk, &got, &err));
    EXPECT_EQ(got, want);
    ASSERT_TRUE(err);
    EXPECT_TRUE(is(*err, ErrorKind::kEof)) << err->message();
  }
}

TEST_F(ConnTest, BadFrameFailsTheReadAndClosesTheConnection) {
  struct Case {
    const char* name;
    // Called after "hello" has been framed, so a frame built through the fixture carries nonce 1,
    // the one the Conn expects next.
    std::function<Bytes(ConnTest*)> bad;
    const char* error;
  } cases[] = {
      {"flipped ciphertext bit",
       [](ConnTest* t) {
         Bytes f = t->Frame(AsBytes("attack at dawn"));
         // Index 5 lies past the two length bytes and inside the encrypted text.
         f[5] ^= 0x20;
         return f;
       },
       "decrypt frame: message authentication failed"},
      {"flipped tag bit",
       [](ConnTest* t) {
         Bytes f = t->Frame(AsBytes("attack at dawn"));
         // The tag is at the end of the ciphertext, so the last byte belongs to it.
         f.back() ^= 0x01;
         return f;
       },
       "decrypt frame: message authentication failed"},
      {"frame replayed",
       [](ConnTest* t) {
         CipherState replay(KeyOf(2));  // nonce 0 again: the first frame's
         Bytes ct = replay.Encrypt({}, AsBytes("hello")).value();
         Bytes f = {0, static_cast<uint8_t>(ct.size())};
         f.insert(f.end(), ct.begin(), ct.end());
         return f;
       },
       "decrypt frame: message authentication failed"},
      {"frame under another key",
       [](ConnTest* t) {
         CipherState other(KeyOf(3));
         // The nonce is the expected one, which leaves the key as the only thing wrong.
         other.SetNonce(1);
         Bytes ct = other.Encrypt({}, AsBytes("hello")).value();
         Bytes f = {0, static_cast<uint8_t>(ct.size())};
         f.insert(f.end(), ct.begin(), ct.end());
         return f;
       },
       "decrypt frame: message authentication failed"},
      {"frame shorter than its tag",
       [](ConnTest*) {
         // A length of 15 is one less than the tag alone takes.
         return Bytes{0, 15, 1, 2, 3};
       },
       "frame shorter than its tag"},
      {"empty frame",
       [](ConnTest*) {
         return Bytes{0, 0};
       },
       "frame shorter than its tag"},
      {"stream ends inside a frame",
       [](ConnTest*) {
         // Announces 65535 bytes, but the stream closes after three.
         return Bytes{0xff, 0xff, 1, 2, 3};
       },
       "connection ended inside a frame"},
      {"stream ends inside a header", [](ConnTest*) { return Bytes{0x01}; },
       "connection ended inside a frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed Conn stays failed, so each case needs a new one; this also returns peer_send_ to
    // nonce 0 for "hello".
    Open(0);
    Bytes wire = Frame(AsBytes("hello"));
    Bytes bad = c.bad(this);
    wire.insert(wire.end(), bad.begin(), bad.end());
    Bytes trailing = Frame(AsBytes("never read"));
    // The case name steers the test: cases called "ends inside" get no trailing frame, since more
    // bytes would continue the cut-off frame. In the others the trailing frame would add to got if
    // the Conn read on past the bad one.
    if (std::string(c.name).find("ends inside") == std::string::npos) {
      wire.insert(wire.end(), trailing.begin(), trailing.end());
    }
    Bytes got;
    std::optional<Error> err;
    RunAll(ioc_, RawWriteTask(raw_, wire, true), DrainTask(conn_, 100, &got, &err));
    EXPECT_EQ(ToString(got), "hello");
    ASSERT_TRUE(err);
    // A stream cut inside a frame is a protocol error, unlike the kEof reported for an end between
    // frames.
    EXPECT_TRUE(is(*err, ErrorKind::kProtocol)) << err->message();
    EXPECT_EQ(err->message(), c.error);

    // The failure sticks, and the raw connection was closed under the peer.
    std::optional<Error> again;
    Bytes none;
    RunAll(ioc_, DrainTask(conn_, 100, &none, &again));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->message(), c.error);
    std::optional<Error> raw_err;
    // The peer meets kClosed rather than an end of stream, which tells a full close from a
    // half-close.
    RunAll(ioc_, RawReadOneTask(raw_, &raw_err));
    ASSERT_TRUE(raw_err);
    EXPECT_TRUE(is(*raw_err, ErrorKind::kClosed)) << raw_err->message();
  }
}

TEST_F(ConnTest, RefusesToSendOnceTheNonceIsExhausted) {
  // Leaves room for exactly one frame; Open sets peer_recv_ to the same nonce so that it can
  // decrypt it.
  Open(kMaxNonce - 1);
  std::optional<Error> first, second, raw_err;
  Bytes frame;
  RunAll(ioc_, WriteTask(conn_, ToBytes("last"), &first), RawReadFrameTask(raw_, &frame));
  EXPECT_FALSE(first);
  auto pt = peer_recv_.Decrypt({}, frame);  // sent under nonce 2^64-2, the last one allowed
  ASSERT_TRUE(pt);
  EXPECT_EQ(ToString(pt.value()), "last");

  // No reader runs beside this write, as the refusal should put no frame on the wire.
  RunAll(ioc_, WriteTask(conn_, ToBytes("one too many"), &second));
  ASSERT_TRUE(second);
  EXPECT_TRUE(is(*second, ErrorKind::kLimit)) << second->message();
  // The connection is closed rather than reusing or wrapping the nonce.
  RunAll(ioc_, RawReadOneTask(raw_, &raw_err));
  ASSERT_TRUE(raw_err);
  EXPECT_TRUE(is(*raw_err, ErrorKind::kClosed)) << raw_err->message();
  std::optional<Error> third;
  RunAll(ioc_, WriteTask(conn_, ToBytes("x"), &third));
  EXPECT_TRUE(third);
}

TEST_F(ConnTest, CloseWriteEndsThePeersStreamAndReadingGoesOn) {
  Bytes at_peer;
  std::vector<size_t> sizes;
  std::optional<Error> write_err, err;
  Bytes got;
  // All four tasks run together, so the Conn's sending side is closed while its receiving side
  // still has to deliver a frame and the end of the stream.
  RunAll(ioc_, WriteAllTask(conn_, {ToBytes("bye")}, &write_err),
         RawFramesTask(raw_, &peer_recv_, &sizes, &at_peer),
         RawWriteTask(raw_, Frame(AsBytes("still here")), true), DrainTask(conn_, 64, &got, &err));
  EXPECT_FALSE(write_err);
  EXPECT_EQ(ToString(at_peer), "bye");
  EXPECT_EQ(ToString(got), "still here");
  ASSERT_TRUE(err);
  EXPECT_TRUE(is(*err, ErrorKind::kEof));
  // The value set in Open's handshake result is still available after both directions have ended.
  EXPECT_EQ(conn_->EarlyMuxer(), "/yamux/1.0.0");
}

}  // namespace
}  // namespace qov::libp2p::noise
