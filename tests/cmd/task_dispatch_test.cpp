// Tasks through the inbound dispatcher and the built-in agent: nodes wired as the daemon wires
// them (host on loopback, stream protocol, acknowledgement tracker, inbound handler, task
// service whose update callback is the built-in agent), in one process. A's task reaches B and
// comes back completed with B's reply; a task in an envelope of another node's DID is refused;
// a node that floods tasks does not keep B from serving A; the built-in reply for each kind of
// first part.
#include <gtest/gtest.h>

#include "cmd/qovd/agent.h"
#include "cmd/qovd/dispatch.h"
#include "cmd/qovd/offline_mail.h"
#include "pkg/p2p/ack.h"
#include "pkg/p2p/sign.h"
#include "pkg/p2p/stream.h"
#include "pkg/util/log.h"
#include "tests/a2a/task_fakes.h"
#include "tests/p2p/helpers.h"

namespace qov::cmd {
namespace {

using namespace std::chrono_literals;
using a2a::test::FakeDHT;
using a2a::test::FakeStream;

// Wires whole nodes onto one io_context that the test itself drives, so messages move only while a
// helper runs it. In the TaskDispatch tests a task goes from the sender's service over the stream
// to the receiver's inbound handler, on to its service and the agent callback, and the completed
// copy returns the same way. The BuiltInAgent tests replace the connection with a fake stream:
// tasks are fed straight to the service, and the answers are read from the stored task and the
// list of sent envelopes.
struct Node {
  identity::QOVIdentity id = identity::NewIdentity().value();
  std::shared_ptr<p2p::Host> host;
  std::shared_ptr<p2p::StreamProtocol> stream;
  std::shared_ptr<p2p::AckTracker> acks;
  std::shared_ptr<a2a::A2ATaskService> tasks;
  Context root = Context::WithCancel(Context::Background());

  // signing = false: a stream protocol without a key, which sends envelopes as they are.
  Node(boost::asio::io_context& io, bool signing = true) {
    // The host runs on the identity's key, so its peer ID matches the DID that its envelopes name.
    // The dispatcher compares the two and would refuse this node's tasks if they differed.
    host = std::make_shared<p2p::Host>(libp2p::test::NewLoopbackHost(io, id.Libp2pPrivKey()),
                                       Context::Background());
    if (signing) {
      stream = p2p::NewStreamProtocolWithIdentity(host, id);
    } else {
      stream = std::make_shared<p2p::StreamProtocol>(
          host, p2p::NewStreamPool(io.get_executor(), 100, 300s), std::nullopt,
          boost::asio::any_io_executor());
    }
    acks = p2p::NewAckTracker(stream, host, io.get_executor());
    tasks = a2a::NewA2ATaskServiceWithStream(a2a::AdaptIdentity(id), std::make_shared<FakeDHT>(),
                                             a2a::AdaptStream(stream), io.get_executor());
    // The agent answers through the same service that calls it, so the service must exist before
    // the callback can be made.
    tasks->OnTaskUpdate(NewBuiltInAgent(tasks));
    // Installed last, so the tracker and the task service it hands messages to are in place before
    // the first message arrives.
    stream->SetHandler(NewInboundMessageHandler(acks, stream, root, nullptr, tasks));
  }
  // Cancels the context first, so that work watching it can stop, then closes the parts in the
  // reverse of the order they were built: the tracker uses the stream and the host, and the stream
  // uses the host.
  ~Node() {
    root.Cancel();
    acks->Close();
    stream->Close();
    (void)host->Close();
  }
  // Gives nullopt while the service has no such task, so a polling check can treat "not there yet"
  // like "not finished yet".
  std::optional<v1::A2ATask> Task(const std::string& task_id) {
    auto t = tasks->GetTask(Context::Background(), task_id);
    if (!t) return std::nullopt;
    return t.value();
  }
};

class TaskDispatch : public ::testing::Test {
 protected:
  boost::asio::io_context io_;
  // The nodes are locals of the test body and are gone by now; this run lets handlers left over
  // from their closing finish while io_ still exists.
  void TearDown() override { p2p::test::RunFor(io_, 100ms); }
  // Runs io_ until this node's copy is completed, and returns false if the limit passes first.
  bool Completed(Node& n, const std::string& id, std::chrono::milliseconds limit = 10s) {
    return p2p::test::RunUntil(
        io_,
        [&] {
          auto t = n.Task(id);
          return t && t->state() == v1::A2A_TASK_STATE_COMPLETED;
        },
        limit);
  }
};

TEST_F(TaskDispatch, TaskRoundTripThroughTheBuiltInAgent) {
  Node a(io_), b(io_);
  p2p::test::Connect(io_, *a.host, *b.host);
  // Both nodes log into this one capture. It starts after the connection is made, so its lines
  // come from the task exchange.
  LogCapture logs;
  // The call returns with the task ID already set, but the task can reach B only once Completed
  // runs io_.
  auto t =
      a.tasks->SendMessage(Context::Background(), a.tasks->CreateMessage("user", "hi"), b.id.DID);
  ASSERT_TRUE(t);
  const std::string id = t.value().task_id();
  ASSERT_TRUE(Completed(a, id)) << "A's copy never completed";

  auto mine = a.Task(id).value();
  ASSERT_EQ(mine.history_size(), 2);
  EXPECT_EQ(mine.history(1).role(), "agent");
  EXPECT_EQ(mine.history(1).parts(0).text_part().text(),
            "收到你的消息：「hi」。我是 Quillo，已处理完成！");
  EXPECT_EQ(mine.history(1).parts(0).text_part().mime_type(), "text/plain");
  EXPECT_EQ(mine.context_id(), a.id.DID);
  auto theirs = b.Task(id).value();
  // Comparing the serialized bytes covers all fields at once, timestamps included.
  EXPECT_EQ(theirs.SerializeAsString(), mine.SerializeAsString());
  // B lists the task under its creator's DID, not under its own.
  EXPECT_EQ(b.tasks->ListTasks(Context::Background(), a.id.DID, 0).size(), 1u);

  // B: the agent answers before the dispatcher's line; A: the update is taken, not answered.
  auto lines = logs.Lines();
  // Returns the index of the first line with the text, or -1, so one result serves both for "was
  // logged" and for "was logged before".
  auto at = [&](const std::string& needle) {
    for (size_t i = 0; i < lines.size(); i++) {
      if (lines[i].find(needle) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  };
  // The expected text must cut IDs as each log line does: 20 characters here, 16 in the "Task
  // update sent" line, and the whole task ID in the "Task received ... from" line.
  int processing = at("🤖 A2A Task processing: " + id.substr(0, 20) + " (from " +
                      a.id.DID.substr(0, 20) + ")");
  int received =
      at("🤖 A2A Task received: " + id.substr(0, 20) + " (state: A2A_TASK_STATE_PENDING)");
  // Checked before the order, because a missing line gives -1 and any index found for the other
  // line would then pass as later.
  ASSERT_GE(processing, 0);
  EXPECT_GT(received, processing);
  EXPECT_GE(at("📥 A2A Task received: " + id + " from " + a.id.DID.substr(0, 20)), 0);
  EXPECT_GE(at("📤 Task update sent: " + id.substr(0, 16) + " → " + a.id.DID.substr(0, 16) +
               " (state: A2A_TASK_STATE_COMPLETED)"),
            0);
  EXPECT_GE(at("🔄 A2A Task updated: " + id + " from " + b.id.DID.substr(0, 20) +
               " (state: A2A_TASK_STATE_COMPLETED)"),
            0);
  EXPECT_GE(
      at("🤖 A2A Task received: " + id.substr(0, 20) + " (state: A2A_TASK_STATE_COMPLETED)"), 0);
  // A runs the same agent and logs to the same capture, so a single line shows that A did not
  // answer the completed copy it got back.
  EXPECT_EQ(logs.Count("🤖 A2A Task processing"), 1u);
}

// The signature covers an envelope's ID, sender and time, not the task in it: a node holding
// one of A's signed envelopes must not get a task into B under A's name.
TEST_F(TaskDispatch, TasksOnlyFromTheConnectionsOwnNode) {
  Node a(io_), b(io_);
  // Without a key of its own in the stream, M passes A's signature on instead of putting its own
  // in its place.
  Node m(io_, /*signing=*/false);
  p2p::test::Connect(io_, *m.host, *b.host);
  auto env = std::make_shared<p2p::Envelope>();
  env->set_message_id("task-forged");
  env->set_sender_did(a.id.DID);
  env->set_timestamp(a2a::NowMillis());
  auto* task = env->mutable_agent_msg()->mutable_a2a_task();
  task->set_task_id("task-forged");
  task->set_state(v1::A2A_TASK_STATE_PENDING);
  task->set_context_id(a.id.DID);
  task->add_history()->set_role("user");
  ASSERT_TRUE(p2p::SignEnvelopeSimple(*env, a.id));  // a valid signature of A's
  LogCapture logs;
  auto to_b = qov::test::Run(io_, m.stream->SendMessage(Context::Background(), b.host->ID(), env));
  ASSERT_TRUE(to_b) << to_b.error().message();
  std::string refused = "⚠️ A2A Task task-forged refused: sender " + a.id.DID.substr(0, 20) +
                        " is not the connection's peer " + libp2p::ShortPeerID(m.id.PeerID);
  // A successful send does not show what B made of the envelope, so the refusal has to be waited
  // for.
  ASSERT_TRUE(p2p::test::RunUntil(io_, [&] { return logs.Contains(refused); }));
  // Shows that the signature itself passed, so the refusal comes from comparing the sender with
  // the connection's peer.
  EXPECT_TRUE(logs.Contains("✅ Signature verified from"));
  EXPECT_FALSE(b.Task("task-forged"));
  EXPECT_EQ(logs.Count("A2A Task received"), 0u);
}

TEST_F(TaskDispatch, AFloodingNodeDoesNotKeepOthersWaiting) {
  Node a(io_), b(io_), m(io_);
  p2p::test::Connect(io_, *a.host, *b.host);
  p2p::test::Connect(io_, *m.host, *b.host);
  // Must be at least max_per_peer, or B could never hold the full share that the size check at the
  // end expects.
  const int kFlood = 400;
  std::vector<std::string> flood_ids;
  // The whole flood is created before io_ runs again, so it is already waiting when A creates its
  // task.
  for (int i = 0; i < kFlood; i++) {
    auto t = m.tasks->SendMessage(Context::Background(), m.tasks->CreateMessage("user", "spam"),
                                  b.id.DID);
    ASSERT_TRUE(t);
    flood_ids.push_back(t.value().task_id());
  }
  auto mine =
      a.tasks->SendMessage(Context::Background(), a.tasks->CreateMessage("user", "hi"), b.id.DID);
  ASSERT_TRUE(mine);
  // A's task need not come first; it only has to finish within 30 s while B also works through the
  // flood.
  ASSERT_TRUE(Completed(a, mine.value().task_id(), 30s));
  // Every flooded task is answered too, and B keeps at most its share of them.
  ASSERT_TRUE(p2p::test::RunUntil(
      io_,
      [&] {
        // Looks at M's copies, since B may already have dropped some of its own to stay within the
        // limit. Each poll starts again from the first ID and stops at the first task that is not
        // completed.
        for (const auto& id : flood_ids) {
          auto t = m.Task(id);
          if (!t || t->state() != v1::A2A_TASK_STATE_COMPLETED) return false;
        }
        return true;
      },
      60s));
  EXPECT_EQ(b.tasks->ListTasks(Context::Background(), m.id.DID, 0).size(),
            a2a::TaskLimits{}.max_per_peer);
  // The limit is counted per peer, so M's tasks must not push out A's.
  EXPECT_TRUE(b.Task(mine.value().task_id()));
}

// ---- the built-in reply ----------------------------------------------------------------------

class BuiltInAgent : public a2a::test::TaskServiceTest {
 protected:
  // Make must come first, since it builds the svc_ that the callback is set on.
  void SetUp() override {
    Make();
    svc_->OnTaskUpdate(NewBuiltInAgent(svc_));
  }
};

TEST_F(BuiltInAgent, RepliesToEveryFreshTaskByItsFirstPart) {
  // Starts from a pending task with no messages and adds a single user message whose parts fill
  // decides, so the rows differ only in their ID and their first message.
  auto with_first = [&](const std::string& id, std::function<void(v1::A2AMessage&)> fill) {
    auto t = NewTask(id, peer_.DID, v1::A2A_TASK_STATE_PENDING, 0);
    auto* m = t.add_history();
    m->set_role("user");
    fill(*m);
    return t;
  };
  struct Case {
    const char* name;
    v1::A2ATask task;
    std::string reply;
  } cases[] = {
      {"text",
       with_first("task-text",
                  [](v1::A2AMessage& m) { m.add_parts()->mutable_text_part()->set_text("hi"); }),
       "收到你的消息：「hi」。我是 Quillo，已处理完成！"},
      {"file first",
       with_first("task-file",
                  [](v1::A2AMessage& m) {
                    // The text sits in the second part. Only the first part is read, so the
                    // expected quote stays empty and "second" must not appear in it.
                    m.add_parts()->mutable_file_part()->set_name("a.txt");
                    m.add_parts()->mutable_text_part()->set_text("second");
                  }),
       "收到你的消息：「」。我是 Quillo，已处理完成！"},
      {"data first",
       with_first("task-data",
                  [](v1::A2AMessage& m) { m.add_parts()->mutable_data_part()->set_data("x"); }),
       "收到你的消息：「」。我是 Quillo，已处理完成！"},
      {"empty part", with_first("task-emptypart", [](v1::A2AMessage& m) { m.add_parts(); }),
       "收到你的消息：「」。我是 Quillo，已处理完成！"},
      {"no parts", with_first("task-noparts", [](v1::A2AMessage&) {}),
       "收到你的消息：「」。我是 Quillo，已处理完成！"},
      {"empty text",
       with_first("task-emptytext", [](v1::A2AMessage& m) { m.add_parts()->mutable_text_part(); }),
       "收到你的消息：「」。我是 Quillo，已处理完成！"},
  };
  for (auto& c : cases) {
    std::string id = c.task.task_id();
    // Tries the reply text on its own first; the rest of the loop then expects the same text after
    // a full pass through the service.
    EXPECT_EQ(BuiltInReply(c.task), c.reply) << c.name;
    // Cleared for each row, so the size check below counts only the envelope sent for this task.
    stream_->sent.clear();
    LogCapture logs;
    ASSERT_TRUE(Receive(c.task, peer_.DID)) << c.name;
    auto t = Get(id);
    EXPECT_EQ(t.state(), v1::A2A_TASK_STATE_COMPLETED) << c.name;
    ASSERT_EQ(t.history_size(), 2) << c.name;
    EXPECT_EQ(t.history(1).role(), "agent");
    ASSERT_EQ(t.history(1).parts_size(), 1);
    EXPECT_EQ(t.history(1).parts(0).text_part().text(), c.reply) << c.name;
    EXPECT_EQ(t.history(1).parts(0).text_part().mime_type(), "text/plain");
    EXPECT_TRUE(t.history(1).metadata().empty());
    // Tells milliseconds from seconds: a present time in seconds is about a thousand times smaller
    // and would fail.
    EXPECT_GT(t.history(1).timestamp(), 1'600'000'000'000);
    EXPECT_TRUE(logs.Contains("🤖 A2A Task processing: " + id.substr(0, 20) + " (from " +
                              peer_.DID.substr(0, 20) + ")"));
    // The completion went back to the creator, with the reply.
    ASSERT_EQ(stream_->sent.size(), 1u) << c.name;
    // The envelope sent back must carry the user's message and the reply, not just the new state.
    EXPECT_EQ(stream_->sent[0].env.agent_msg().a2a_task().history_size(), 2);
  }
}

TEST_F(BuiltInAgent, LeavesEverythingElseUnanswered) {
  // Each row misses one condition for an answer. NewTask adds one message by default, so the
  // "working" and "completed" rows fail on their state alone, while the other two are pending with
  // a wrong number of messages.
  struct Case {
    const char* name;
    v1::A2ATask task;
  } cases[] = {
      {"two messages", NewTask("task-two", peer_.DID, v1::A2A_TASK_STATE_PENDING, 2)},
      {"working", NewTask("task-working", peer_.DID, v1::A2A_TASK_STATE_WORKING)},
      {"completed", NewTask("task-done", peer_.DID, v1::A2A_TASK_STATE_COMPLETED)},
      {"no history", NewTask("task-none", peer_.DID, v1::A2A_TASK_STATE_PENDING, 0)},
  };
  LogCapture logs;
  for (auto& c : cases) {
    auto before = c.task.SerializeAsString();
    // The task is still accepted and stored; the unchanged bytes below show that the agent left it
    // alone.
    ASSERT_TRUE(Receive(c.task, peer_.DID)) << c.name;
    EXPECT_EQ(Get(c.task.task_id()).SerializeAsString(), before) << c.name;
  }
  // The capture and the sent list span the whole loop, so these two checks cover all the rows.
  EXPECT_EQ(logs.Count("🤖 A2A Task processing"), 0u);
  EXPECT_TRUE(stream_->sent.empty());
}

TEST_F(BuiltInAgent, AReplyPastTheTaskBoundStillCompletes) {
  // The reply cannot be added (it would take the task past its size bound); the task is
  // completed all the same.
  Make(a2a::TaskLimits{.max_task_bytes = 2000});
  // Make has put a new service in svc_, so the callback given in SetUp must be set again.
  svc_->OnTaskUpdate(NewBuiltInAgent(svc_));
  auto t = NewTask("task-big", peer_.DID);
  // The 1500 characters fit within the bound of 2000 bytes, but the reply quotes them, and two
  // copies make 3000, so the message cannot be added.
  t.mutable_history(0)->mutable_parts(0)->mutable_text_part()->set_text(std::string(1500, 'a'));
  ASSERT_TRUE(Receive(t, peer_.DID));
  EXPECT_EQ(Get("task-big").state(), v1::A2A_TASK_STATE_COMPLETED);
  // Only the user's message is left, which shows that the reply was dropped whole rather than cut
  // short.
  EXPECT_EQ(Get("task-big").history_size(), 1);
}

TEST_F(BuiltInAgent, OfflineMailHandsItsTasksToTheService) {
  // A human message, a task and an agent message without a task: only the middle one may reach the
  // service.
  std::vector<mailbox::Envelope> batch(3);
  batch[0].set_message_id("m1");
  batch[0].set_sender_did(peer_.DID);
  batch[0].mutable_human_msg()->mutable_text()->set_text("hello");
  batch[1].set_message_id("task-off");
  batch[1].set_sender_did(peer_.DID);
  batch[1].set_timestamp(1'700'000'000'000);
  *batch[1].mutable_agent_msg()->mutable_a2a_task() = NewTask("task-off", peer_.DID);
  batch[2].set_message_id("m3");
  batch[2].mutable_agent_msg()->set_text("not a task");
  auto handler = NewOfflineMailHandler(svc_);
  LogCapture logs;
  Run(handler(batch));
  // Counts the envelopes of the batch, not the tasks among them.
  EXPECT_EQ(logs.Count("📬 Received 3 offline messages"), 1u);
  EXPECT_EQ(logs.Count("📥 A2A Task received (offline): task-off (state: A2A_TASK_STATE_PENDING)"),
            1u);
  // With the check above, this shows that the other two envelopes left no such line.
  EXPECT_EQ(logs.Count("(offline)"), 1u);
  EXPECT_EQ(Get("task-off").state(), v1::A2A_TASK_STATE_COMPLETED);
  // The one envelope sent is the agent's completed answer going back to the creator.
  EXPECT_EQ(stream_->sent.size(), 1u);
  // The same mail pulled again (its acknowledgement was lost) is not taken twice.
  Run(handler(batch));
  // Still one line from the first pull, and the sent list below stays at one, so the repeated task
  // brings no second reply.
  EXPECT_EQ(logs.Count("(offline)"), 1u);
  EXPECT_TRUE(logs.Contains("⚠️ A2A Task task-off from " + peer_.DID.substr(0, 20) +
                            " refused: not newer than the last record taken"));
  EXPECT_EQ(stream_->sent.size(), 1u);
}

}  // namespace
}  // namespace qov::cmd
