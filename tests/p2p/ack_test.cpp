// The acknowledgement envelope and the tracker's table: registration, settling by HandleAck or
// by the sweep (strictly after 5 s), callbacks outside the lock, and Close.
#include "pkg/p2p/ack.h"

#include "pkg/util/log.h"
#include "tests/p2p/helpers.h"

namespace qov::p2p {
namespace {

using namespace test;

// Checks the fields of the acknowledgement envelope, then drives a tracker through a fixture whose
// clock is a plain variable and whose own sweep is an hour away, so entries age only when a test
// moves the clock and calls Sweep. Callbacks are queued on io_, so a test has to run io_ before it
// reads outcomes_, while GetPending and the log lines can be read straight after HandleAck or
// Sweep. The last test leaves the sweeping to the tracker's own loop, on a short interval, and
// ends it with Close.
TEST(AckEnvelope, CarriesTheAcknowledgedID) {
  auto env = NewAckEnvelope("abc");
  EXPECT_EQ(env.message_id(), "abc-ack");
  EXPECT_TRUE(env.sender_did().empty());
  EXPECT_TRUE(env.receiver_did().empty());
  EXPECT_TRUE(env.topic().empty());
  EXPECT_TRUE(env.signature().empty());
  EXPECT_EQ(env.timestamp(), 0);
  ASSERT_TRUE(env.has_sys_msg());
  EXPECT_EQ(env.sys_msg().event(), qov::v1::EVENT_TYPE_UNKNOWN);
  ASSERT_EQ(env.sys_msg().data().size(), 1u);
  EXPECT_EQ(env.sys_msg().data().at("ack"), "abc");
  EXPECT_EQ(IsAckMessage(env), std::optional<std::string>("abc"));
}

TEST(AckEnvelope, IsAckMessage) {
  // Calls mutable_sys_msg even for an empty map, so sys({}) has a system payload without data,
  // while none has no payload at all.
  auto sys = [](std::map<std::string, std::string> data) {
    Envelope e;
    auto* m = e.mutable_sys_msg();
    for (auto& [k, v] : data) (*m->mutable_data())[k] = v;
    return e;
  };
  Envelope text;
  text.mutable_agent_msg()->set_text("ack");
  Envelope none;
  struct Case {
    const char* name;
    Envelope env;
    std::optional<std::string> want;
  } cases[] = {
      {"ack with an ID", sys({{"ack", "m1"}}), "m1"},
      {"ack with an empty value", sys({{"ack", ""}}), ""},
      {"ack among other keys", sys({{"x", "1"}, {"ack", "m2"}}), "m2"},
      {"similar key", sys({{"ackx", "1"}}), std::nullopt},
      {"system message without data", sys({}), std::nullopt},
      {"agent message", text, std::nullopt},
      {"no payload", none, std::nullopt},
  };
  // An "ack" key with an empty value must give an optional holding "", which is not equal to
  // nullopt: the key decides, not its value.
  for (const auto& c : cases) EXPECT_EQ(IsAckMessage(c.env), c.want) << c.name;
}

class AckTrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The null stream and host are enough because these tests only register and settle. The now
    // function captures the fixture and reads now_ at each call, so a change to now_ takes effect
    // at the next Register or Sweep.
    tracker_ =
        NewAckTracker(nullptr, nullptr, io_.get_executor(),
                      {.sweep_every = std::chrono::hours(1), .now = [this] { return now_; }});
  }
  void TearDown() override { tracker_->Close(); }

  static Envelope Env(const std::string& id) {
    Envelope e;
    e.set_message_id(id);
    return e;
  }
  // Registers id (sent now) with a callback that records its outcome.
  void Register(const std::string& id) {
    // The callback captures the fixture and runs from io_, so outcomes_ changes only while a test
    // is running io_.
    tracker_->Register(Env(id), peer_, [this](const std::string& id, const AckStatus& status) {
      outcomes_.emplace_back(id, status);
    });
  }

  asio::io_context io_;
  Clock::time_point now_ = Clock::now();
  libp2p::PeerId peer_ = libp2p::PeerId::FromPublicKey(
      libp2p::crypto::Ed25519PrivateKey::Generate().value().GetPublic());
  std::shared_ptr<AckTracker> tracker_;
  std::vector<std::pair<std::string, AckStatus>> outcomes_;
};

TEST_F(AckTrackerTest, UnknownAcknowledgementsAreLoggedAndChangeNothing) {
  EXPECT_EQ(tracker_->GetPending(), 0u);
  Register("kept");
  LogCapture logs;
  tracker_->HandleAck("0123456789abcdefXYZ");
  tracker_->HandleAck("short");
  tracker_->HandleAck("0123456789abcdef");
  EXPECT_TRUE(logs.Contains("⚠️ ACK for unknown message: 0123456789abcdef..."));
  EXPECT_TRUE(logs.Contains("⚠️ ACK for unknown message: short"));
  // Both 0123... IDs match this prefix: the one of 19 bytes is cut to 16 and gets dots, the one of
  // exactly 16 bytes is logged whole.
  EXPECT_EQ(logs.Count("⚠️ ACK for unknown message: 0123456789abcdef"), 2u);
  // An ID a peer chose cannot start a line of its own or colour the terminal.
  tracker_->HandleAck("x\n2024/01/01 \x1b[2J");
  // The cut comes before the escaping. The ID has 17 bytes, so the cut to 16 drops only the final
  // J, and the newline and escape byte, one byte each in that count, are then written out as \n
  // and \x1b.
  EXPECT_TRUE(logs.Contains("⚠️ ACK for unknown message: x\\n2024/01/01 \\x1b[2..."));
  EXPECT_EQ(tracker_->GetPending(), 1u);
}

TEST_F(AckTrackerTest, HandleAckSettlesOnceAndRunsTheCallbackLater) {
  Register("0123456789abcdef-long-id");
  Register("other");
  EXPECT_EQ(tracker_->GetPending(), 2u);
  LogCapture logs;
  tracker_->HandleAck("0123456789abcdef-long-id");
  EXPECT_TRUE(outcomes_.empty());  // on a task of its own, not inside HandleAck
  RunFor(io_, 10ms);
  ASSERT_EQ(outcomes_.size(), 1u);
  EXPECT_EQ(outcomes_[0], std::make_pair(std::string("0123456789abcdef-long-id"), kAckReceived));
  // This line cuts the ID to 16 bytes without adding dots, unlike the line for an unknown message.
  EXPECT_TRUE(logs.Contains("✅ ACK received: 0123456789abcdef (to " +
                            libp2p::ShortPeerID(peer_.ToBase58()) + ")"));
  EXPECT_EQ(tracker_->GetPending(), 1u);
  // A second acknowledgement of the same message is unknown now.
  tracker_->HandleAck("0123456789abcdef-long-id");
  RunFor(io_, 10ms);
  // Still one outcome: the first HandleAck removed the entry together with its callback.
  EXPECT_EQ(outcomes_.size(), 1u);
  EXPECT_TRUE(logs.Contains("⚠️ ACK for unknown message: 0123456789abcdef..."));
}

TEST_F(AckTrackerTest, TheSweepSettlesStrictlyAfterFiveSeconds) {
  Register("m1");
  now_ += std::chrono::seconds(2);
  Register("m2");
  now_ += std::chrono::seconds(3);  // m1 exactly 5 s old
  // The ages are now 5 s for m1 and 3 s for m2. An age equal to the limit must not settle, so both
  // stay pending.
  tracker_->Sweep();
  RunFor(io_, 10ms);
  EXPECT_TRUE(outcomes_.empty());
  EXPECT_EQ(tracker_->GetPending(), 2u);

  LogCapture logs;
  // One nanosecond takes m1 past the limit, while m2 is only 3 s and 1 ns old.
  now_ += std::chrono::nanoseconds(1);
  tracker_->Sweep();
  RunFor(io_, 10ms);
  ASSERT_EQ(outcomes_.size(), 1u);
  EXPECT_EQ(outcomes_[0], std::make_pair(std::string("m1"), kAckTimeout));
  EXPECT_TRUE(logs.Contains("⏰ ACK timeout: m1"));
  EXPECT_EQ(tracker_->GetPending(), 1u);

  // An acknowledgement after the timeout takes the unknown path.
  tracker_->HandleAck("m1");
  EXPECT_TRUE(logs.Contains("⚠️ ACK for unknown message: m1"));
  // Brings m2 to 6 s and 1 ns, so this sweep settles it and empties the table.
  now_ += std::chrono::seconds(3);
  tracker_->Sweep();
  RunFor(io_, 10ms);
  ASSERT_EQ(outcomes_.size(), 2u);
  EXPECT_EQ(outcomes_[1].first, "m2");
  EXPECT_EQ(tracker_->GetPending(), 0u);
}

TEST_F(AckTrackerTest, TimeoutLinesCutTheIDWithoutDots) {
  Register("0123456789abcdef-and-more");
  tracker_->Register(Env("no-callback"), peer_);
  now_ += std::chrono::seconds(6);
  LogCapture logs;
  tracker_->Sweep();
  EXPECT_TRUE(logs.Contains("⏰ ACK timeout: 0123456789abcdef"));
  // The byte after the cut is a hyphen, so this fails if more than 16 bytes are logged, and the
  // next check fails if dots are added.
  EXPECT_FALSE(logs.Contains("0123456789abcdef-"));
  EXPECT_FALSE(logs.Contains("0123456789abcdef..."));
  EXPECT_TRUE(logs.Contains("⏰ ACK timeout: no-callback"));
  RunFor(io_, 10ms);
  // Both entries timed out, but "no-callback" has nothing to run, so only the first leaves an
  // outcome.
  EXPECT_EQ(outcomes_.size(), 1u);
}

TEST_F(AckTrackerTest, CallbacksMayCallBackIntoTheTracker) {
  tracker_->Register(Env("first"), peer_, [this](const std::string&, const AckStatus&) {
    Register("second");  // takes the lock the settling held
    outcomes_.emplace_back("first", kAckReceived);
  });
  tracker_->HandleAck("first");
  RunFor(io_, 10ms);
  EXPECT_EQ(outcomes_.size(), 1u);
  // The one pending entry is "second", registered from inside the callback; "first" was already
  // removed.
  EXPECT_EQ(tracker_->GetPending(), 1u);
}

TEST_F(AckTrackerTest, RegisteringAgainReplacesTheEntry) {
  Register("dup");
  // The new entry takes the place of the old one, callback included, so the count stays at 1 and
  // the later acknowledgement records nothing.
  tracker_->Register(Env("dup"), peer_);  // no callback now
  EXPECT_EQ(tracker_->GetPending(), 1u);
  tracker_->HandleAck("dup");
  RunFor(io_, 10ms);
  EXPECT_TRUE(outcomes_.empty());
}

TEST(AckTrackerLoop, SweepsPeriodicallyUntilClosed) {
  asio::io_context io;
  auto now = std::make_shared<Clock::time_point>(Clock::now());
  auto tracker =
      NewAckTracker(nullptr, nullptr, io.get_executor(),
                    {.sweep_every = std::chrono::milliseconds(20), .now = [now] { return *now; }});
  Envelope e;
  e.set_message_id("a");
  tracker->Register(e, libp2p::PeerId());
  *now += std::chrono::seconds(6);
  // Nothing here calls Sweep, so the count can only reach 0 through the periodic loop.
  EXPECT_TRUE(RunUntil(
      io, [&] { return tracker->GetPending() == 0; }, 5s));
  tracker->Close();
  RunFor(io, 30ms);
  e.set_message_id("b");
  tracker->Register(e, libp2p::PeerId());
  *now += std::chrono::seconds(6);
  // Long enough for about five sweeps at 20 ms, so a loop still alive would have removed "b",
  // which is 6 s old.
  RunFor(io, 100ms);
  EXPECT_EQ(tracker->GetPending(), 1u);  // no sweep after Close
  tracker->HandleAck("b");               // HandleAck still works
  EXPECT_EQ(tracker->GetPending(), 0u);
  // The loop has ended: the io_context runs out of work.
  io.restart();
  // run_for returns the number of handlers it ran, so 0 means that not even a sweep timer was
  // left.
  EXPECT_EQ(io.run_for(std::chrono::milliseconds(100)), 0u);
}

}  // namespace
}  // namespace qov::p2p
