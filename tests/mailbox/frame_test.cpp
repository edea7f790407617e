// Mailbox frames: the 4-byte big-endian length, the 4 MiB bound checked before the body, and
// SendJSON/RecvJSON over the in-memory pipe, with a fault at every pipe operation.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "pkg/libp2p/io/pipe.h"
#include "pkg/mailbox/proto.h"
#include "tests/support/async.h"

namespace qov::mailbox {
namespace {

namespace asio = boost::asio;
using libp2p::ByteStream;

// Built by hand instead of with EncodeFrame, so an error shared by encoder and decoder would still
// be noticed. For example 4194305 becomes 00 40 00 01.
Bytes lengthPrefix(uint32_t n) {
  return {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
}

// The bound itself is still accepted and one byte more is refused. A length of 0 is a complete
// frame with an empty body, so the decoder is done without entering the body state.
TEST(MailboxFrame, DecoderTakesLengthsUpToFourMiB) {
  struct Case {
    uint32_t length;
    FrameDecoder::State after_prefix;
  } cases[] = {
      {0, FrameDecoder::State::kDone},
      {1, FrameDecoder::State::kBody},
      {kMaxMessageSize, FrameDecoder::State::kBody},
      {kMaxMessageSize + 1, FrameDecoder::State::kTooLarge},
      {0xffffffff, FrameDecoder::State::kTooLarge},
  };
  for (const auto& c : cases) {
    FrameDecoder d;
    Bytes prefix = lengthPrefix(c.length);
    // Byte by byte: the state changes only with the fourth byte.
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(d.Feed(BytesView(prefix).subspan(i, 1)), 1u);
      EXPECT_EQ(d.state(), FrameDecoder::State::kLength);
    }
    EXPECT_EQ(d.Feed(BytesView(prefix).subspan(3, 1)), 1u);
    EXPECT_EQ(d.state(), c.after_prefix) << c.length;
    // The announced length stays readable after a refusal too.
    EXPECT_EQ(d.Length(), c.length);
    if (c.after_prefix == FrameDecoder::State::kTooLarge) {
      // Nothing more is taken, nothing was allocated for the body.
      EXPECT_TRUE(d.Buffer().empty());
      EXPECT_EQ(d.Feed(AsBytes("abc")), 0u);
    }
    if (c.after_prefix == FrameDecoder::State::kBody) {
      // The body buffer grows with what arrives, never to the announced size at once.
      EXPECT_LE(d.Buffer().size(), FrameDecoder::kReadChunk);
    }
  }
}

// One wire string is cut into pieces of 1, 3, 7 and all bytes, so that cuts fall inside the
// prefix, across the border to the body, and nowhere.
TEST(MailboxFrame, DecoderStopsAtTheEndOfItsFrame) {
  std::string wire = EncodeFrame(MailboxRequest{"fetch", "d", {}, {}}) + "trailing";
  for (size_t piece : {size_t(1), size_t(3), size_t(7), wire.size()}) {
    FrameDecoder d;
    size_t used = 0;
    for (size_t i = 0; i < wire.size(); i += piece) {
      // Feed returns how many bytes it took. Pieces that come after the end of the frame add 0, so
      // the sum is exactly the frame without the 8 bytes of "trailing".
      used += d.Feed(AsBytes(std::string_view(wire).substr(i, piece)));
    }
    ASSERT_EQ(d.state(), FrameDecoder::State::kDone);
    EXPECT_EQ(used, wire.size() - 8) << piece;
    // The empty fields of the request are left out of the JSON, which makes the body 33 bytes
    // long, 0x21 in the prefix checked below.
    EXPECT_EQ(ToString(d.TakeBody()), R"({"op":"fetch","receiver_did":"d"})");
  }
  // The length is big-endian.
  EXPECT_EQ(wire.substr(0, 4), std::string("\0\0\0\x21", 4));
}

class MailboxFramePipe : public ::testing::Test {
 protected:
  asio::io_context io_;
  std::pair<std::shared_ptr<ByteStream>, std::shared_ptr<ByteStream>> pipe(int fail_at = -1) {
    libp2p::io::PipeOptions o;
    // 8 MiB hold the largest frame with its prefix. The helpers write everything before they start
    // to read, in one coroutine, so with a smaller pipe the write would wait for a reader that
    // never comes.
    o.capacity = 8 << 20;
    o.fail_at = fail_at;
    return libp2p::io::MakePipe(io_.get_executor(), o);
  }
  // Puts raw bytes in at one end and reads one frame at the other. Without close_after the stream
  // stays open, so a reader that wants more bytes than were written would wait until the run's
  // time limit.
  Result<Bytes> writeThenRecv(Bytes wire, bool close_after) {
    auto [a, b] = pipe();
    return test::Run(io_,
                     [](std::shared_ptr<ByteStream> a, std::shared_ptr<ByteStream> b, Bytes wire,
                        bool close_after) -> libp2p::Task<Bytes> {
                       if (!wire.empty()) {
                         QOV_CO_TRY(co_await a->Write(wire));
                       }
                       // Closing the writing side turns a missing rest into an end of file for the
                       // reader.
                       if (close_after) {
                         QOV_CO_TRY(co_await a->CloseWrite());
                       }
                       co_return co_await RecvFrame(*b);
                     }(a, b, std::move(wire), close_after));
  }
};

TEST_F(MailboxFramePipe, ExactlyFourMiBIsReadOneMoreIsRefusedUnread) {
  // A 4 MiB body that is a valid request.
  std::string body = R"({"op":"store","pad":")";
  // The 2 reserved bytes are the closing quote and brace, so the padding brings the body to
  // exactly 4194304 bytes.
  body += std::string(kMaxMessageSize - body.size() - 2, 'a') + "\"}";
  ASSERT_EQ(body.size(), kMaxMessageSize);
  Bytes wire = lengthPrefix(kMaxMessageSize);
  wire.insert(wire.end(), body.begin(), body.end());
  auto got = writeThenRecv(wire, false);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got.value().size(), kMaxMessageSize);
  MailboxRequest req;
  // The pad field is unknown to the request and is skipped by the decoder.
  ASSERT_TRUE(DecodeJSON(got.value(), &req));
  EXPECT_EQ(req.Op, "store");

  // Only the prefix is sent and the stream stays open: the refusal cannot have waited for a body.
  auto refused = writeThenRecv(lengthPrefix(kMaxMessageSize + 1), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "message too large");
  // The error is recognised by what it is, not by its text: it survives wrapping, and another
  // error with the same words does not match.
  EXPECT_TRUE(IsMessageTooLarge(refused.error()));
  EXPECT_TRUE(IsMessageTooLarge(wrap("read fetch response", refused.error())));
  EXPECT_FALSE(IsMessageTooLarge(Error("message too large")));
}

TEST_F(MailboxFramePipe, TruncatedFramesEndInEof) {
  Bytes body_cut = lengthPrefix(10);
  body_cut.push_back('{');
  // Three places to stop: before the first byte, after 2 of the 4 prefix bytes, and after 1 of the
  // 10 announced body bytes.
  for (const Bytes& wire : {Bytes{}, Bytes{0, 0}, body_cut}) {
    auto got = writeThenRecv(wire, true);
    ASSERT_FALSE(got) << wire.size();
    EXPECT_TRUE(is(got.error(), ErrorKind::kEof)) << got.error().message();
  }
}

TEST_F(MailboxFramePipe, RequestAndResponseSurviveOrFailCleanlyAtEveryFault) {
  MailboxRequest req{"ack", "did:key:z6Mkx", {"a", "b"}, {}};
  MailboxResponse resp{"ok", {}, "", 2};
  bool succeeded = false;
  // Each round uses a fresh pipe whose fault is set at n. Once n lies beyond the last operation of
  // the exchange, nothing fails and the loop ends; the bound of 64 only guards against an exchange
  // that never succeeds.
  for (int n = 0; n < 64 && !succeeded; n++) {
    auto [client, server] = pipe(n);
    auto r = test::Run(io_,
                       [](std::shared_ptr<ByteStream> client, std::shared_ptr<ByteStream> server,
                          MailboxRequest req, MailboxResponse resp) -> libp2p::Task<void> {
                         QOV_CO_TRY(co_await SendJSON(*client, req));
                         MailboxRequest got_req;
                         QOV_CO_TRY(co_await RecvJSON(*server, &got_req));
                         // A changed record gets its own error text, so the check below can tell
                         // it from an ordinary pipe fault.
                         if (!(got_req == req)) co_return Error("request changed on the way");
                         QOV_CO_TRY(co_await SendJSON(*server, resp));
                         MailboxResponse got_resp;
                         QOV_CO_TRY(co_await RecvJSON(*client, &got_resp));
                         if (!(got_resp == resp)) co_return Error("response changed on the way");
                         co_return Ok();
                       }(client, server, req, resp));
    if (r) {
      succeeded = true;
    } else {
      // A fault ends the exchange with an error; it never delivers a changed record.
      EXPECT_EQ(r.error().message().find("changed on the way"), std::string::npos)
          << n << ": " << r.error().message();
    }
  }
  // Shows that the rounds got past the faults that break the exchange, instead of failing each
  // time for some other reason.
  EXPECT_TRUE(succeeded);
}

}  // namespace
}  // namespace qov::mailbox
