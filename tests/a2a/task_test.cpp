// The task service's own operations: the state machine (every operation from every state),
// unknown task IDs, the first send with its mailbox fallback, the update path (direct, the mail
// server the DHT names, the configured one), the DHT record of a completed task, and listing.
#include <array>
#include <regex>

#include "pkg/util/log.h"
#include "tests/a2a/task_fakes.h"

namespace qov::a2a {
namespace {

using namespace test;

constexpr int U = v1::A2A_TASK_STATE_UNKNOWN, P = v1::A2A_TASK_STATE_PENDING,
              W = v1::A2A_TASK_STATE_WORKING, I = v1::A2A_TASK_STATE_INPUT_REQUIRED,
              C = v1::A2A_TASK_STATE_COMPLETED, X = v1::A2A_TASK_STATE_CANCELED,
              F = v1::A2A_TASK_STATE_FAILED;

// One operation applied to the task with this ID.
using Op = std::function<Result<void>(TaskServiceTest&, A2ATaskService&, const std::string&)>;

// The operations take the fixture as well as the service because four of the six are coroutines
// and need the fixture's Run to finish. Apply reads svc_ at each call, so it uses the service that
// is current then.
class StateMachine : public TaskServiceTest {
 public:
  Result<void> Apply(const Op& op, const std::string& id) { return op(*this, *svc_, id); }
};

Op addMessage = [](TaskServiceTest&, A2ATaskService& s, const std::string& id) {
  // This call is synchronous and reports nothing to the creator, so the fixture argument goes
  // unused.
  return s.AddMessage(Context::Background(), id, s.CreateMessage("agent", "working on it"));
};
Op addArtifact = [](TaskServiceTest&, A2ATaskService& s, const std::string& id) {
  // AddArtifact fills in the ID and the time on the record it is given. They are lost with this
  // local here; another test looks at them.
  v1::A2AArtifact a;
  a.set_name("result.txt");
  return s.AddArtifact(Context::Background(), id, a);
};
Op setInputRequired = [](TaskServiceTest& t, A2ATaskService& s, const std::string& id) {
  // Run returns once the coroutine has finished, including the attempt to send the update. That is
  // why the state test can look at the sent envelopes straight afterwards.
  return t.Run(s.SetInputRequired(Context::Background(), id, "which file?"));
};
Op completeTask = [](TaskServiceTest& t, A2ATaskService& s, const std::string& id) {
  return t.Run(s.CompleteTask(Context::Background(), id));
};
Op failTask = [](TaskServiceTest& t, A2ATaskService& s, const std::string& id) {
  return t.Run(s.FailTask(Context::Background(), id, "disk full"));
};
Op cancelTask = [](TaskServiceTest& t, A2ATaskService& s, const std::string& id) {
  // CancelTask is the one operation here that refuses on account of the state; the others are
  // accepted from all seven.
  return t.Run(s.CancelTask(Context::Background(), id));
};

// For a task received from another node, in each state U P W I C X F: the state afterwards,
// whether an update went back to the creator, and the messages and artifacts added.
TEST_F(StateMachine, EveryOperationFromEveryState) {
  // The arrays are indexed by the state the task starts in. In the AddMessage row, for example,
  // to[P] is W: a first message moves a pending task to WORKING, while the other six states stay
  // as they are. The rows also show that a finished task can be reopened: SetInputRequired leads
  // from C to I.
  struct Row {
    const char* op_name;
    Op op;
    std::array<int, 7> to;
    std::array<bool, 7> sent;
    int messages_added, artifacts_added;
  } rows[] = {
      {"AddMessage", addMessage, {U, W, W, I, C, X, F}, {0, 0, 0, 0, 0, 0, 0}, 1, 0},
      {"AddArtifact", addArtifact, {U, P, W, I, C, X, F}, {0, 0, 0, 0, 0, 0, 0}, 0, 1},
      {"SetInputRequired", setInputRequired, {I, I, I, I, I, I, I}, {1, 1, 1, 1, 1, 1, 1}, 1, 0},
      {"CompleteTask", completeTask, {C, C, C, C, C, C, C}, {1, 1, 1, 1, 1, 1, 1}, 0, 0},
      {"FailTask", failTask, {F, F, F, F, F, F, F}, {1, 1, 1, 1, 1, 1, 1}, 1, 0},
      {"CancelTask", cancelTask, {X, X, X, X, C, X, F}, {1, 1, 1, 1, 0, 0, 0}, 0, 0},
  };
  for (const auto& row : rows) {
    // The loop variable serves both as state and as index, so this relies on the seven state
    // values being 0 to 6 in the order U P W I C X F. A new state in the schema needs another
    // column in the table.
    for (int from = U; from <= F; from++) {
      std::string where = std::string(row.op_name) + " from " + StateName(from);
      // Operation and state are both part of the ID, so the 42 combinations each work on a task of
      // their own and a failure names its combination.
      std::string id = "task-" + std::string(row.op_name) + "-" + std::to_string(from);
      ASSERT_TRUE(Receive(NewTask(id, peer_.DID, from), peer_.DID)) << where;
      // Cleared after the task came in, so that the count below covers the operation alone.
      stream_->sent.clear();
      auto r = Apply(row.op, id);
      // The comparison goes through std::string because op_name is a char pointer, and comparing
      // two pointers would not compare the text.
      bool refused = row.op_name == std::string("CancelTask") && IsFinished(from);
      if (refused) {
        ASSERT_FALSE(r) << where;
        EXPECT_EQ(r.error().message(), "task not cancelable: " + StateName(from)) << where;
      } else {
        // The streamed text is evaluated only when the assertion fails, so error() is not called
        // on a successful result.
        ASSERT_TRUE(r) << where << ": " << r.error().message();
      }
      auto t = Get(id);
      EXPECT_EQ(t.state(), row.to[from]) << where;
      // The 1 is the message the received task came with. For a refused cancel the row adds
      // nothing, so this also checks that the refusal left the history alone.
      EXPECT_EQ(t.history_size(), 1 + row.messages_added) << where;
      EXPECT_EQ(t.artifacts_size(), row.artifacts_added) << where;
      // This has to be an ASSERT, since the block below reads the first sent envelope.
      ASSERT_EQ(stream_->sent.size(), row.sent[from] ? 1u : 0u) << where;
      if (row.sent[from]) {
        const auto& env = stream_->sent[0].env;
        // The "-update" ending sets a later record apart from the first send, which has the bare
        // task ID. The receiving side checks that this ID names the task it carries.
        EXPECT_EQ(env.message_id(), id + "-update") << where;
        EXPECT_EQ(env.receiver_did(), peer_.DID) << where;
        EXPECT_EQ(env.sender_did(), me_.DID) << where;
        EXPECT_EQ(env.agent_msg().conversation_id(), id) << where;
        EXPECT_EQ(env.agent_msg().a2a_task().state(), row.to[from]) << where;
        // The update carries the task as it is after the change, so the message that
        // SetInputRequired or FailTask just added must be in it.
        EXPECT_EQ(env.agent_msg().a2a_task().history_size(), t.history_size()) << where;
        EXPECT_EQ(stream_->sent[0].peer.ToBase58(), peer_.PeerID) << where;
      }
    }
  }
}

TEST_F(StateMachine, AddedMessagesAndArtifactsAreTheDocumentedOnes) {
  ASSERT_TRUE(Receive(NewTask("task-1", peer_.DID), peer_.DID));
  v1::A2AArtifact a;
  a.set_name("out.txt");
  ASSERT_TRUE(svc_->AddArtifact(Context::Background(), "task-1", a));
  // The pattern is that of a random (version 4) UUID: the third group starts with 4 and the fourth
  // with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      a.artifact_id(),
      std::regex("artifact-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << a.artifact_id();
  EXPECT_GT(a.created_at(), 1'600'000'000'000);  // milliseconds, set on the caller's record
  // The caller's record and the stored copy must have the same ID, or the caller could not refer
  // to the artifact later.
  EXPECT_EQ(Get("task-1").artifacts(0).artifact_id(), a.artifact_id());
  EXPECT_EQ(svc_->ArtifactCount(), 1u);

  ASSERT_TRUE(Run(svc_->SetInputRequired(Context::Background(), "task-1", "which file?")));
  ASSERT_TRUE(Run(svc_->FailTask(Context::Background(), "task-1", "disk full")));
  auto t = Get("task-1");
  // One message came with the task, SetInputRequired added the question and FailTask the reason,
  // in that order.
  ASSERT_EQ(t.history_size(), 3);
  EXPECT_EQ(t.history(1).role(), "agent");
  EXPECT_EQ(t.history(1).parts(0).text_part().text(), "which file?");
  EXPECT_EQ(t.history(1).parts(0).text_part().mime_type(), "text/plain");
  EXPECT_EQ(t.history(2).role(), "system");
  EXPECT_EQ(t.history(2).parts(0).text_part().text(), "Task failed: disk full");
  EXPECT_GT(t.updated_at(), 1);
  // Two updates of one task: one message ID, strictly increasing envelope times.
  ASSERT_EQ(stream_->sent.size(), 2u);
  EXPECT_EQ(stream_->sent[0].env.message_id(), stream_->sent[1].env.message_id());
  // The times must differ even when both updates fall into the same clock tick. The receiver
  // refuses a record of a task that is not newer than the last one it took, so an equal time would
  // lose the second update.
  EXPECT_LT(stream_->sent[0].env.timestamp(), stream_->sent[1].env.timestamp());
}

TEST_F(StateMachine, UnknownTaskIDsChangeNothing) {
  LogCapture logs;
  ASSERT_TRUE(Receive(NewTask("task-known", peer_.DID), peer_.DID));
  // GetTask returns a task and not a Result<void>, so a small lambda drops the value and passes on
  // the error. That lets it share the loop with the six operations.
  for (const auto& [name, op] : std::vector<std::pair<const char*, Op>>{
           {"AddMessage", addMessage},
           {"AddArtifact", addArtifact},
           {"SetInputRequired", setInputRequired},
           {"CompleteTask", completeTask},
           {"FailTask", failTask},
           {"CancelTask", cancelTask},
           {"GetTask",
            [](TaskServiceTest&, A2ATaskService&s, const std::string&id) -> Result<void> {
              auto t = s.GetTask(Context::Background(), id);
              if (!t) return t.error();
              return Ok();
            }}}) {
    auto r = Apply(op, "task-nope");
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), "task not found: task-nope") << name;
    // Callers can branch on the kind of error, so it is checked apart from the text.
    EXPECT_TRUE(is(r.error(), ErrorKind::kNotFound)) << name;
  }
  // One known task is in the table throughout, which shows that a failed lookup neither creates a
  // task nor falls on another one.
  EXPECT_EQ(svc_->TaskCount(), 1u);
  EXPECT_EQ(Get("task-known").history_size(), 1);
  EXPECT_TRUE(stream_->sent.empty());
  EXPECT_TRUE(dht_->puts.empty());
  EXPECT_EQ(svc_->ArtifactCount(), 0u);
}

// ---- tasks created here --------------------------------------------------------------------

TEST_F(TaskServiceTest, SendMessageRecordsAPendingTaskAndSendsItWhole) {
  LogCapture logs;
  auto msg = svc_->CreateMessage("user", "hello");
  ASSERT_EQ(msg.parts_size(), 1);
  EXPECT_EQ(msg.parts(0).text_part().mime_type(), "text/plain");
  auto t = svc_->SendMessage(Context::Background(), msg, peer_.DID);
  ASSERT_TRUE(t);
  const auto& task = t.value();
  EXPECT_TRUE(std::regex_match(
      task.task_id(),
      std::regex("task-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << task.task_id();
  EXPECT_EQ(task.state(), v1::A2A_TASK_STATE_PENDING);
  // The context of a task is the DID of its creator, which for a task made here is this node.
  EXPECT_EQ(task.context_id(), me_.DID);
  EXPECT_EQ(task.created_at(), task.updated_at());
  ASSERT_EQ(task.history_size(), 1);
  EXPECT_EQ(task.history(0).parts(0).text_part().text(), "hello");
  EXPECT_TRUE(logs.Contains("📤 A2A Task created: " + task.task_id() +
                            " (sender: " + me_.DID.substr(0, 20) + ", state: PENDING)"));

  // SendMessage returns before the delivery has run. Drain lets the queued send finish, so the
  // stream can be inspected.
  Drain();
  ASSERT_EQ(stream_->sent.size(), 1u);
  const auto& env = stream_->sent[0].env;
  EXPECT_EQ(stream_->sent[0].peer.ToBase58(), peer_.PeerID);
  EXPECT_EQ(env.message_id(), task.task_id());
  EXPECT_EQ(env.sender_did(), me_.DID);
  EXPECT_EQ(env.receiver_did(), peer_.DID);
  EXPECT_GT(env.timestamp(), 0);
  EXPECT_EQ(env.agent_msg().conversation_id(), task.task_id());
  // The whole task travels in the first send, byte for byte what SendMessage returned.
  EXPECT_EQ(env.agent_msg().a2a_task().SerializeAsString(), task.SerializeAsString());
  EXPECT_TRUE(logs.Contains("📤 A2A message sent to " + peer_.DID.substr(0, 20)));
  EXPECT_TRUE(mailbox_->stored.empty());
  // Tasks created here are not indexed by context, and are never reported to anybody.
  EXPECT_TRUE(svc_->ListTasks(Context::Background(), me_.DID, 0).empty());
  // Canceling changes the state here, but the count of sent envelopes stays at one: updates go to
  // a task's creator, and this node is the creator.
  ASSERT_TRUE(Run(svc_->CancelTask(Context::Background(), task.task_id())));
  EXPECT_EQ(Get(task.task_id()).state(), v1::A2A_TASK_STATE_CANCELED);
  EXPECT_EQ(stream_->sent.size(), 1u);
}

TEST_F(TaskServiceTest, FirstSendFallsBackToTheConfiguredMailServer) {
  // The field stored counts attempts, not successes: the fake mailbox keeps the envelope even when
  // it is told to fail, so the case where both ways fail still expects 1.
  struct Case {
    const char* name;
    bool stream_fails, have_mailbox, mailbox_fails;
    std::vector<std::string> lines;
    size_t stored;
  } cases[] = {
      {"direct", false, true, false, {"📤 A2A message sent to "}, 0},
      {"direct fails, mail stored",
       true,
       true,
       false,
       {"⚠️ Send A2A message failed: get stream from pool: no addresses",
        "📬 A2A message stored to Mailbox for " + peer_.DID.substr(0, 16)},
       1},
      {"direct and mail fail",
       true,
       true,
       true,
       {"⚠️ Send A2A message failed: ",
        "⚠️ Mailbox deliver failed: no mail server configured"},
       1},
      {"direct fails, no mailbox", true, false, false, {"⚠️ Send A2A message failed: "}, 0},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh service with its mailbox attached, from which the last case then
    // takes it away.
    Make();
    mailbox_->stored.clear();
    stream_->fail = c.stream_fails;
    mailbox_->fail = c.mailbox_fails;
    if (!c.have_mailbox) svc_->SetMailbox(nullptr);
    LogCapture logs;
    auto t = svc_->SendMessage(Context::Background(), svc_->CreateMessage("user", "x"), peer_.DID);
    // SendMessage succeeds in all four cases. A failed delivery shows up in the log alone, and the
    // task stays PENDING in the table.
    ASSERT_TRUE(t) << c.name;
    Drain();
    for (const auto& line : c.lines) EXPECT_TRUE(logs.Contains(line)) << c.name << ": " << line;
    ASSERT_EQ(mailbox_->stored.size(), c.stored) << c.name;
    if (c.stored) {
      const auto& m = mailbox_->stored[0];
      // An empty server name asks for the configured mail server. The first send does not look for
      // another one in the DHT.
      EXPECT_EQ(m.server, "") << c.name;
      EXPECT_EQ(m.receiver_did, peer_.DID);
      // The copy for the mail server carries the signature the direct attempt gave it.
      EXPECT_EQ(m.env.signature(), "signed");
      EXPECT_EQ(m.env.message_id(), t.value().task_id());
    }
    EXPECT_EQ(Get(t.value().task_id()).state(), v1::A2A_TASK_STATE_PENDING) << c.name;
  }
}

TEST_F(TaskServiceTest, ReceiverThatIsNotADidKeyStopsTheFirstSend) {
  // The receivers are a DID of another method, an empty one, a did:key cut short and a longer
  // did:key that still yields no usable peer.
  for (std::string did : {"did:web:example.com", "", "did:key:z6Mk",
                          "did:key:zQ3shokFTS3brHcDQrn82RUDfCZESWL1ZdCEJwekUDPQiYBme"}) {
    LogCapture logs;
    stream_->sent.clear();
    mailbox_->stored.clear();
    auto t = svc_->SendMessage(Context::Background(), svc_->CreateMessage("user", "x"), did);
    ASSERT_TRUE(t) << did;
    Drain();
    EXPECT_TRUE(logs.Contains("⚠️ Cannot resolve peer for " + did.substr(0, 20) +
                              ": cannot derive public key from DID: "))
        << did;
    EXPECT_TRUE(stream_->sent.empty()) << did;
    // Without a peer the first send ends here and does not turn to the mailbox. An update does so
    // in the same situation, as UnresolvableContextGoesStraightToTheMailbox shows.
    EXPECT_TRUE(mailbox_->stored.empty()) << did;
    EXPECT_EQ(Get(t.value().task_id()).state(), v1::A2A_TASK_STATE_PENDING);
  }
}

TEST_F(TaskServiceTest, NoStreamNoSending) {
  svc_->SetStream(nullptr);
  auto t = svc_->SendMessage(Context::Background(), svc_->CreateMessage("user", "x"), peer_.DID);
  ASSERT_TRUE(t);
  ASSERT_TRUE(Receive(NewTask("task-in", peer_.DID), peer_.DID));
  // Completing works without a stream and still returns success. The mailbox is not used in its
  // place, since the fallback belongs to the sending that is skipped as a whole.
  ASSERT_TRUE(Run(svc_->CompleteTask(Context::Background(), "task-in")));
  Drain();
  EXPECT_TRUE(stream_->sent.empty());
  EXPECT_TRUE(mailbox_->stored.empty());
}

// ---- updates ---------------------------------------------------------------------------------

TEST_F(TaskServiceTest, UpdatesTryDirectThenTheNamedMailServerThenTheConfiguredOne) {
  auto server = identity::NewIdentity().value();
  // The DHT record under this key holds the peer ID of the receiver's mail server as text. Each
  // case below stores a good value, a bad one or none.
  const std::string key = "/ipns/qov-mailbox/" + peer_.DID;
  const std::string p20 = peer_.DID.substr(0, 20);
  // An empty dht_value means that the lookup finds no record. The lines in absent must not occur,
  // which shows that a later step of the chain was not reached. As the mailbox keeps failed
  // attempts too, servers lists the servers tried, also where mail_fails is set.
  struct Case {
    const char* name;
    bool direct_fails;
    std::optional<std::string> dht_value;
    bool mail_fails;
    std::vector<std::string> lines, absent;
    std::vector<std::string> servers;  // where the update was stored, "" = configured
  } cases[] = {
      {"direct",
       false,
       std::nullopt,
       false,
       {"📤 Task update sent: task-upd-0 → " + peer_.DID.substr(0, 16) +
        " (state: A2A_TASK_STATE_COMPLETED)"},
       {"📬"},
       {}},
      {"named mail server",
       true,
       server.PeerID,
       false,
       {"⚠️ Send task update failed (P2P): get stream from pool: no addresses",
        "📬 Found Mail Server for " + p20 + ": " + libp2p::ShortPeerID(server.PeerID),
        "📬 Task update stored via DHT Mail Server " + libp2p::ShortPeerID(server.PeerID)},
       {"configured"},
       {server.PeerID}},
      {"named mail server fails: no second attempt",
       true,
       server.PeerID,
       true,
       {"⚠️ Mailbox deliver failed: open mailbox stream to server: refused"},
       {"configured"},
       {server.PeerID}},
      {"no record",
       true,
       std::nullopt,
       false,
       {"⚠️ DHT lookup for " + p20 +
            " failed: routing: not found — using configured Mail Server",
        "📬 Falling back to configured Mail Server for " + p20 + " (self: " + me_.DID.substr(0, 16) +
            ")",
        "⚠️ Lookup Mail Server failed: mail server not found for " + p20 +
            ": routing: not found — falling back to configured Mail Server",
        "📬 Task update stored to configured Mail Server for " + peer_.DID.substr(0, 16)},
       {},
       {""}},
      {"record that is not a peer ID",
       true,
       "not a peer",
       false,
       {"⚠️ DHT lookup for " + p20 + " failed: ",
        "📬 Task update stored to configured Mail Server for "},
       {"Found Mail Server"},
       {""}},
      {"configured fails",
       true,
       std::nullopt,
       true,
       {"⚠️ Mailbox deliver (configured) failed: no mail server configured"},
       {},
       {""}},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "task-upd-" + std::to_string(n++);
    ASSERT_TRUE(Receive(NewTask(id, peer_.DID), peer_.DID));
    stream_->sent.clear();
    stream_->fail = c.direct_fails;
    mailbox_->stored.clear();
    mailbox_->fail = c.mail_fails;
    // The record of an earlier case would otherwise still be found, and a case without one would
    // not reach the configured server.
    dht_->values.clear();
    if (c.dht_value) dht_->values[key] = ToBytes(*c.dht_value);
    LogCapture logs;
    // The operation returns success even when both the direct way and the mail server fail, since
    // the new state is already stored here.
    ASSERT_TRUE(Run(svc_->CompleteTask(Context::Background(), id))) << c.name;
    for (const auto& l : c.lines) EXPECT_TRUE(logs.Contains(l)) << c.name << ": " << l;
    for (const auto& l : c.absent) EXPECT_FALSE(logs.Contains(l)) << c.name << ": " << l;
    // With a named server there is exactly one attempt, whether it fails or not. The configured
    // server comes in when the lookup gives no usable peer ID: no record, or "not a peer".
    ASSERT_EQ(mailbox_->stored.size(), c.servers.size()) << c.name;
    for (size_t i = 0; i < c.servers.size(); i++) {
      EXPECT_EQ(mailbox_->stored[i].server, c.servers[i]) << c.name;
      EXPECT_EQ(mailbox_->stored[i].receiver_did, peer_.DID) << c.name;
      EXPECT_EQ(mailbox_->stored[i].env.message_id(), id + "-update") << c.name;
      // The direct attempt signs the envelope before it fails, and the same signed envelope then
      // goes to the mail server.
      EXPECT_EQ(mailbox_->stored[i].env.signature(), "signed") << c.name;
    }
  }
}

TEST_F(TaskServiceTest, UnresolvableContextGoesStraightToTheMailbox) {
  LogCapture logs;
  // A task this node took in with a creator it cannot reach directly (its own DID was taken as
  // the sender's, which the dispatcher never allows; here the service is handed it directly).
  const std::string bogus = "did:example:123";
  // Creator and sender are the same DID, so the rule that a new task must name its sender as
  // creator is met.
  ASSERT_TRUE(Receive(NewTask("task-b", bogus), bogus));
  ASSERT_TRUE(Run(svc_->CompleteTask(Context::Background(), "task-b")));
  EXPECT_TRUE(stream_->sent.empty());
  EXPECT_TRUE(logs.Contains(
      "⚠️ Cannot resolve peer for task update: cannot derive public key from DID: "));
  EXPECT_TRUE(logs.Contains("— falling back to Mailbox"));
  ASSERT_EQ(mailbox_->stored.size(), 1u);
  EXPECT_EQ(mailbox_->stored[0].receiver_did, bogus);
  // The signature is added during the direct attempt. There was none here, so the envelope reaches
  // the mailbox unsigned.
  EXPECT_TRUE(mailbox_->stored[0].env.signature().empty());
}

TEST_F(TaskServiceTest, CompletionWritesTheTaskToTheDHTAndSurvivesARefusal) {
  ASSERT_TRUE(Receive(NewTask("task-d", peer_.DID), peer_.DID));
  ASSERT_TRUE(Run(svc_->CompleteTask(Context::Background(), "task-d")));
  ASSERT_EQ(dht_->puts.size(), 1u);
  EXPECT_EQ(dht_->puts[0].first, "/qov/task/task-d");
  v1::A2ATask written;
  ASSERT_TRUE(written.ParseFromString(ToString(dht_->puts[0].second)));
  EXPECT_EQ(written.state(), v1::A2A_TASK_STATE_COMPLETED);
  // The record is written after the state has changed, so the copy in the DHT and the stored task
  // are identical.
  EXPECT_EQ(written.SerializeAsString(), Get("task-d").SerializeAsString());

  // The put now fails, and the second completion has to succeed regardless.
  dht_->fail_put = true;
  LogCapture logs;
  // Completing again is accepted and reported again.
  ASSERT_TRUE(Run(svc_->CompleteTask(Context::Background(), "task-d")));
  EXPECT_TRUE(logs.Contains("✅ A2A Task completed: task-d"));
  EXPECT_TRUE(logs.Contains("⚠️ DHT put task failed: invalid record keytype"));
  // One update for each completion: a refused DHT record does not hold back the report to the
  // creator.
  EXPECT_EQ(stream_->sent.size(), 2u);
}

// ---- listing -------------------------------------------------------------------------------

TEST_F(TaskServiceTest, ListTasks) {
  // A second creator makes it possible to tell the filter by context from the limit. With 15, 5
  // and 5 tasks the table holds 25.
  auto third = identity::NewIdentity().value();
  for (int i = 0; i < 15; i++) {
    ASSERT_TRUE(Receive(NewTask("task-p" + std::to_string(i), peer_.DID), peer_.DID));
  }
  for (int i = 0; i < 5; i++) {
    ASSERT_TRUE(Receive(NewTask("task-t" + std::to_string(i), third.DID), third.DID));
  }
  for (int i = 0; i < 5; i++) {
    ASSERT_TRUE(
        svc_->SendMessage(Context::Background(), svc_->CreateMessage("user", "x"), peer_.DID));
  }
  EXPECT_EQ(svc_->ListTasks(Context::Background(), "", 20).size(), 20u);
  // Zero and negative limits both mean no limit, and a limit above the number of tasks returns
  // what there is.
  EXPECT_EQ(svc_->ListTasks(Context::Background(), "", 0).size(), 25u);
  EXPECT_EQ(svc_->ListTasks(Context::Background(), "", -1).size(), 25u);
  EXPECT_EQ(svc_->ListTasks(Context::Background(), "", 30).size(), 25u);
  auto of_peer = svc_->ListTasks(Context::Background(), peer_.DID, 0);
  // 15 and not 20: the five tasks sent to peer_ are not listed under it, because the filter goes
  // by creator and not by receiver.
  ASSERT_EQ(of_peer.size(), 15u);
  // The list keeps the order in which the tasks arrived, so with a limit of 3 the call below
  // returns the first three, up to "task-t2".
  for (int i = 0; i < 15; i++) EXPECT_EQ(of_peer[i].task_id(), "task-p" + std::to_string(i));
  auto first3 = svc_->ListTasks(Context::Background(), third.DID, 3);
  ASSERT_EQ(first3.size(), 3u);
  EXPECT_EQ(first3[2].task_id(), "task-t2");
  EXPECT_TRUE(svc_->ListTasks(Context::Background(), "did:key:zUnknown", 0).empty());
  EXPECT_TRUE(svc_->ListTasks(Context::Background(), me_.DID, 0).empty());
}

}  // namespace
}  // namespace qov::a2a
