// The stream pool between two hosts on loopback: reuse, the limit and the non-pooled stream,
// idle streams, dead connections, the wrapper's Close and Release, and the pool's Close.
#include "pkg/p2p/stream_pool.h"

#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "pkg/util/log.h"
#include "tests/p2p/helpers.h"

namespace qov::p2p {
namespace {

using namespace test;
using libp2p::Stream;

// Host a_ opens streams through the pool and b_ records what reaches it. A stream that was really
// closed can thus be told from one that merely went back to the pool, which the pool's counters
// alone could not prove.
class StreamPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = NewLoopbackHost(io_);
    b_ = NewLoopbackHost(io_);
    // b records what arrives on each "/qov/1.0.0" stream and whether it ended.
    b_->SetStreamHandler([this](std::shared_ptr<Stream> s) -> asio::awaitable<void> {
      // The handler keeps an index and not a reference, because both vectors may reallocate when
      // another stream arrives while this one is suspended.
      size_t index = received_.size();
      received_.emplace_back();
      ended_.push_back(false);
      std::vector<uint8_t> buf(4096);
      for (;;) {
        auto n = co_await s->ReadSome(buf);
        if (!n) break;
        received_[index].append(buf.begin(), buf.begin() + n.value());
      }
      // Any failed read leads here, so a reset stream counts as ended just like one that was
      // closed in order.
      ended_[index] = true;
    });
    Connect(io_, *a_, *b_);
  }
  // The final run gives b_'s handlers time to finish. They write to members of this fixture, which
  // must still exist then.
  void TearDown() override {
    // Tests that build their own pools never call NewPool and leave this pointer null.
    if (pool_) pool_->Close();
    (void)a_->Close();
    (void)b_->Close();
    RunFor(io_, 50ms);
  }

  // The periodic cleaner is set to one hour unless a test asks otherwise, so it does not interfere
  // with tests that call CleanIdle themselves.
  void NewPool(int limit, Clock::duration idle,
               Clock::duration clean_every = std::chrono::hours(1)) {
    // The pool reads its time from now_, so tests age entries by moving that value and do not have
    // to wait.
    pool_ = NewStreamPool(io_.get_executor(), limit, idle,
                          {.clean_every = clean_every, .now = [this] { return now_; }});
  }
  // Returns null after recording a failure, so a caller that goes on to use the stream depends on
  // the open having worked.
  std::shared_ptr<Stream> Get() {
    auto s = qov::test::Run(io_, pool_->Get(Context::Background(), *a_, b_->ID()));
    EXPECT_TRUE(s) << s.error().message();
    return s ? s.value() : nullptr;
  }
  void Write(Stream& s, std::string_view text) {
    auto r = qov::test::Run(io_, s.Write(AsBytes(text)));
    ASSERT_TRUE(r) << r.error().message();
  }
  std::string Peer() const { return libp2p::ShortPeerID(b_->ID().ToBase58()); }

  asio::io_context io_;
  std::shared_ptr<Host> a_, b_;
  std::shared_ptr<StreamPool> pool_;
  Clock::time_point now_ = Clock::now();
  std::vector<std::string> received_;
  std::vector<bool> ended_;
};

// Zero and negative values both fall back to 100 streams and 300 seconds; positive values are
// taken as given.
TEST_F(StreamPoolTest, ZeroOrNegativeSettingsMeanTheDefaults) {
  for (auto [limit, idle] : {std::pair<int, Clock::duration>{0, Clock::duration::zero()},
                             std::pair<int, Clock::duration>{-3, -std::chrono::seconds(1)}}) {
    auto p = NewStreamPool(io_.get_executor(), limit, idle);
    EXPECT_EQ(p->MaxSize(), 100);
    EXPECT_EQ(p->MaxIdle(), std::chrono::seconds(300));
    p->Close();
  }
  auto p = NewStreamPool(io_.get_executor(), 7, std::chrono::seconds(9));
  EXPECT_EQ(p->MaxSize(), 7);
  EXPECT_EQ(p->MaxIdle(), std::chrono::seconds(9));
  p->Close();
}

TEST_F(StreamPoolTest, ReusesAStreamOnlyAfterItsWrapperIsClosed) {
  NewPool(10, std::chrono::seconds(300));
  LogCapture logs;
  // Both wrappers are held at the same time, so the second Get cannot reuse the first stream and
  // must count as a miss.
  auto s1 = Get(), s2 = Get();
  Write(*s1, "a");
  Write(*s2, "z");
  auto st = pool_->Stats();
  EXPECT_EQ(st.gets, 2u);
  EXPECT_EQ(st.misses, 2u);
  EXPECT_EQ(st.creates, 2u);
  EXPECT_EQ(st.kept, 2u);
  EXPECT_EQ(logs.Count("🆕 [Pool] Created new stream to " + Peer() + " (total: 1)"), 1u);
  EXPECT_EQ(logs.Count("🆕 [Pool] Created new stream to " + Peer() + " (total: 2)"), 1u);

  s1->Close();  // back to the pool, still open
  auto s3 = Get();
  Write(*s3, "b");
  // Waits for three bytes in total: "a" and "b" on one stream and "z" on the other.
  ASSERT_TRUE(RunUntil(io_, [&] {
    return received_.size() == 2 && received_[0].size() + received_[1].size() == 3;
  }));
  EXPECT_EQ(received_[0], "ab");  // one stream carried both writes
  EXPECT_EQ(received_[1], "z");
  EXPECT_FALSE(ended_[0]);
  st = pool_->Stats();
  EXPECT_EQ(st.hits, 1u);
  EXPECT_EQ(st.creates, 2u);
  EXPECT_EQ(st.closes, 0u);
  EXPECT_TRUE(logs.Contains("♻️  [Pool] Reuse stream to " + Peer()));
}

TEST_F(StreamPoolTest, PastTheLimitAStreamIsNotKept) {
  NewPool(1, std::chrono::seconds(300));
  LogCapture logs;
  auto kept = Get(), extra = Get();
  EXPECT_TRUE(logs.Contains("⚠️  [Pool] Pool full (1/1), returning non-pooled stream"));
  // The type tells the two apart: a kept stream comes in a PooledStream wrapper, one past the
  // limit does not.
  EXPECT_EQ(dynamic_cast<PooledStream*>(extra.get()), nullptr);
  EXPECT_NE(dynamic_cast<PooledStream*>(kept.get()), nullptr);
  auto st = pool_->Stats();
  EXPECT_EQ(st.kept, 1u);
  EXPECT_EQ(st.creates, 2u);
  Write(*kept, "k");
  Write(*extra, "x");
  extra->Close();  // a non-pooled stream really closes
  kept->Close();   // a kept one does not
  ASSERT_TRUE(RunUntil(io_, [&] { return received_.size() == 2 && (ended_[0] || ended_[1]); }));
  // The wait above stops at the first stream that ends. This extra time would let the kept one end
  // too, if its Close had really closed it.
  RunFor(io_, 50ms);
  // The order in which b_ saw the streams is not assumed; what each one received tells which it
  // is.
  for (size_t i = 0; i < 2; i++) EXPECT_EQ(ended_[i], received_[i] == "x") << received_[i];
}

TEST_F(StreamPoolTest, IdleStreamsAreNotReusedAndGetCleaned) {
  const auto idle = std::chrono::seconds(300);
  NewPool(10, idle);
  auto s = Get();
  Write(*s, "s");
  s->Close();
  // One nanosecond short of the limit: the cleaner must leave the entry alone and the next Get
  // must still reuse it, which is the single hit counted below.
  now_ += idle - std::chrono::nanoseconds(1);
  pool_->CleanIdle();  // not idle long enough yet
  auto again = Get();
  EXPECT_EQ(pool_->Stats().hits, 1u);
  again->Close();

  now_ += idle;  // idle for longer than maxIdle now
  auto fresh = Get();
  auto st = pool_->Stats();
  EXPECT_EQ(st.hits, 1u);
  EXPECT_EQ(st.creates, 2u);
  EXPECT_EQ(st.kept, 2u);  // Get skips an old entry; the cleaner removes it

  LogCapture logs;
  pool_->CleanIdle();
  EXPECT_EQ(logs.Count("🧹 [Pool] Closed idle stream to " + Peer()), 1u);
  st = pool_->Stats();
  EXPECT_EQ(st.kept, 1u);  // the one in use stays
  EXPECT_EQ(st.closes, 1u);
  Write(*fresh, "f");
  // The cleaned stream has to end at b_ as well, which shows it was closed and not just removed
  // from the pool's list.
  ASSERT_TRUE(RunUntil(io_, [&] { return received_.size() == 2 && ended_[0]; }));
  EXPECT_FALSE(ended_[1]);
}

TEST_F(StreamPoolTest, TheCleanerRunsPeriodically) {
  // Two clocks are at work here: the cleaner wakes every 30 ms of real time, but an entry's age is
  // measured on now_. Moving now_ by a second puts the entry far past its 1 ms limit, and RunUntil
  // lets the timer fire.
  NewPool(10, std::chrono::milliseconds(1), std::chrono::milliseconds(30));
  Get()->Close();
  now_ += std::chrono::seconds(1);
  EXPECT_TRUE(RunUntil(
      io_, [&] { return pool_->Stats().kept == 0; }, 5s));
  EXPECT_EQ(pool_->Stats().closes, 1u);
}

// Covers both ways a dead connection is noticed: when a wrapper is returned, and when Get looks
// for an idle entry.
TEST_F(StreamPoolTest, EntriesOfAClosedConnectionAreDropped) {
  NewPool(10, std::chrono::seconds(300));
  auto s1 = Get(), s2 = Get();
  s1->Close();
  a_->Libp2pHost().ClosePeer(b_->ID());
  RunFor(io_, 20ms);
  // s2's stream is dead too: returning it drops both entries of the peer.
  s2->Close();
  auto st = pool_->Stats();
  EXPECT_EQ(st.kept, 0u);
  // The idle s1 entry and the returned s2 entry are both counted.
  EXPECT_EQ(st.closes, 2u);

  auto s3 = Get();  // dials again
  ASSERT_NE(s3, nullptr);
  s3->Close();
  a_->Libp2pHost().ClosePeer(b_->ID());
  RunFor(io_, 20ms);
  auto s4 = Get();  // finds the idle entry dead, drops it and opens a new stream
  st = pool_->Stats();
  // A dead entry that Get finds and drops is not a hit. The four creates are s1 and s2, then s3 on
  // the second connection and s4 on the third.
  EXPECT_EQ(st.hits, 0u);
  EXPECT_EQ(st.creates, 4u);
  EXPECT_EQ(st.kept, 1u);
  Write(*s4, "ok");
}

TEST_F(StreamPoolTest, ReleasedOrDroppedWrappersLeaveThePool) {
  NewPool(10, std::chrono::seconds(300));
  auto s1 = Get();
  Write(*s1, "1");
  // The cast holds because the limit of 10 is not reached, so Get returned a wrapper. Release
  // takes the entry out of the pool and closes its stream.
  static_cast<PooledStream&>(*s1).Release();
  s1->Close();  // no effect after Release
  {
    // This wrapper goes out of scope without Close. That must close the stream and not return it
    // for reuse, since nobody said its use was finished.
    auto dropped = Get();
    Write(*dropped, "2");
  }
  auto st = pool_->Stats();
  EXPECT_EQ(st.kept, 0u);
  EXPECT_EQ(st.closes, 2u);
  ASSERT_TRUE(RunUntil(io_, [&] { return ended_.size() == 2 && ended_[0] && ended_[1]; }));

  // A reset stream is never offered again.
  auto s2 = Get();
  // Close after Reset would normally offer the stream for reuse; the miss on the next Get shows
  // that it did not.
  s2->Reset();
  s2->Close();
  auto s3 = Get();
  EXPECT_EQ(pool_->Stats().hits, 0u);
  s3->Close();
}

// Closing the pool also closes streams that are still in use, so busy and idle both count: kept
// falls to 0 and closes rises to 2.
TEST_F(StreamPoolTest, CloseClosesEveryKeptStream) {
  NewPool(10, std::chrono::seconds(300));
  auto busy = Get(), idle = Get();
  Write(*busy, "b");
  Write(*idle, "i");
  idle->Close();
  pool_->Close();
  auto st = pool_->Stats();
  EXPECT_EQ(st.kept, 0u);
  EXPECT_EQ(st.closes, 2u);
  auto r = qov::test::Run(io_, pool_->Get(Context::Background(), *a_, b_->ID()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "pool is closed");
  EXPECT_EQ(pool_->Stats().gets, 3u);  // a refused Get still counts
  busy->Close();                       // a late return closes the stream
  // The busy stream is counted a second time, once for the pool's Close and once for its own late
  // return, hence 3 for two streams.
  EXPECT_EQ(pool_->Stats().closes, 3u);
  ASSERT_TRUE(RunUntil(io_, [&] { return ended_.size() == 2 && ended_[0] && ended_[1]; }));
}

TEST_F(StreamPoolTest, OpeningFailsForAnUnreachablePeer) {
  NewPool(10, std::chrono::seconds(300));
  auto c = NewLoopbackHost(io_);
  // The ID is taken while the host exists, so the dial fails because nobody is there and not
  // because the ID is malformed.
  auto id = c->ID();
  (void)c->Close();
  auto r =
      qov::test::Run(io_, pool_->Get(Context::WithTimeout(Context::Background(), 2s), *a_, id));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("create stream: ")) << r.error().message();
  auto st = pool_->Stats();
  // A miss is counted even though opening fails; a create is counted only for a stream that was
  // opened.
  EXPECT_EQ(st.misses, 1u);
  EXPECT_EQ(st.creates, 0u);
}

}  // namespace
}  // namespace qov::p2p
