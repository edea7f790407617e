// The stream protocol between two hosts on loopback: signed sends and their verification, bad
// input on inbound streams (each logged or dropped, the next stream unaffected), silent
// streams, stream use per send, batches, and the text and JSON senders.
#include "pkg/p2p/stream.h"

#include <boost/asio/thread_pool.hpp>

#include "pkg/p2p/sign.h"
#include "pkg/p2p/stream_frame.h"
#include "pkg/util/log.h"
#include "tests/p2p/helpers.h"

namespace qov::p2p {
namespace {

using namespace test;
using libp2p::Stream;

// An awaitable that finishes at once. It lets a handler do its work as a plain function and still
// return what the protocol awaits.
asio::awaitable<void> Done() { co_return; }

// Two hosts, each with its own identity and protocol. pa_ sends as alice_, and pb_ hands accepted
// envelopes to a handler that stores them in got_, with the sending peer in from_. Tests drive io_
// until got_ or the captured log shows the result.
class StreamProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = NewLoopbackHost(io_);
    b_ = NewLoopbackHost(io_);
    alice_ = identity::NewIdentity().value();
    bob_ = identity::NewIdentity().value();
    pa_ = NewStreamProtocolWithIdentity(a_, alice_, workers_.get_executor());
    pb_ = NewStreamProtocolWithIdentity(b_, bob_, workers_.get_executor());
    // The lambda is not a coroutine itself, so both entries are stored before it returns and
    // nothing it captured has to survive a suspension.
    pb_->SetHandler([this](EnvelopePtr env, std::shared_ptr<Stream> s) {
      got_.push_back(*env);
      from_.push_back(s->Conn().remote_peer);
      return Done();
    });
    Connect(io_, *a_, *b_);
  }
  // Protocols close before the hosts they use, then io_ runs so that open streams can finish. The
  // worker threads are joined last, while the fixture's members still exist.
  void TearDown() override {
    pa_->Close();
    pb_->Close();
    (void)a_->Close();
    (void)b_->Close();
    RunFor(io_, 50ms);
    workers_.join();
  }

  // Builds an unsigned envelope with timestamp 0. Signing is left to SendMessage, which does it
  // only when a sender is named.
  EnvelopePtr Text(std::string id, std::string sender, std::string text = "hi") {
    auto env = std::make_shared<Envelope>();
    env->set_message_id(std::move(id));
    env->set_sender_did(std::move(sender));
    env->mutable_agent_msg()->set_text(std::move(text));
    return env;
  }
  // Success speaks only for a_'s side; whether b_ accepted the envelope has to be awaited through
  // got_ or the log.
  Result<void> Send(EnvelopePtr env) {
    return qov::test::Run(io_, pa_->SendMessage(Context::Background(), b_->ID(), env));
  }
  // Writes raw bytes on a new "/qov/1.0.0" stream from a to b, then closes our side.
  void SendRaw(Bytes bytes, bool close = true) {
    // Goes around pa_, so nothing is signed or corrected and b_ receives just these bytes. A
    // failed ASSERT here leaves only this helper, not the test that called it.
    auto s = qov::test::Run(io_, a_->NewQovStream(Context::Background(), b_->ID()));
    ASSERT_TRUE(s) << s.error().message();
    if (!bytes.empty()) {
      ASSERT_TRUE(qov::test::Run(io_, s.value()->Write(bytes)));
    }
    if (close) {
      s.value()->Close();
    } else {
      // Holding the stream keeps it open after this call, so that b_'s read limit is what has to
      // end it.
      open_.push_back(s.value());
    }
  }
  std::string AShort() const { return libp2p::ShortPeerID(a_->ID().ToBase58()); }

  asio::io_context io_;
  asio::thread_pool workers_{2};
  std::shared_ptr<Host> a_, b_;
  identity::QOVIdentity alice_, bob_;
  std::shared_ptr<StreamProtocol> pa_, pb_;
  std::vector<Envelope> got_;
  std::vector<libp2p::PeerId> from_;
  std::vector<std::shared_ptr<Stream>> open_;
};

TEST_F(StreamProtocolTest, SignedEnvelopeIsVerifiedAndDelivered) {
  LogCapture logs;
  auto env = Text("m1", alice_.DID);
  env->set_timestamp(1714567890123);
  ASSERT_TRUE(Send(env));
  EXPECT_TRUE(VerifyEnvelopeSimple(*env).value());  // signed in place
  ASSERT_TRUE(RunUntil(io_, [&] { return got_.size() == 1; }));
  // The sent envelope was signed in place, so equal bytes mean that the signature and the
  // timestamp arrived unchanged too.
  EXPECT_EQ(got_[0].SerializeAsString(), env->SerializeAsString());
  EXPECT_EQ(from_[0], a_->ID());
  EXPECT_TRUE(logs.Contains("✅ Signature verified from " + AShort()));
}

// Covers each path of the check: no sender passes without any check or log line, a check that
// cannot be made is logged with its cause, a signature that does not match is logged as invalid,
// and a good one is delivered.
TEST_F(StreamProtocolTest, EnvelopesAreVerifiedOrDropped) {
  auto other = identity::NewIdentity().value();
  struct Case {
    const char* name;
    std::function<Envelope()> make;
    bool delivered;
    std::string log;
  } cases[] = {
      {"no sender, no signature",
       [] {
         Envelope e;
         e.set_message_id("ack-like");
         return e;
       },
       true, ""},
      {"sender without signature",
       [&] {
         Envelope e;
         e.set_message_id("m");
         e.set_sender_did(alice_.DID);
         return e;
       },
       false, "⚠️ Signature verification failed from " + AShort() + ": missing signature"},
      {"forged signature",
       [&] {
         Envelope e;
         e.set_message_id("m");
         e.set_sender_did(alice_.DID);
         (void)SignEnvelopeSimple(e, other);
         return e;
       },
       false, "⚠️ Invalid signature from " + AShort()},
      {"undecodable sender DID",
       [&] {
         // The 64 filler bytes get past the missing-signature check, so the failure has to come
         // from the DID.
         Envelope e;
         e.set_message_id("m");
         e.set_sender_did("did:web:example.org");
         e.set_signature(std::string(64, 'x'));
         return e;
       },
       false, "⚠️ Signature verification failed from " + AShort() + ": invalid DID format"},
      {"signature by the named sender",
       [&] {
         // The sender here is neither alice_ nor bob_. The signature is checked against the DID
         // the envelope names, whichever identity runs on the sending host.
         Envelope e;
         e.set_message_id("m");
         e.set_sender_did(other.DID);
         e.mutable_human_msg()->mutable_text()->set_text("x");
         (void)SignEnvelopeSimple(e, other);
         return e;
       },
       true, "✅ Signature verified from " + AShort()},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    got_.clear();
    // Each make() result is framed as it is, so a missing or wrong signature reaches b_ unaltered.
    SendRaw(EncodeEnvelopeFrame(c.make()).value());
    // A good envelope after each: it shows the bad one did no harm and bounds the wait.
    SendRaw(EncodeEnvelopeFrame(Envelope()).value());
    // The empty envelope that follows is always delivered, so the count is 2 when the row's own
    // envelope gets through and 1 when it is dropped.
    ASSERT_TRUE(RunUntil(io_, [&] {
      return got_.size() == (c.delivered ? 2u : 1u) && (c.log.empty() || logs.Contains(c.log));
    })) << c.name;
    // Streams are handled independently, so a wrongly accepted envelope could arrive after the
    // good one. This time lets it show up before the count is checked again.
    RunFor(io_, 20ms);
    EXPECT_EQ(got_.size(), c.delivered ? 2u : 1u) << c.name;
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.Contains(c.log)) << c.name;
    }
  }
}

// With verification off, even a signature of the wrong size is delivered, and neither the success
// line nor a failure line is logged.
TEST_F(StreamProtocolTest, VerificationCanBeTurnedOff) {
  pb_->SetVerify(false);
  LogCapture logs;
  auto env = Text("m", alice_.DID);
  env->set_signature("not a signature");
  SendRaw(EncodeEnvelopeFrame(*env).value());
  ASSERT_TRUE(RunUntil(io_, [&] { return got_.size() == 1; }));
  EXPECT_FALSE(logs.Contains("Signature"));
}

TEST_F(StreamProtocolTest, BadFramesAreLoggedOrDroppedQuietly) {
  Bytes big_length{1, 0, 0x40, 0};
  Bytes cut_body = EncodeFrame(ToBytes("abcdef"));
  // The full frame has 4 + 6 bytes. Cut to 7, it still announces 6 body bytes but carries only 3.
  cut_body.resize(7);
  struct Case {
    const char* name;
    Bytes bytes;
    std::string log;  // empty: no line at all
  } cases[] = {
      {"no bytes", {}, ""},
      {"length only", Bytes{6, 0, 0, 0}, ""},
      {"two bytes", Bytes{6, 0}, "read from " + AShort() + " error: unexpected EOF"},
      {"cut body", cut_body, "read from " + AShort() + " error: unexpected EOF"},
      {"over 4 MiB", big_length,
       "read from " + AShort() + " error: message too large: 4194305 bytes"},
      {"not an envelope", EncodeFrame(Bytes{0xff, 0xff, 0xff}),
       "unmarshal from " + AShort() + " error: "},
  };
  for (const auto& c : cases) {
    // A new capture for each row, so an error logged by an earlier row cannot satisfy or spoil
    // this one.
    LogCapture logs;
    got_.clear();
    SendRaw(c.bytes);
    SendRaw(EncodeEnvelopeFrame(Envelope()).value());
    ASSERT_TRUE(RunUntil(io_, [&] { return got_.size() == 1; })) << c.name;
    RunFor(io_, 20ms);
    EXPECT_EQ(got_.size(), 1u) << c.name;
    // The quiet rows are proved by the absence of any line with "error" in it, not just of one
    // particular text.
    bool any = false;
    for (const auto& line : logs.Lines()) {
      if (line.find("error") != std::string::npos) any = true;
    }
    if (c.log.empty()) {
      EXPECT_FALSE(any) << c.name;
    } else {
      EXPECT_TRUE(logs.Contains(c.log)) << c.name;
    }
  }
}

// No sender is set on purpose of size: SendMessage leaves such an envelope unsigned, while an
// added signature would push it over the limit.
TEST_F(StreamProtocolTest, ExactlyFourMiBIsAccepted) {
  Envelope env;
  env.mutable_agent_msg()->set_text(std::string(kMaxFrameSize - 16, 'q'));
  // The tags and length prefixes around the text take space of their own, so the text is resized
  // by the remaining difference. A new text length can change the width of a prefix, which is why
  // this may take more than one pass.
  for (int i = 0; i < 3 && env.ByteSizeLong() != kMaxFrameSize; i++) {
    env.mutable_agent_msg()->mutable_text()->resize(
        env.agent_msg().text().size() + kMaxFrameSize - env.ByteSizeLong(), 'q');
  }
  ASSERT_EQ(env.ByteSizeLong(), kMaxFrameSize);
  auto ptr = std::make_shared<Envelope>(env);
  ASSERT_TRUE(Send(ptr));
  ASSERT_TRUE(RunUntil(
      io_, [&] { return got_.size() == 1; }, 20s));
  EXPECT_EQ(got_[0].agent_msg().text().size(), env.agent_msg().text().size());
}

// Of the 21 streams, 20 send nothing and one sends a length of 9 with a single body byte. All must
// be ended after 100 ms, but only the started frame may be logged.
TEST_F(StreamProtocolTest, SilentStreamsEndAtTheReadLimit) {
  pb_->SetFrameReadLimit(100ms);
  LogCapture logs;
  for (int i = 0; i < 20; i++) SendRaw({}, /*close=*/false);
  SendRaw(Bytes{9, 0, 0, 0, 1}, /*close=*/false);  // a frame started, then nothing
  // b gives up on them: each stream ends, and only the started frame is logged.
  ASSERT_TRUE(RunUntil(
      io_, [&] { return logs.Count("error") >= 1; }, 5s));
  // The wait above stops at the first error line. Another 200 ms is twice the read limit, enough
  // for any further line to appear before the exact count.
  RunFor(io_, 200ms);
  EXPECT_EQ(logs.Count("read from " + AShort() + " error: context deadline exceeded"), 1u);
  EXPECT_EQ(logs.Count("error"), 1u);
  for (auto& s : open_) {
    std::vector<uint8_t> buf(16);
    auto r = qov::test::Run(io_, s->ReadSome(buf));
    EXPECT_FALSE(r);  // b closed or reset its side
  }
  // b still serves new streams.
  ASSERT_TRUE(Send(Text("after", alice_.DID)));
  EXPECT_TRUE(RunUntil(io_, [&] { return got_.size() == 1; }));
}

// SendMessage does not hand its stream back for reuse: two sends make two creates, no hits and two
// closes.
TEST_F(StreamProtocolTest, EachSendUsesANewStreamThatIsThenClosed) {
  ASSERT_TRUE(Send(Text("m1", alice_.DID)));
  ASSERT_TRUE(Send(Text("m2", alice_.DID)));
  ASSERT_TRUE(RunUntil(io_, [&] { return got_.size() == 2; }));
  auto st = pa_->Pool().Stats();
  EXPECT_EQ(st.creates, 2u);
  EXPECT_EQ(st.hits, 0u);
  EXPECT_EQ(st.kept, 0u);  // nothing lingers in use
  EXPECT_EQ(st.closes, 2u);
}

TEST_F(StreamProtocolTest, UnsignedWhenNoSenderOrNoIdentity) {
  auto anonymous = Text("m", "");
  ASSERT_TRUE(Send(anonymous));
  EXPECT_TRUE(anonymous->signature().empty());

  // Built directly with no identity, so it has nothing to sign with, even though the envelope
  // below names a sender. It has its own pool but shares a_ as its host.
  auto bare = std::make_shared<StreamProtocol>(
      a_, NewStreamPool(io_.get_executor(), 10, std::chrono::seconds(1)), std::nullopt,
      asio::any_io_executor());
  auto named = Text("m", alice_.DID);
  ASSERT_TRUE(qov::test::Run(io_, bare->SendMessage(Context::Background(), b_->ID(), named)));
  EXPECT_TRUE(named->signature().empty());
  bare->Close();
  // b drops the second: it names a sender but carries no signature.
  ASSERT_TRUE(RunUntil(io_, [&] { return got_.size() == 1; }));
  // Leaves time for the unsigned envelope that names a sender to arrive, so that its absence from
  // got_ means it was dropped.
  RunFor(io_, 50ms);
  EXPECT_EQ(got_.size(), 1u);
}

TEST_F(StreamProtocolTest, TextAndJSONSenders) {
  ASSERT_TRUE(qov::test::Run(
      io_, pa_->SendTextMessage(Context::Background(), b_->ID(), alice_.DID, "hello")));
  ASSERT_TRUE(qov::test::Run(
      io_, pa_->SendJSON(Context::Background(), b_->ID(), alice_.DID, nlohmann::json{{"k", 1}})));
  ASSERT_TRUE(RunUntil(io_, [&] { return got_.size() == 2; }));
  std::vector<std::string> texts;
  for (const auto& e : got_) {
    // The senders make up the id themselves; 36 characters is the length of a UUID in text form.
    EXPECT_EQ(e.message_id().size(), 36u);
    EXPECT_EQ(e.sender_did(), alice_.DID);
    EXPECT_EQ(e.timestamp(), 0);
    EXPECT_TRUE(e.receiver_did().empty());
    EXPECT_EQ(e.signature().size(), 64u);
    texts.push_back(e.agent_msg().text());
  }
  // The two sends use separate streams and may arrive in either order, so the texts are sorted
  // before they are compared.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"hello", "{\"k\":1}"}));
  EXPECT_NE(got_[0].message_id(), got_[1].message_id());
  // Text that is not UTF-8 cannot be JSON.
  auto bad = qov::test::Run(io_, pa_->SendJSON(Context::Background(), b_->ID(), alice_.DID,
                                               nlohmann::json(std::string("\xff\xfe"))));
  // The bytes 0xff and 0xfe never occur in UTF-8, so the JSON text cannot be produced. The failure
  // must come back as an error and not as an exception.
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("marshal json: ")) << bad.error().message();
}

TEST_F(StreamProtocolTest, BatchDeliversEveryFrame) {
  auto batch = pa_->BatchSendFunc();
  std::vector<EnvelopePtr> envs;
  for (int i = 0; i < 5; i++) envs.push_back(Text("b" + std::to_string(i), alice_.DID));
  ASSERT_TRUE(qov::test::Run(io_, batch(Context::Background(), b_->ID(), envs)));
  ASSERT_TRUE(RunUntil(io_, [&] { return got_.size() == 5; }));
  for (auto& e : envs) EXPECT_EQ(e->signature().size(), 64u);
  std::vector<std::string> ids;
  for (auto& e : got_) ids.push_back(e.message_id());
  // Only the set of delivered ids is checked; the order of arrival is not part of what this test
  // expects.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"b0", "b1", "b2", "b3", "b4"}));
  EXPECT_EQ(pa_->Pool().Stats().kept, 0u);

  // An empty batch opens nothing.
  auto gets = pa_->Pool().Stats().gets;
  ASSERT_TRUE(qov::test::Run(io_, batch(Context::Background(), b_->ID(), {})));
  EXPECT_EQ(pa_->Pool().Stats().gets, gets);
}

// Each layer puts its own prefix before the pool's "create stream: ": a single send adds "get
// stream from pool: " and a batch adds "get stream: ".
TEST_F(StreamProtocolTest, SendFailuresAreWrapped) {
  auto c = NewLoopbackHost(io_);
  auto gone = c->ID();
  (void)c->Close();
  auto r = qov::test::Run(io_, pa_->SendMessage(Context::WithTimeout(Context::Background(), 2s),
                                                gone, Text("m", alice_.DID)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("get stream from pool: create stream: "))
      << r.error().message();
  auto batch = pa_->BatchSendFunc();
  auto b = qov::test::Run(
      io_, batch(Context::WithTimeout(Context::Background(), 2s), gone, {Text("m", alice_.DID)}));
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().message().starts_with("get stream: create stream: "))
      << b.error().message();

  // A closed pool refuses before it tries to open anything, so the "create stream: " part is
  // missing from this message.
  pa_->Pool().Close();
  auto closed = Send(Text("m", alice_.DID));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "get stream from pool: pool is closed");
}

}  // namespace
}  // namespace qov::p2p
