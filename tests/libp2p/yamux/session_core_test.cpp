// SessionCore without sockets: frames in as bytes, frames out of Produce.
#include "pkg/libp2p/muxer/yamux/session_core.h"

#include <gtest/gtest.h>

#include "pkg/util/log.h"

namespace qov::libp2p::yamux {
namespace {

using std::chrono::milliseconds;
constexpr uint32_t kKiB = 1024;

// The header's length and the payload are set separately and Wire does not compare them, so a test
// can announce more bytes than it supplies.
struct Frame {
  Header h;
  Bytes payload;
};

Bytes Wire(const std::vector<Frame>& frames) {
  Bytes out;
  for (const auto& f : frames) {
    auto hb = EncodeHeader(f.h);
    out.insert(out.end(), hb.begin(), hb.end());
    out.insert(out.end(), f.payload.begin(), f.payload.end());
  }
  return out;
}

// Splits produced bytes back into frames (the test's own parser, trusting lengths).
std::vector<Frame> Parse(BytesView b) {
  std::vector<Frame> out;
  while (b.size() >= kHeaderSize) {
    auto h = DecodeHeader(b.first<kHeaderSize>());
    EXPECT_TRUE(h);
    if (!h) break;
    Frame f{h.value(), {}};
    b = b.subspan(kHeaderSize);
    // A length counts payload bytes in data frames alone. In a window update it is a credit and in
    // a ping an opaque value, so skipping that many bytes there would lose the frame boundary.
    if (f.h.type == FrameType::kData) {
      f.payload.assign(b.begin(), b.begin() + f.h.length);
      b = b.subspan(f.h.length);
    }
    out.push_back(std::move(f));
  }
  // Leftover bytes mean the output ended inside a header.
  EXPECT_TRUE(b.empty());
  return out;
}

Header WU(uint16_t flags, uint32_t id, uint32_t delta = 0) {
  return {.type = FrameType::kWindowUpdate, .flags = flags, .stream_id = id, .length = delta};
}
Header Data(uint16_t flags, uint32_t id, uint32_t len) {
  return {.type = FrameType::kData, .flags = flags, .stream_id = id, .length = len};
}

// Two cores facing each other with a clock the tests move by hand. Nothing passes between them
// until a test takes output from one and feeds it to the other, so each step of an exchange can be
// inspected or altered on the way.
class CoreTest : public ::testing::Test {
 protected:
  // Stays put unless a test advances it, which makes measured round trips exact.
  Clock::time_point now{std::chrono::seconds(100)};
  Config cfg;
  std::unique_ptr<SessionCore> client, server;

  void SetUp() override { Make(); }
  // The cores are built from cfg as it is now, so a test that changes cfg has to call this again.
  // Both cores are replaced, and stream ids start over at 1 and 2.
  void Make() {
    client = std::make_unique<SessionCore>(true, cfg, now);
    server = std::make_unique<SessionCore>(false, cfg, now);
  }

  // Everything `from` has to send, as frames (batch limited to `batch` bytes per Produce).
  static std::vector<Frame> Out(SessionCore& from, size_t batch = 1 << 20) {
    Bytes buf(batch);
    Bytes all;
    // The bound turns output that never runs dry into a test failure or an early return instead of
    // a hang.
    for (int i = 0; i < 10000 && from.HasOutput(); ++i) {
      size_t n = from.Produce(buf);
      all.insert(all.end(), buf.begin(), buf.begin() + n);
    }
    // Parsed after all batches are joined, so a frame cut by the end of one batch is still read
    // whole.
    return Parse(all);
  }
  // Moves bytes both ways until neither side has anything to send.
  void Pump() {
    Bytes buf(256 * kKiB);
    for (int i = 0; i < 10000; ++i) {
      bool moved = false;
      for (auto [a, b] : {std::pair{client.get(), server.get()}, {server.get(), client.get()}}) {
        while (a->HasOutput()) {
          size_t n = a->Produce(buf);
          // Delivered at once, so what the server queues in answer to the client goes out in the
          // same round.
          b->Feed(BytesView(buf.data(), n), now);
          moved = true;
        }
      }
      // A round in which neither side had output means no reply can still be pending.
      if (!moved) return;
    }
    FAIL() << "pump did not settle";
  }
  // Collects what is buffered now. It stops at max bytes, at an empty read or at an error without
  // telling them apart, so tests that care about EOF or a reset call Read once more themselves.
  std::string ReadAll(SessionCore& c, const StreamPtr& s, size_t max = 1 << 30) {
    std::string out;
    uint8_t buf[4096];
    while (out.size() < max) {
      // The buffer is cut to what is left of max, so the result never overshoots: with max at 64
      // KiB the last read ends exactly there.
      auto r = c.Read(s, std::span(buf, std::min(sizeof buf, max - out.size())), now);
      if (!r || r.value() == 0) break;
      out.append(reinterpret_cast<char*>(buf), r.value());
    }
    return out;
  }
  // Opens a stream on the client and accepts it on the server. The first Pump brings the SYN over,
  // without which Accept would have nothing to return; the second brings the ACK back. Both sides
  // are then quiet, so later output belongs to the test's own actions.
  StreamPtr OpenPair(StreamPtr* accepted) {
    auto s = client->Open(now);
    // Two checks, because Open can succeed and still give a null stream when too many earlier ones
    // wait for their ACK.
    EXPECT_TRUE(s && s.value());
    Pump();
    *accepted = server->Accept(now);
    EXPECT_TRUE(*accepted);
    Pump();
    return s.value();
  }
};

TEST_F(CoreTest, OpenSendsSynAndAcceptSendsAck) {
  auto s1 = client->Open(now).value();
  auto s2 = client->Open(now).value();
  EXPECT_EQ(s1->id, 1u);
  EXPECT_EQ(s2->id, 3u);
  auto frames = Out(*client);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].h, WU(kFlagSyn, 1));
  EXPECT_EQ(frames[1].h, WU(kFlagSyn, 3));

  server->Feed(Wire(frames), now);
  Events ev;
  server->TakeEvents(ev);
  EXPECT_TRUE(ev.accept);
  EXPECT_EQ(server->num_pending_accept(), 2u);
  EXPECT_FALSE(server->HasOutput());  // no ACK before the application accepts
  auto a = server->Accept(now);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->id, 1u);
  EXPECT_FALSE(a->outbound);
  frames = Out(*server);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].h, WU(kFlagAck, 1));

  auto srv = server->Open(now).value();
  EXPECT_EQ(srv->id, 2u);  // server ids are even
}

// A held SYN wakes nobody: it leaves with the stream's first write, or at once when a stream
// is read (the peer may be waiting to hear of the stream before it sends) or closed.
TEST_F(CoreTest, HeldSynLeavesWithTheFirstWriteReadOrClose) {
  Events ev;
  for (std::string first : {"write", "read", "close"}) {
    SCOPED_TRACE(first);
    // Fresh cores for each case, so the stream is number 1 again and the first ping has not been
    // used up.
    Make();
    auto s = client->Open(now, true).value();
    client->FirstPing(now);
    client->TakeEvents(ev);
    EXPECT_FALSE(ev.output);
    // The SYN and ping are queued although no output event was raised: whoever waits on events
    // sleeps on, but a batch produced for another reason would carry them.
    EXPECT_TRUE(client->HasOutput());
    Bytes msg = ToBytes("hello");
    uint8_t buf[8];
    if (first == "write") {
      ASSERT_TRUE(client->StartWrite(s, msg));
    } else if (first == "read") {
      EXPECT_EQ(client->Read(s, buf, now).value(), 0u);
    } else {
      ASSERT_TRUE(client->CloseWrite(s));
    }
    client->TakeEvents(ev);
    EXPECT_TRUE(ev.output);
    auto frames = Out(*client);
    // A write gives ping, SYN and data; a read gives ping and SYN; a close also gives two, because
    // its FIN shares the SYN's frame.
    ASSERT_EQ(frames.size(), first == "write" ? 3u : 2u);
    EXPECT_EQ(frames[0].h.type, FrameType::kPing);
    EXPECT_EQ(frames[1].h, WU(first == "close" ? kFlagSyn | kFlagFin : kFlagSyn, 1));
    if (first == "write") {
      EXPECT_EQ(frames[2].h, Data(0, 1, 5));
    }
  }
  // Only the first stream brings a ping.
  client->Open(now, true).value();
  client->FirstPing(now);
  // The cores are those of the last case above, whose ping is already spent, so the one frame left
  // is the new stream's SYN.
  EXPECT_EQ(Out(*client).size(), 1u);
}

// A FIN queued behind a write leaves in the same batch as the write's last data, in a frame of
// its own after it.
TEST_F(CoreTest, FinQueuedBehindAWriteLeavesInItsBatch) {
  StreamPtr a;
  auto s = OpenPair(&a);
  Bytes msg = ToBytes("answer");
  ASSERT_TRUE(client->StartWrite(s, msg));
  ASSERT_TRUE(client->CloseWrite(s));
  Bytes buf(4096);
  // A single Produce call, not Out, since Out joins batches and would hide a FIN that left in a
  // later one.
  auto frames = Parse(BytesView(buf.data(), client->Produce(buf)));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].h, Data(0, 1, 6));
  EXPECT_EQ(frames[1].h, WU(kFlagFin, 1));
  EXPECT_FALSE(client->HasOutput());
}

TEST_F(CoreTest, LargerInitialWindowRidesOnSynAndAck) {
  cfg.initial_window = 1024 * kKiB;
  Make();
  auto s = client->Open(now).value();
  auto frames = Out(*client);
  ASSERT_EQ(frames.size(), 1u);
  // The peer assumes 256 KiB until told otherwise, so the SYN carries the difference: 1024 - 256 =
  // 768 KiB. The ACK does the same for the other direction.
  EXPECT_EQ(frames[0].h, WU(kFlagSyn, 1, 768 * kKiB));
  server->Feed(Wire(frames), now);
  auto a = server->Accept(now);
  EXPECT_EQ(a->send.available(), 1024 * kKiB);
  EXPECT_EQ(Out(*server)[0].h, WU(kFlagAck, 1, 768 * kKiB));
}

TEST_F(CoreTest, OpenerSendsDataBeforeTheAck) {
  auto s = client->Open(now).value();
  Bytes msg = ToBytes("hello");
  ASSERT_TRUE(client->StartWrite(s, msg));
  auto frames = Out(*client);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].h, WU(kFlagSyn, 1));
  EXPECT_EQ(frames[1].h, Data(0, 1, 5));
  // A write counts as done once its bytes have been produced; here the server has not even seen
  // them.
  EXPECT_EQ(client->WriteDone(s).value(), true);

  server->Feed(Wire(frames), now);
  auto a = server->Accept(now);
  EXPECT_EQ(ReadAll(*server, a), "hello");
  // Accept has queued the ACK on the server, but it reaches the client with the Pump below.
  EXPECT_FALSE(s->acked);
  Pump();
  EXPECT_TRUE(s->acked);
}

TEST_F(CoreTest, HalfCloseEachSide) {
  StreamPtr a;
  auto s = OpenPair(&a);
  Bytes req = ToBytes("request"), resp = ToBytes("response");
  ASSERT_TRUE(client->StartWrite(s, req));
  ASSERT_TRUE(client->CloseWrite(s));  // while the write is still queued
  auto frames = Out(*client);
  // The FIN follows the data in a frame of its own (js-libp2p drops data that shares a frame
  // with a FIN).
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].h, Data(0, 1, 7));
  EXPECT_EQ(frames[1].h, WU(kFlagFin, 1));
  server->Feed(Wire(frames), now);
  EXPECT_EQ(ReadAll(*server, a), "request");
  // The request has been sent by now, so its storage can serve as the read buffer.
  auto eof = server->Read(a, std::span<uint8_t>(req), now);
  ASSERT_FALSE(eof);
  EXPECT_TRUE(is(eof.error(), ErrorKind::kEof));
  // Our FIN does not stop the other direction.
  ASSERT_TRUE(server->StartWrite(a, resp));
  Pump();
  EXPECT_EQ(ReadAll(*client, s), "response");
  // The client's FIN alone does not remove the stream; the server has yet to close its own side.
  EXPECT_EQ(server->num_streams(), 1u);
  ASSERT_TRUE(server->CloseWrite(a));
  EXPECT_FALSE(client->StartWrite(s, req));  // write after our FIN
  Pump();
  EXPECT_TRUE(is(client->Read(s, std::span<uint8_t>(req), now).error(), ErrorKind::kEof));
  EXPECT_EQ(client->num_streams(), 0u);  // both FINs seen, everything read
  EXPECT_EQ(server->num_streams(), 0u);
}

TEST_F(CoreTest, ResetFromEitherSide) {
  for (bool client_resets : {true, false}) {
    SCOPED_TRACE(client_resets ? "client resets" : "server resets");
    Make();
    StreamPtr a;
    auto s = OpenPair(&a);
    // 300 KiB against a 256 KiB window: 44 KiB stay queued, so the write is still pending when the
    // reset comes.
    Bytes big(300 * kKiB, 1);
    ASSERT_TRUE(server->StartWrite(a, big));  // a write stuck on the window
    Pump();
    EXPECT_FALSE(server->WriteDone(a).value());
    if (client_resets) {
      client->Reset(s);
    } else {
      server->Reset(a);
    }
    Pump();
    uint8_t buf[16];
    for (auto [core, st] : {std::pair{client.get(), s}, {server.get(), a}}) {
      auto r = core->Read(st, buf, now);
      ASSERT_FALSE(r);
      EXPECT_TRUE(is(r.error(), ErrorKind::kStreamReset));  // buffered data is dropped
      EXPECT_FALSE(core->StartWrite(st, big));
      EXPECT_EQ(core->num_streams(), 0u);
    }
    // The pending write was the server's, and it must end with an error whichever side reset, or
    // its writer would wait forever.
    auto w = server->WriteDone(a);
    ASSERT_FALSE(w);
    EXPECT_TRUE(is(w.error(), ErrorKind::kStreamReset));
  }
}

TEST_F(CoreTest, CloseDropsInboundDataAndCreditsItBack) {
  StreamPtr a;
  auto s = OpenPair(&a);
  Bytes data(200 * kKiB, 7);
  ASSERT_TRUE(client->StartWrite(s, data));
  Pump();
  EXPECT_TRUE(client->WriteDone(s).value());
  server->Close(a, now);
  auto frames = Out(*server);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].h, WU(kFlagFin, 1, 200 * kKiB));  // FIN plus the dropped bytes' credit
  client->Feed(Wire(frames), now);
  uint8_t buf[8];
  EXPECT_TRUE(is(server->Read(a, buf, now).error(), ErrorKind::kClosed));
  // Later data is dropped and credited too: the peer never stalls on a closed reader.
  Bytes more(1024 * kKiB, 8);
  ASSERT_TRUE(client->StartWrite(s, more));
  Pump();
  // The write is four times the default window, so it can finish only if the closed reader keeps
  // giving credit back.
  EXPECT_TRUE(client->WriteDone(s).value());
  EXPECT_EQ(server->num_streams(), 1u);  // until the peer's FIN
  ASSERT_TRUE(client->CloseWrite(s));
  Pump();
  EXPECT_EQ(server->num_streams(), 0u);
  EXPECT_EQ(client->num_streams(), 0u);
}

TEST_F(CoreTest, WriterStopsAtThePeersWindowUntilTheReaderReads) {
  StreamPtr a;
  auto s = OpenPair(&a);
  Bytes data(1024 * kKiB);
  // The multiplier is odd, so 256 bytes in a row all differ and a lost or misplaced piece shows up
  // in the final comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31);
  ASSERT_TRUE(client->StartWrite(s, data));
  Pump();
  EXPECT_FALSE(client->WriteDone(s).value());
  EXPECT_EQ(a->buf.size(), kDefaultWindow);  // buffered no further than the window
  EXPECT_EQ(s->send.available(), 0u);
  std::string got;
  // Each round reads at most 64 KiB, so 16 rounds cover the data and 100 is a bound against
  // hanging. Credit returns once half the window, 128 KiB, has been read, which is after every
  // second round.
  for (int i = 0; i < 100 && got.size() < data.size(); ++i) {
    got += ReadAll(*server, a, 64 * kKiB);
    Pump();
  }
  EXPECT_TRUE(client->WriteDone(s).value());
  EXPECT_EQ(got, ToString(data));
}

TEST_F(CoreTest, WindowGrowsForAFastReaderWithinTheSessionBudget) {
  const struct {
    const char* name;
    uint64_t budget;
    // With 300 KiB of budget the first doubling, 256 to 512 KiB, takes 256 KiB of it. The next may
    // add just the remaining 44 KiB, which ends at 556 KiB, the default plus the whole budget.
    uint32_t want_window;  // 0: grown, to anything up to max_window
  } kCases[] = {
      {"default budget", Config{}.max_tuned_window_total, 0},
      {"small budget", 300 * kKiB, kDefaultWindow + 300 * kKiB},
      {"no budget", 0, kDefaultWindow},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    cfg.max_tuned_window_total = c.budget;
    Make();
    // Round trip of 10 ms, measured by a ping; the reader keeps up within a millisecond.
    ASSERT_TRUE(client->Ping(now));
    server->Feed(Wire(Out(*client)), now);
    // The clock moves between the ping and its answer, which gives the 10 ms round trip. Without a
    // measured round trip the window would never be tuned.
    now += milliseconds(10);
    client->Feed(Wire(Out(*server)), now);
    EXPECT_EQ(client->rtt(), milliseconds(10));
    StreamPtr a;
    auto s = OpenPair(&a);
    Bytes data(8 * 1024 * kKiB, 3);
    ASSERT_TRUE(server->StartWrite(a, data));
    uint32_t largest_update = 0;
    Bytes buf(256 * kKiB);
    size_t got = 0;
    for (int i = 0; i < 1000 && !server->WriteDone(a).value(); ++i) {
      while (server->HasOutput()) client->Feed(BytesView(buf.data(), server->Produce(buf)), now);
      got += ReadAll(*client, s).size();
      // One millisecond a round keeps updates well inside four round trips, 40 ms, which is what
      // counts as a fast reader.
      now += milliseconds(1);
      for (const auto& f : Out(*client)) {
        if (f.h.type == FrameType::kWindowUpdate) {
          largest_update = std::max(largest_update, f.h.length);
        }
        server->Feed(Wire({f}), now);
      }
    }
    while (server->HasOutput()) client->Feed(BytesView(buf.data(), server->Produce(buf)), now);
    got += ReadAll(*client, s).size();
    EXPECT_EQ(got, data.size());
    if (c.want_window == 0) {
      EXPECT_GT(s->recv.window(), kDefaultWindow);
      // Returning consumed bytes of a default window cannot exceed 256 KiB, so a larger update
      // proves that the growth itself was granted to the peer.
      EXPECT_GT(largest_update, kDefaultWindow);
      EXPECT_LE(s->recv.window(), cfg.max_window);
    } else {
      EXPECT_EQ(s->recv.window(), c.want_window);
    }
    // The budget is charged for growth beyond the default window, not for the window as a whole;
    // with one stream the two sides must match exactly.
    EXPECT_EQ(client->tuned_window_total(), s->recv.window() - kDefaultWindow);
    // The budget comes back when the stream goes.
    ASSERT_TRUE(client->CloseWrite(s));
    ASSERT_TRUE(server->CloseWrite(a));
    Pump();
    (void)ReadAll(*client, s);
    EXPECT_EQ(client->num_streams(), 0u);
    EXPECT_EQ(client->tuned_window_total(), 0u);
  }
}

TEST_F(CoreTest, DataFramesRoundRobinAcrossStreams) {
  cfg.max_frame_payload = 1000;
  Make();
  auto s1 = client->Open(now).value();
  auto s2 = client->Open(now).value();
  Bytes d1(5000, 1), d2(5000, 2);
  ASSERT_TRUE(client->StartWrite(s1, d1));
  ASSERT_TRUE(client->StartWrite(s2, d2));
  std::vector<uint32_t> order;
  for (const auto& f : Out(*client)) {
    if (f.h.type == FrameType::kData) {
      // 5000 bytes at 1000 per frame make five full frames per stream, which gives the ten entries
      // expected below. The SYNs are window updates and are left out.
      EXPECT_EQ(f.h.length, 1000u);
      order.push_back(f.h.stream_id);
    }
  }
  EXPECT_EQ(order, (std::vector<uint32_t>{1, 3, 1, 3, 1, 3, 1, 3, 1, 3}));
}

TEST_F(CoreTest, ParsesInputSplitAtEveryByte) {
  Bytes wire = Wire({{WU(kFlagSyn, 1), {}},
                     {Data(0, 1, 3), ToBytes("abc")},
                     {{.type = FrameType::kPing, .flags = kFlagSyn, .length = 99}, {}},
                     {Data(kFlagFin, 1, 4), ToBytes("defg")}});
  // The input is 55 bytes: four headers of 12 and payloads of 3 and 4. Step 12 matches the first
  // two headers and then falls out of line after the 3-byte payload; step 13 cuts into the next
  // header from the start.
  for (size_t step : {size_t{1}, size_t{5}, size_t{12}, size_t{13}, wire.size()}) {
    SCOPED_TRACE(step);
    Make();
    for (size_t i = 0; i < wire.size(); i += step) {
      // The last piece may be short: at step 13 it holds 3 bytes.
      server->Feed(BytesView(wire).subspan(i, std::min(step, wire.size() - i)), now);
    }
    auto a = server->Accept(now);
    ASSERT_TRUE(a);
    EXPECT_EQ(ReadAll(*server, a), "abcdefg");
    uint8_t b[1];
    EXPECT_TRUE(is(server->Read(a, b, now).error(), ErrorKind::kEof));
    auto frames = Out(*server);
    ASSERT_EQ(frames.size(), 2u);
    // The ping was answered while the input was parsed, the ACK was queued by the later Accept,
    // hence this order.
    EXPECT_EQ(frames[0].h, (Header{.type = FrameType::kPing, .flags = kFlagAck, .length = 99}));
    EXPECT_EQ(frames[1].h, WU(kFlagAck, 1));
  }
}

TEST_F(CoreTest, PingMeasuresRoundTripAndAnswersEchoTheValue) {
  ASSERT_TRUE(client->Ping(now));
  EXPECT_FALSE(client->Ping(now));  // one at a time
  auto ping = Out(*client);
  ASSERT_EQ(ping.size(), 1u);
  EXPECT_EQ(ping[0].h.type, FrameType::kPing);
  EXPECT_EQ(ping[0].h.flags, kFlagSyn);
  EXPECT_EQ(ping[0].h.stream_id, 0u);
  server->Feed(Wire(ping), now);
  auto pong = Out(*server);
  ASSERT_EQ(pong.size(), 1u);
  EXPECT_EQ(pong[0].h,
            (Header{.type = FrameType::kPing, .flags = kFlagAck, .length = ping[0].h.length}));
  // A stale or forged answer is ignored.
  Header wrong = pong[0].h;
  // An answer is matched by its value, so one that is off by one must leave the round trip
  // unmeasured and the ping outstanding.
  wrong.length += 1;
  client->Feed(Wire({{wrong, {}}}), now + milliseconds(3));
  EXPECT_EQ(client->rtt(), Clock::duration::zero());
  client->Feed(Wire(pong), now + milliseconds(25));
  EXPECT_EQ(client->rtt(), milliseconds(25));
  // The matching answer cleared the outstanding ping, so a new one may start.
  EXPECT_TRUE(client->Ping(now));
}

TEST_F(CoreTest, InboundStreamLimitAndAcceptBacklogRefuseWithRst) {
  const struct {
    const char* name;
    size_t max_inbound, backlog;
    bool accept_each;
  } kCases[] = {
      {"inbound limit", 4, 100, true},
      {"accept backlog", 100, 4, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    cfg.max_inbound_streams = c.max_inbound;
    cfg.accept_backlog = c.backlog;
    Make();
    std::vector<StreamPtr> accepted;
    // Client ids are odd, so this opens 1, 3, 5, 7 and 9: five streams against a limit of four.
    for (uint32_t id = 1; id <= 9; id += 2) {
      server->Feed(Wire({{WU(kFlagSyn, id), {}}}), now);
      if (c.accept_each) {
        if (auto a = server->Accept(now)) accepted.push_back(a);
      }
    }
    EXPECT_EQ(server->num_streams(), 4u);
    auto frames = Out(*server);
    ASSERT_FALSE(frames.empty());
    // When streams are accepted along the way their ACKs are queued too, yet the refusal comes out
    // ahead of them.
    EXPECT_EQ(frames.front().h, WU(kFlagRst, 9));  // the fifth is refused
    // A refused stream may carry data; it is dropped without harm to the session.
    server->Feed(Wire({{Data(kFlagSyn, 11, 3), ToBytes("xyz")}}), now);
    EXPECT_FALSE(server->closed());
    // Room again once a stream is gone.
    if (c.accept_each) {
      server->Reset(accepted[0]);
    } else {
      server->Accept(now);
    }
    (void)Out(*server);
    server->Feed(Wire({{WU(kFlagSyn, 13), {}}}), now);
    // A reset frees a place by removing a stream, so 4 - 1 + 1 = 4. Accept frees a backlog place
    // while the stream lives on, so 4 + 1 = 5.
    EXPECT_EQ(server->num_streams(), 4u + (c.accept_each ? 0 : 1));
    // HasOutput is asked first because front() on an empty list would be undefined.
    EXPECT_FALSE(server->HasOutput() && Out(*server).front().h.flags == kFlagRst);
  }
}

TEST_F(CoreTest, AckBacklogHoldsBackOpen) {
  cfg.max_unacked_outbound = 2;
  Make();
  auto s1 = client->Open(now).value();
  auto s2 = client->Open(now).value();
  auto blocked = client->Open(now);
  ASSERT_TRUE(blocked);
  // A full ACK backlog is not an error: Open succeeds with a null stream, and the caller has to
  // try again later.
  EXPECT_EQ(blocked.value(), nullptr);
  Pump();
  ASSERT_TRUE(server->Accept(now));
  Pump();  // the ACK for stream 1
  EXPECT_NE(client->Open(now).value(), nullptr);
  // The ACK for stream 1 freed one place and the Open above took it, so two streams are again
  // without an ACK.
  EXPECT_EQ(client->Open(now).value(), nullptr);
  client->Reset(s2);  // a stream that is gone no longer holds a place
  EXPECT_NE(client->Open(now).value(), nullptr);
}

TEST_F(CoreTest, InboundIdsMayArriveOutOfOrder) {
  server->Feed(Wire({{WU(kFlagSyn, 7), {}}, {WU(kFlagSyn, 5), {}}, {WU(kFlagSyn, 1), {}}}), now);
  EXPECT_FALSE(server->closed());
  std::vector<uint32_t> ids;
  while (auto a = server->Accept(now)) ids.push_back(a->id);
  // Streams are accepted in order of arrival, not by id.
  EXPECT_EQ(ids, (std::vector<uint32_t>{7, 5, 1}));
}

TEST_F(CoreTest, LateFramesForGoneStreamsAreIgnored) {
  StreamPtr a;
  auto s = OpenPair(&a);
  client->Reset(s);
  Pump();
  // The peer had these in flight when our RST went out; stream 99 was never opened.
  server->Feed(Wire({{Data(0, 1, 4), ToBytes("late")},
                     {WU(0, 1, 1000), {}},
                     {Data(kFlagFin, 1, 0), {}},
                     {Data(0, 99, 2), ToBytes("zz")}}),
               now);
  // The side that sent the reset must put up with late data as well, since the peer may have sent
  // it before the RST arrived.
  client->Feed(Wire({{Data(0, 1, 4), ToBytes("late")}}), now);
  EXPECT_FALSE(server->closed());
  EXPECT_FALSE(client->closed());
}

TEST_F(CoreTest, DataAfterThePeersFinResetsOnlyThatStream) {
  StreamPtr a;
  auto s = OpenPair(&a);
  // Data may share a frame with the FIN, so the first frame is valid; the second breaks the rule
  // that nothing follows a FIN.
  server->Feed(Wire({{Data(kFlagFin, 1, 1), ToBytes("x")}, {Data(0, 1, 1), ToBytes("y")}}), now);
  EXPECT_FALSE(server->closed());
  auto frames = Out(*server);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].h, WU(kFlagRst, 1));
}

TEST_F(CoreTest, ProtocolViolationsEndTheSessionWithGoAway) {
  const struct {
    const char* name;
    std::vector<Frame> frames;
    // For headers that the Frame type and Wire should not be asked to build, such as an unknown
    // version or type.
    Bytes raw;  // appended as is
  } kCases[] = {
      {"unknown version", {}, Bytes{1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"unknown type", {}, Bytes{0, 7, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"data on the session id", {{Data(0, 0, 1), ToBytes("x")}}, {}},
      {"window update on the session id", {{WU(0, 0, 5), {}}}, {}},
      {"SYN with the server's parity", {{WU(kFlagSyn, 2), {}}}, {}},
      {"SYN for a stream still open", {{WU(kFlagSyn, 5), {}}, {WU(kFlagSyn, 5), {}}}, {}},
      {"data past the initial window",
       {{Data(kFlagSyn, 1, kDefaultWindow + 1), Bytes(kDefaultWindow + 1)}},
       {}},
      {"data past the window in two frames",
       {{Data(kFlagSyn, 1, 200 * kKiB), Bytes(200 * kKiB)},
        {Data(0, 1, 56 * kKiB + 1), Bytes(56 * kKiB + 1)}},
       {}},
      {"refused stream past the window",
       {{WU(kFlagSyn, 1), {}}, {WU(kFlagSyn, 3), {}}, {Data(kFlagSyn, 5, kDefaultWindow + 1), {}}},
       {}},
      {"send window overflow",
       {{WU(kFlagSyn, 1, 0xffffffff - kDefaultWindow), {}}, {WU(0, 1, 1), {}}},
       {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Two pending streams fill the backlog, so in the refused stream case the SYN for 5 is turned
    // away. Its announced length still counts against the window, and the header alone is enough
    // to end the session. The other cases stay within this backlog.
    cfg.accept_backlog = 2;
    Make();
    LogCapture logs;
    Bytes wire = Wire(c.frames);
    wire.insert(wire.end(), c.raw.begin(), c.raw.end());
    // Feeding on after the violation changes nothing.
    wire.insert(wire.end(), wire.begin(), wire.end());
    server->Feed(wire, now);
    ASSERT_TRUE(server->closed());
    EXPECT_TRUE(is(server->error(), ErrorKind::kProtocol)) << server->error().message();
    auto frames = Out(*server);
    // Nothing but the go-away may leave, and just once although the input holds the violation
    // twice; replies to frames before it are not sent.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].h, (Header{.type = FrameType::kGoAway, .length = 1}));
    EXPECT_EQ(logs.Count("yamux: protocol error"), 1u);
    // Later calls report the error that ended the session, not a general closed error.
    EXPECT_TRUE(is(server->Open(now).error(), ErrorKind::kProtocol));
  }
}

TEST_F(CoreTest, GoAway) {
  StreamPtr a;
  auto s = OpenPair(&a);
  // Normal: no new streams to the peer, the open ones go on.
  client->Close();
  auto frames = Out(*client);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].h, (Header{.type = FrameType::kGoAway, .length = 0}));
  uint8_t buf[4];
  // Close ends the client's own streams at once, while the server below treats the same go-away as
  // no more than a ban on new ones.
  EXPECT_TRUE(is(client->Read(s, buf, now).error(), ErrorKind::kClosed));
  server->Feed(Wire(frames), now);
  EXPECT_FALSE(server->closed());
  auto open = server->Open(now);
  ASSERT_FALSE(open);
  EXPECT_TRUE(is(open.error(), ErrorKind::kClosed));
  Bytes b = ToBytes("still");
  EXPECT_TRUE(server->StartWrite(a, b));

  // With an error code the session ends at once.
  for (uint32_t code : {1u, 2u, 77u}) {
    Make();
    auto a2 = OpenPair(&a);
    LogCapture logs;
    server->Feed(Wire({{{.type = FrameType::kGoAway, .length = code}, {}}}), now);
    EXPECT_TRUE(server->closed());
    EXPECT_FALSE(server->HasOutput());  // no go-away in answer to one
    // A read must fail with a reset and not with EOF, or a cut-off stream would pass for a
    // complete one.
    EXPECT_TRUE(is(server->Read(a, std::span<uint8_t>(b), now).error(), ErrorKind::kStreamReset));
    EXPECT_EQ(logs.Count("yamux: peer ended the session"), 1u);
  }
}

TEST_F(CoreTest, FailureEndsEveryStreamButKeepsFinishedInput) {
  StreamPtr a;
  auto s = OpenPair(&a);
  // This second stream gets no FIN from the server, which makes it the unfinished counterpart to
  // the first.
  auto s2 = client->Open(now).value();
  Bytes msg = ToBytes("done");
  ASSERT_TRUE(server->StartWrite(a, msg));
  ASSERT_TRUE(server->CloseWrite(a));
  Pump();
  client->Fail(Error("injected", ErrorKind::kIo));
  Events ev;
  client->TakeEvents(ev);
  EXPECT_TRUE(ev.closed);
  EXPECT_EQ(ReadAll(*client, s), "done");  // its FIN arrived before the failure
  uint8_t b[4];
  EXPECT_TRUE(is(client->Read(s, b, now).error(), ErrorKind::kEof));
  auto r = client->Read(s2, b, now);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrorKind::kStreamReset));
  EXPECT_FALSE(is(r.error(), ErrorKind::kEof));
  EXPECT_FALSE(client->StartWrite(s2, msg));
  // New opens get the kind of the injected failure, while streams that were open report a reset.
  EXPECT_TRUE(is(client->Open(now).error(), ErrorKind::kIo));
  // After a failure there is no connection to write to, so not even a go-away is queued.
  EXPECT_FALSE(client->HasOutput());
}

}  // namespace
}  // namespace qov::libp2p::yamux
