// Two nodes wired as the daemon wires them (host, stream protocol with its pool, tracker and the
// daemon's inbound message handler) exchange envelopes on loopback, both ways, and each
// sender's tracker settles what it registered.
#include <boost/asio/thread_pool.hpp>

#include "cmd/qovd/dispatch.h"
#include "pkg/p2p/ack.h"
#include "pkg/p2p/sign.h"
#include "pkg/util/gofmt.h"
#include "pkg/util/log.h"
#include "tests/p2p/helpers.h"

namespace qov::p2p {
namespace {

using namespace test;

// Follows an envelope through whole nodes that share one io_context, one worker pool and one root
// context. SendTracked registers the envelope with the sender's tracker and sends it; the
// receiver's handler logs it and answers with an acknowledgement, which the sender's handler gives
// to its tracker, whose callback fills outcomes. A finished send says nothing about the
// acknowledgement, so tests go on running io_ until the outcome or log line they expect appears.
// Where they expect nothing, they run it a little longer to give a stray message time to show.
struct Node {
  std::shared_ptr<Host> host;
  identity::QOVIdentity id;
  std::shared_ptr<StreamProtocol> stream;
  std::shared_ptr<AckTracker> acks;
  std::vector<std::pair<std::string, AckStatus>> outcomes;
};

class DirectMessagesTest : public ::testing::Test {
 protected:
  // The handler is set last because it needs both the tracker and the stream. The node is on the
  // heap so that its address stays fixed: SendTracked's callbacks keep a reference to it.
  std::unique_ptr<Node> NewNode() {
    auto n = std::make_unique<Node>();
    n->host = NewLoopbackHost(io_);
    n->id = identity::NewIdentity().value();
    n->stream = NewStreamProtocolWithIdentity(n->host, n->id, workers_.get_executor());
    n->acks = NewAckTracker(n->stream, n->host, io_.get_executor());
    n->stream->SetHandler(cmd::NewInboundMessageHandler(n->acks, n->stream, root_));
    return n;
  }
  // Cancels the handlers' context first, then closes each node from the tracker down to the host.
  // io_ runs once more so that the closing can finish before the worker pool is joined.
  void TearDown() override {
    root_.Cancel();
    for (auto* n : {a_.get(), b_.get(), c_.get()}) {
      // c_ is null except in the one test that creates it.
      if (!n) continue;
      n->acks->Close();
      n->stream->Close();
      (void)n->host->Close();
    }
    RunFor(io_, 50ms);
    workers_.join();
  }
  void SetUp() override {
    a_ = NewNode();
    b_ = NewNode();
    Connect(io_, *a_->host, *b_->host);
  }

  // Registers and sends a text envelope from `from` to `to`.
  Result<void> SendTracked(Node& from, Node& to, const std::string& id, std::string did = "") {
    auto env = std::make_shared<Envelope>();
    env->set_message_id(id);
    env->set_sender_did(did.empty() ? from.id.DID : did);
    env->mutable_agent_msg()->set_text("hello " + id);
    // Registering has to come before sending: the acknowledgement can arrive while Run is still
    // driving io_, and without an entry it would count as unknown.
    from.acks->Register(*env, to.host->ID(), [&from](const std::string& id, const AckStatus& s) {
      from.outcomes.emplace_back(id, s);
    });
    return qov::test::Run(io_, from.stream->SendMessage(Context::Background(), to.host->ID(), env));
  }

  asio::io_context io_;
  asio::thread_pool workers_{2};
  Context root_ = Context::WithCancel(Context::Background());
  std::unique_ptr<Node> a_, b_, c_;
};

TEST_F(DirectMessagesTest, EnvelopesBothWaysAreAcknowledged) {
  LogCapture logs;
  const int kEach = 20;
  for (int i = 0; i < kEach; i++) {
    ASSERT_TRUE(SendTracked(*a_, *b_, "a-to-b-" + std::to_string(i)));
    ASSERT_TRUE(SendTracked(*b_, *a_, "b-to-a-" + std::to_string(i)));
  }
  ASSERT_TRUE(
      RunUntil(io_, [&] { return a_->outcomes.size() == kEach && b_->outcomes.size() == kEach; }));
  for (auto* n : {a_.get(), b_.get()}) {
    EXPECT_EQ(n->acks->GetPending(), 0u);
    for (auto& [id, status] : n->outcomes) EXPECT_EQ(status, kAckReceived) << id;
  }
  EXPECT_EQ(logs.Count("📩 Received message from: " + std::string(CutBytes(a_->id.DID, 30))),
            size_t(kEach));
  EXPECT_EQ(logs.Count("✅ ACK received: a-to-b-"), size_t(kEach));
  // Acknowledgements are not acknowledged, nor logged as messages.
  EXPECT_EQ(logs.Count("📩 Received message from: "), size_t(2 * kEach));
  EXPECT_EQ(logs.Count("ACK for unknown message"), 0u);
  EXPECT_EQ(a_->stream->Pool().Stats().kept, 0u);
}

TEST_F(DirectMessagesTest, UntrackedAcknowledgementsAreUnknownAndUnacknowledged) {
  LogCapture logs;
  auto env = std::make_shared<Envelope>();
  env->set_message_id("plain-message-id-123");
  env->set_sender_did(a_->id.DID);
  // A system message without the "ack" key is an ordinary message, so b acknowledges it. a never
  // registered the ID, so its tracker reports it as unknown, cut to the 16 bytes
  // "plain-message-id".
  env->mutable_sys_msg()->mutable_data()->insert({"note", "not an ack"});
  ASSERT_TRUE(
      qov::test::Run(io_, a_->stream->SendMessage(Context::Background(), b_->host->ID(), env)));
  ASSERT_TRUE(RunUntil(
      io_, [&] { return logs.Contains("⚠️ ACK for unknown message: plain-message-id..."); }));
  RunFor(io_, 50ms);
  EXPECT_EQ(logs.Count("📩 Received message from: "), 1u);  // only b logged a message
}

TEST_F(DirectMessagesTest, EnvelopeWithoutIDIsLoggedNotAcknowledged) {
  LogCapture logs;
  auto env = std::make_shared<Envelope>();
  env->set_sender_did(a_->id.DID);
  ASSERT_TRUE(
      qov::test::Run(io_, a_->stream->SendMessage(Context::Background(), b_->host->ID(), env)));
  ASSERT_TRUE(RunUntil(io_, [&] { return logs.Contains("📩 Received message from: "); }));
  RunFor(io_, 100ms);
  // "ACK" occurs in the received, unknown and timeout lines alike, so this one count rules out all
  // three.
  EXPECT_EQ(logs.Count("ACK"), 0u);
  EXPECT_EQ(b_->stream->Pool().Stats().gets, 0u);  // b opened no stream
}

TEST_F(DirectMessagesTest, TheAcknowledgementGoesToTheConnectionNotTheClaimedSender) {
  c_ = NewNode();
  // b needs a connection to c, or the missing acknowledgement at c would prove nothing.
  Connect(io_, *c_->host, *b_->host);
  // a signs with c's key for c's DID: the envelope is valid, yet it came over a's connection.
  a_->stream->SetIdentity(c_->id);
  LogCapture logs;
  ASSERT_TRUE(SendTracked(*a_, *b_, "claimed", c_->id.DID));
  ASSERT_TRUE(RunUntil(io_, [&] { return a_->outcomes.size() == 1; }));
  EXPECT_EQ(a_->outcomes[0].second, kAckReceived);
  // Both counts are unsigned, so a sum of 0 means that c took no stream from its pool and has
  // nothing pending.
  EXPECT_EQ(c_->stream->Pool().Stats().gets + c_->acks->GetPending(), 0u);
  EXPECT_EQ(logs.Count("ACK for unknown message"), 0u);
  EXPECT_TRUE(logs.Contains("📩 Received message from: " + std::string(CutBytes(c_->id.DID, 30))));
}

TEST_F(DirectMessagesTest, ForgedEnvelopesGetNoAcknowledgement) {
  auto forger = identity::NewIdentity().value();
  a_->stream->SetIdentity(forger);
  // The send itself succeeds, because the check of DID against key happens at the receiver.
  ASSERT_TRUE(SendTracked(*a_, *b_, "forged"));  // names a's DID, signed with another key
  a_->stream->SetIdentity(a_->id);
  ASSERT_TRUE(SendTracked(*a_, *b_, "genuine"));
  ASSERT_TRUE(RunUntil(io_, [&] { return a_->outcomes.size() == 1; }));
  RunFor(io_, 100ms);
  ASSERT_EQ(a_->outcomes.size(), 1u);
  EXPECT_EQ(a_->outcomes[0].first, "genuine");
  // The test takes far less than the 5 s limit, so the forged entry cannot have timed out yet.
  EXPECT_EQ(a_->acks->GetPending(), 1u);  // "forged" waits for the sweep
}

TEST_F(DirectMessagesTest, ShortSenderDIDsAreLoggedWhole) {
  LogCapture logs;
  // The short DID cannot match a's key, so b would drop the envelope if it verified. At 12 bytes
  // the DID is below the 30-byte cut and appears in full.
  b_->stream->SetVerify(false);
  auto env = std::make_shared<Envelope>();
  env->set_message_id("x");
  env->set_sender_did("did:key:z6Mk");
  ASSERT_TRUE(
      qov::test::Run(io_, a_->stream->SendMessage(Context::Background(), b_->host->ID(), env)));
  ASSERT_TRUE(
      RunUntil(io_, [&] { return logs.Contains("📩 Received message from: did:key:z6Mk"); }));
}

}  // namespace
}  // namespace qov::p2p
