// Task records from other nodes: who may update which task, replays, the merge of a known task,
// the update callback, hostile shapes (huge histories, every kind of part, long identifiers) and
// the bounds of the table under a flood.
#include <atomic>

#include "pkg/util/log.h"
#include "tests/a2a/task_fakes.h"

namespace qov::a2a {
namespace {

using namespace test;

// Hands the task service records as if they had arrived from other nodes, then checks what it
// stored, refused or dropped. A test builds a record with NewTask and passes it in through
// Receive, or through ReceiveAs when the sender, envelope ID and envelope time matter. It then
// reads the table back through the service and matches the log lines a LogCapture collected. The
// fixture's clock_ supplies the envelope times, which must rise from one record of a task to the
// next. Tests of the bounds first call Make with small limits, so that a few tasks are enough to
// reach them.
class Incoming : public TaskServiceTest {};

// Who may change a known task. Every refused record leaves the stored task as it was.
TEST_F(Incoming, OnlyTheCounterpartUpdatesAKnownTask) {
  // A task created here has this node as its creator and peer_ as the receiver, so peer_ is the
  // counterpart that may update it. For "task-in" below, peer_ is the counterpart because it sent
  // the task.
  auto own = svc_->SendMessage(Context::Background(), svc_->CreateMessage("user", "x"), peer_.DID);
  ASSERT_TRUE(own);
  const std::string own_id = own.value().task_id();
  ASSERT_TRUE(Receive(NewTask("task-in", peer_.DID), peer_.DID));

  // The forged record differs from the stored one in creator, state and history length. If a
  // refused record were merged even in part, the comparison of the stored bytes would show it.
  auto forged = [&](const std::string& id, int state, int history) {
    auto t = NewTask(id, other_.DID, state, history);
    return t;
  };
  // The three fields of the origin are the sender's DID, the envelope ID and the envelope time.
  // The time is set to clock_ + 10, ahead of what was taken so far, so that a refusal has to come
  // from the sender or the ID and not from the replay check.
  struct Case {
    const char* name;
    std::string id;
    TaskOrigin from;
    bool taken;
    std::string why;
  } cases[] = {
      {"own task, a third node",
       own_id,
       {other_.DID, own_id + "-update", clock_ + 10},
       false,
       "not from the task's counterpart"},
      {"own task, ourselves",
       own_id,
       {me_.DID, own_id + "-update", clock_ + 10},
       false,
       "not from the task's counterpart"},
      {"received task, a third node",
       "task-in",
       {other_.DID, "task-in-update", clock_ + 10},
       false,
       "not from the task's counterpart"},
      {"received task, the receiver of our own task",
       "task-in",
       {me_.DID, "task-in-update", clock_ + 10},
       false,
       "not from the task's counterpart"},
      {"envelope of another task",
       "task-in",
       {peer_.DID, own_id + "-update", clock_ + 10},
       false,
       "envelope ID does not name the task"},
      {"no sender", "task-in", {"", "task-in-update", clock_ + 10}, false, "no sender"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    // The snapshot is taken as serialized bytes, so the check after the attempt covers the whole
    // task and not just the fields a test might think of.
    auto before = Get(c.id).SerializeAsString();
    EXPECT_EQ(ReceiveAs(forged(c.id, v1::A2A_TASK_STATE_FAILED, 5), c.from), c.taken) << c.name;
    EXPECT_EQ(Get(c.id).SerializeAsString(), before) << c.name;
    // Counting to exactly one also catches a refusal that is logged twice. For the case with no
    // sender the DID prefix is empty, so the expected line has two spaces after "from".
    EXPECT_EQ(logs.Count("⚠️ A2A Task " + c.id + " from " + c.from.sender_did.substr(0, 20) +
                         " refused: " + c.why),
              1u)
        << c.name;
  }

  // The counterparts themselves are taken.
  EXPECT_TRUE(ReceiveAs(NewTask(own_id, me_.DID, v1::A2A_TASK_STATE_COMPLETED, 2),
                        {peer_.DID, own_id + "-update", ++clock_}));
  // This update came at clock_ + 1 and was taken, although the refused ones before it carried
  // clock_ + 10. A refused record must therefore not advance the time that later records have to
  // exceed, or a stranger could lock out the counterpart.
  EXPECT_EQ(Get(own_id).state(), v1::A2A_TASK_STATE_COMPLETED);
  // The record named the same creator as the stored task, and the task stays under this node after
  // the counterpart's update.
  EXPECT_EQ(Get(own_id).context_id(), me_.DID);
  EXPECT_TRUE(ReceiveAs(NewTask("task-in", peer_.DID, v1::A2A_TASK_STATE_CANCELED),
                        {peer_.DID, "task-in-update", ++clock_}));
  EXPECT_EQ(Get("task-in").state(), v1::A2A_TASK_STATE_CANCELED);
}

TEST_F(Incoming, ReplayedAndStaleRecordsAreRefused) {
  // Fixed times are used here instead of clock_, so that the cases below can sit exactly on,
  // before and just after the last accepted time of 2000.
  ASSERT_TRUE(ReceiveAs(NewTask("task-r", peer_.DID), {peer_.DID, "task-r", 1000}));
  ASSERT_TRUE(ReceiveAs(NewTask("task-r", peer_.DID, v1::A2A_TASK_STATE_WORKING),
                        {peer_.DID, "task-r-update", 2000}));
  LogCapture logs;
  // The same first send again (say the mail copy of a send that did arrive), and an older update.
  EXPECT_FALSE(ReceiveAs(NewTask("task-r", peer_.DID), {peer_.DID, "task-r", 1000}));
  // An equal time is refused just like an older one: 2000 is not newer than 2000. The changed
  // state in the record makes no difference to that.
  EXPECT_FALSE(ReceiveAs(NewTask("task-r", peer_.DID, v1::A2A_TASK_STATE_CANCELED),
                         {peer_.DID, "task-r-update", 2000}));
  EXPECT_FALSE(ReceiveAs(NewTask("task-r", peer_.DID, v1::A2A_TASK_STATE_CANCELED),
                         {peer_.DID, "task-r-update", 1500}));
  EXPECT_EQ(logs.Count("refused: not newer than the last record taken"), 3u);
  EXPECT_EQ(Get("task-r").state(), v1::A2A_TASK_STATE_WORKING);
  // The smallest possible step, from 2000 to 2001, is enough for the same envelope ID to be
  // accepted again. The ID may repeat between updates; the time may not.
  EXPECT_TRUE(ReceiveAs(NewTask("task-r", peer_.DID, v1::A2A_TASK_STATE_CANCELED),
                        {peer_.DID, "task-r-update", 2001}));
  EXPECT_EQ(Get("task-r").state(), v1::A2A_TASK_STATE_CANCELED);
}

TEST_F(Incoming, NewTasksMustNameTheirSenderAsCreator) {
  LogCapture logs;
  // Else the built-in answer would go to a node that never asked.
  EXPECT_FALSE(Receive(NewTask("task-3rd", other_.DID), peer_.DID));
  EXPECT_TRUE(logs.Contains("⚠️ A2A Task task-3rd from " + peer_.DID.substr(0, 20) +
                            " refused: names another node as its creator"));
  // The refusal comes before the task is stored, so nothing is left behind under its ID.
  EXPECT_FALSE(svc_->GetTask(Context::Background(), "task-3rd"));
  // A new task is accepted with three kinds of creator: none, this node itself, or the node that
  // sent the envelope. A third node's DID, as above, is refused.
  EXPECT_TRUE(Receive(NewTask("task-anon", ""), peer_.DID));       // nobody to report to
  EXPECT_TRUE(Receive(NewTask("task-ours", me_.DID), peer_.DID));  // one we forgot
  EXPECT_TRUE(Receive(NewTask("task-ok", peer_.DID), peer_.DID));
  // The one we forgot now belongs to the node that sent it.
  EXPECT_FALSE(ReceiveAs(NewTask("task-ours", me_.DID, v1::A2A_TASK_STATE_FAILED),
                         {other_.DID, "task-ours-update", ++clock_}));
}

TEST_F(Incoming, KnownTaskMergesStateAndTheLongerLists) {
  // The stored task starts with three messages and two artifacts, so one later record can be
  // shorter in both lists and another longer in both.
  auto t = NewTask("task-m", peer_.DID, v1::A2A_TASK_STATE_PENDING, 3);
  for (int i = 0; i < 2; i++) t.add_artifacts()->set_name("a" + std::to_string(i));
  ASSERT_TRUE(Receive(t, peer_.DID));

  // Shorter history, no artifacts: state and time change, the lists stay.
  auto shorter = NewTask("task-m", "did:key:zSomebodyElse", v1::A2A_TASK_STATE_WORKING, 1);
  // Both times differ from the stored ones, to show which of them a merge takes over: updated_at
  // becomes 77, while created_at keeps the stored 1 and ignores the 99.
  shorter.set_updated_at(77);
  shorter.set_created_at(99);
  ASSERT_TRUE(Receive(shorter, peer_.DID, true));
  auto got = Get("task-m");
  EXPECT_EQ(got.state(), v1::A2A_TASK_STATE_WORKING);
  EXPECT_EQ(got.updated_at(), 77);
  EXPECT_EQ(got.created_at(), 1);
  // The creator is fixed when the task is first stored. The update named another DID here, and
  // taking it over would move the task to another context and change who gets its reports.
  EXPECT_EQ(got.context_id(), peer_.DID);
  EXPECT_EQ(got.history_size(), 3);
  EXPECT_EQ(got.artifacts_size(), 2);

  // Longer lists replace ours; an earlier state is taken as it comes.
  auto longer = NewTask("task-m", peer_.DID, v1::A2A_TASK_STATE_PENDING, 4);
  // Three artifacts against two, and new names, so that replacing can be told from appending:
  // appending would give five, with "a0" still in front.
  for (int i = 0; i < 3; i++) longer.add_artifacts()->set_name("b" + std::to_string(i));
  ASSERT_TRUE(Receive(longer, peer_.DID, true));
  got = Get("task-m");
  EXPECT_EQ(got.state(), v1::A2A_TASK_STATE_PENDING);
  EXPECT_EQ(got.history_size(), 4);
  ASSERT_EQ(got.artifacts_size(), 3);
  EXPECT_EQ(got.artifacts(0).name(), "b0");
  // Still indexed once, under the creator.
  EXPECT_EQ(svc_->ListTasks(Context::Background(), peer_.DID, 0).size(), 1u);
}

TEST_F(Incoming, TheCallbackGetsTheStoredCopyOutsideTheLock) {
  // The test body reads this after Receive has returned, so the callback must have run to its end
  // by then. The lambda refers to it by reference, which is why no record may be received once it
  // has gone out of scope.
  std::vector<std::pair<std::string, std::string>> calls;
  svc_->OnTaskUpdate([&](v1::A2ATask task, std::string sender) -> asio::awaitable<void> {
    // Calling back into the service here would deadlock if the lock were held.
    auto again = svc_->GetTask(Context::Background(), task.task_id());
    // Inside a coroutine the checks have to be EXPECT_ ones, since a failing ASSERT_ leaves
    // through a plain return statement, which a coroutine cannot contain.
    EXPECT_TRUE(again);
    EXPECT_TRUE(svc_->AddMessage(Context::Background(), task.task_id(),
                                 svc_->CreateMessage("agent", "ok")));
    // The task parameter is a copy made before the AddMessage above. The first call thus still
    // shows PENDING and one message, though the stored task already has two. The second record
    // brings one message, the stored two are longer and stay, and the copy shows COMPLETED/2.
    calls.emplace_back(StateName(task.state()) + "/" + std::to_string(task.history_size()), sender);
    co_return;
  });
  LogCapture logs;
  ASSERT_TRUE(Receive(NewTask("task-cb", peer_.DID), peer_.DID));
  ASSERT_TRUE(
      Receive(NewTask("task-cb", peer_.DID, v1::A2A_TASK_STATE_COMPLETED, 1), peer_.DID, true));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].first, "A2A_TASK_STATE_PENDING/1");
  EXPECT_EQ(calls[0].second, peer_.DID);
  EXPECT_EQ(calls[1].first, "A2A_TASK_STATE_COMPLETED/2");  // our added message is kept
  EXPECT_TRUE(logs.Contains("📥 A2A Task received: task-cb from " + peer_.DID.substr(0, 20) +
                            " (state: A2A_TASK_STATE_PENDING)"));
  EXPECT_TRUE(logs.Contains("🔄 A2A Task updated: task-cb from " + peer_.DID.substr(0, 20) +
                            " (state: A2A_TASK_STATE_COMPLETED)"));
}

// ---- hostile shapes ------------------------------------------------------------------------

TEST_F(Incoming, HostileShapes) {
  TaskLimits limits;
  Make(limits);
  auto with_history = [&](const std::string& id, int n) {
    return NewTask(id, peer_.DID, v1::A2A_TASK_STATE_PENDING, n);
  };
  auto every_part = [&](const std::string& id) {
    auto t = NewTask(id, peer_.DID);
    auto* m = t.mutable_history(0);
    auto* f = m->add_parts()->mutable_file_part();
    f->set_name("a.bin");
    f->set_url("https://example.com/a.bin");
    f->set_size(3);
    auto* f2 = m->add_parts()->mutable_file_part();
    f2->mutable_content_ref()->set_cid("bafy");
    auto* d = m->add_parts()->mutable_data_part();
    // The length is given explicitly because the data begins with a zero byte; built from the
    // literal alone, the string would end there and be empty.
    d->set_data(std::string("\0\xff\x01", 3));
    d->set_mime_type("application/octet-stream");
    m->add_parts();  // no content at all
    (*m->mutable_metadata())["k"] = "v";
    auto* a = t.add_artifacts();
    a->set_name("art");
    a->add_parts()->mutable_data_part()->set_data("xyz");
    return t;
  };
  std::string long_id = "task-" + std::string(200, 'x');
  // The escape byte, the newline and the 0xff must appear in the log as visible escapes. A raw
  // newline would split one record over two log lines, and the escape sequence would act on a
  // terminal.
  auto control_id = std::string("task-\x1b[31m\n\xff");
  // The field line is a fragment that has to occur in the log. For accepted IDs it also shows how
  // the ID is printed.
  struct Case {
    const char* name;
    v1::A2ATask task;
    bool taken;
    std::string line;
  } cases[] = {
      {"empty history", with_history("task-empty", 0), true, "📥 A2A Task received: task-empty"},
      {"history at the bound", with_history("task-1000", 1000), true,
       "📥 A2A Task received: task-1000"},
      {"history past the bound", with_history("task-1001", 1001), false,
       "refused: task history full: task-1001"},
      {"thousands of messages", with_history("task-5000", 5000), false,
       "refused: task history full: task-5000"},
      {"parts of every kind", every_part("task-parts"), true, "📥 A2A Task received: task-parts"},
      {"no task ID", NewTask("", peer_.DID), false, "refused: no task ID"},
      {"long task ID", NewTask(long_id, peer_.DID), false, "refused: identifier too long"},
      {"control characters in the ID", NewTask(control_id, peer_.DID), true,
       "📥 A2A Task received: task-\\x1b[31m\\n\\xff from"},
  };
  auto big = NewTask("task-big", peer_.DID);
  // 2 << 20 is 2,097,152 bytes, so this single text already passes the size bound while the
  // history holds just one message. The size check has to work apart from the count check.
  big.mutable_history(0)->mutable_parts(0)->mutable_text_part()->set_text(
      std::string(2 << 20, 'a'));
  auto many_artifacts = NewTask("task-arts", peer_.DID);
  for (int i = 0; i < 101; i++) many_artifacts.add_artifacts()->set_name("a");
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.push_back({"one task over a mebibyte", big, false, "refused: task too large: task-big"});
  all.push_back(
      {"too many artifacts", many_artifacts, false, "refused: too many artifacts: task-arts"});
  for (auto& c : all) {
    LogCapture logs;
    std::string id = c.task.task_id();
    // The record is moved into the service, so a copy goes in and the original stays for the byte
    // comparison below. The envelope ID equals the task ID, which marks a first send.
    v1::A2ATask copy = c.task;
    EXPECT_EQ(ReceiveAs(std::move(copy), {peer_.DID, id, ++clock_}), c.taken) << c.name;
    EXPECT_TRUE(logs.Contains(c.line)) << c.name << ":\n"
                                       << (logs.Lines().empty() ? "" : logs.Lines().back());
    EXPECT_EQ(logs.Lines().size(), 1u) << c.name;  // one line, whatever came
    if (c.taken) {
      auto stored = Get(id);
      // An accepted task is stored as it came, down to the part without content. Comparing
      // serialized bytes works with the metadata map because every_part puts a single entry in it,
      // so there is no map order to vary.
      EXPECT_EQ(stored.SerializeAsString(), c.task.SerializeAsString()) << c.name;
    } else {
      EXPECT_FALSE(svc_->GetTask(Context::Background(), id)) << c.name;
    }
  }
  // A state the schema lacks is kept and printed by its number.
  LogCapture logs;
  ASSERT_TRUE(Receive(NewTask("task-9", peer_.DID, 9), peer_.DID));
  EXPECT_TRUE(logs.Contains("(state: 9)"));
  EXPECT_EQ(Get("task-9").state(), 9);
  // A state number outside the schema does not count as finished, so such a task can still be
  // canceled.
  ASSERT_TRUE(Run(svc_->CancelTask(Context::Background(), "task-9")));
}

TEST_F(Incoming, LocalAppendsStopAtTheTaskBounds) {
  TaskLimits limits;
  limits.max_history = 3;
  limits.max_artifacts = 1;
  limits.max_task_bytes = 4096;
  Make(limits);
  ASSERT_TRUE(Receive(NewTask("task-b", peer_.DID), peer_.DID));
  // The received task already holds one message, so two more reach the bound of three and the next
  // append is refused.
  ASSERT_TRUE(svc_->AddMessage(Context::Background(), "task-b", svc_->CreateMessage("agent", "1")));
  ASSERT_TRUE(svc_->AddMessage(Context::Background(), "task-b", svc_->CreateMessage("agent", "2")));
  auto full = svc_->AddMessage(Context::Background(), "task-b", svc_->CreateMessage("agent", "3"));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "task history full: task-b");
  // FailTask adds a message of its own, so it hits the same bound. The checks below show that the
  // refusal leaves the state alone as well: the task stays WORKING and is not marked failed
  // without its reason.
  auto fail = Run(svc_->FailTask(Context::Background(), "task-b", "x"));
  ASSERT_FALSE(fail);
  EXPECT_EQ(Get("task-b").state(), v1::A2A_TASK_STATE_WORKING);
  EXPECT_EQ(Get("task-b").history_size(), 3);

  ASSERT_TRUE(Receive(NewTask("task-c", peer_.DID), peer_.DID));
  auto huge = svc_->AddMessage(Context::Background(), "task-c",
                               svc_->CreateMessage("agent", std::string(5000, 'z')));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "task too large: task-c");
  // A message to a PENDING task normally moves it to WORKING. Here the size check refuses the
  // append, 5000 characters against 4096 bytes, and neither the list nor the state changes.
  EXPECT_EQ(Get("task-c").history_size(), 1);
  EXPECT_EQ(Get("task-c").state(), v1::A2A_TASK_STATE_PENDING);
  v1::A2AArtifact a;
  ASSERT_TRUE(svc_->AddArtifact(Context::Background(), "task-c", a));
  v1::A2AArtifact b;
  auto second = svc_->AddArtifact(Context::Background(), "task-c", b);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "too many artifacts: task-c");
  EXPECT_TRUE(b.artifact_id().empty());  // the caller's record is untouched on failure
  EXPECT_EQ(svc_->ArtifactCount(), 1u);
}

// A peer that floods tasks churns only its own share; other peers' tasks and this node's open
// tasks stay; the table never passes its bounds.
TEST_F(Incoming, FloodStaysWithinTheBoundsAndChurnsOnlyTheFlooder) {
  TaskLimits limits;
  limits.max_tasks = 60;
  limits.max_per_peer = 10;
  limits.max_own_open = 25;
  Make(limits);
  std::vector<std::string> own;
  // Twenty tasks go to peer_, twice the share of ten, and all of them stay. Tasks created here do
  // not count against the receiver's share.
  for (int i = 0; i < 20; i++) {
    auto t = svc_->SendMessage(Context::Background(), svc_->CreateMessage("user", "x"), peer_.DID);
    ASSERT_TRUE(t);
    own.push_back(t.value().task_id());
  }
  ASSERT_TRUE(Receive(NewTask("task-honest", peer_.DID), peer_.DID));
  std::vector<identity::QOVIdentity> flooders;
  for (int i = 0; i < 3; i++) flooders.push_back(identity::NewIdentity().value());
  LogCapture logs;
  for (int i = 0; i < 1500; i++) {
    const auto& f = flooders[i % 3];
    ASSERT_TRUE(Receive(NewTask("task-flood-" + std::to_string(i), f.DID), f.DID));
  }
  // 20 own tasks, one from peer_ and ten for each of three flooders make 51. That is below the
  // table bound of 60, so the drops so far come from the share per sender alone.
  EXPECT_EQ(svc_->TaskCount(), 20u + 1u + 30u);
  for (int k = 0; k < 3; k++) {
    auto kept = svc_->ListTasks(Context::Background(), flooders[k].DID, 0);
    ASSERT_EQ(kept.size(), 10u);
    // Record i belongs to flooder i % 3, so the last ones are 1497, 1498 and 1499 for flooders 0,
    // 1 and 2. The list runs from oldest to newest, hence back().
    EXPECT_EQ(kept.back().task_id(), "task-flood-" + std::to_string(1497 + k));  // the newest stay
  }
  EXPECT_TRUE(svc_->GetTask(Context::Background(), "task-honest"));
  // Each flooder sent 500 and keeps 10, which gives 490 drops for each and 1470 in all, one log
  // line for each drop.
  EXPECT_EQ(logs.Count("dropped from memory: sender over its share"), 1500u - 30u);

  // Many identities at once: the table drops the least recently changed received tasks, never
  // an open task of ours.
  for (int i = 0; i < 12; i++) {
    // Five tasks per identity stay below the share of ten, so the share rule does not act. From 51
    // tasks the table reaches 60 after nine of these 60 records, and each further one needs a
    // drop.
    auto sybil = identity::NewIdentity().value();
    for (int j = 0; j < 5; j++) {
      ASSERT_TRUE(
          Receive(NewTask("task-sybil-" + std::to_string(i) + "-" + std::to_string(j), sybil.DID),
                  sybil.DID));
      // The bound is checked after each record, so going over it for a moment between two records
      // would fail too.
      ASSERT_LE(svc_->TaskCount(), limits.max_tasks);
    }
  }
  EXPECT_TRUE(logs.Contains("dropped from memory: table full"));
  for (const auto& id : own) EXPECT_TRUE(svc_->GetTask(Context::Background(), id)) << id;
  // Five more bring the open tasks created here to max_own_open. The table is full, so each of
  // them takes the place of a received task.
  for (int i = 20; i < 25; i++) {
    ASSERT_TRUE(
        svc_->SendMessage(Context::Background(), svc_->CreateMessage("user", "x"), peer_.DID));
  }
  auto over = svc_->SendMessage(Context::Background(), svc_->CreateMessage("user", "x"), peer_.DID);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "too many open tasks (25)");
  Drain();
}

TEST_F(Incoming, OpenTasksOfOurOwnAreNeverDroppedToMakeRoom) {
  // max_own_open is set above max_tasks so that the table bound is the one that is reached. The
  // fifth send below accordingly fails with "task table full" and not with the message about open
  // tasks.
  Make(TaskLimits{.max_tasks = 4, .max_own_open = 10});
  for (int i = 0; i < 4; i++) {
    ASSERT_TRUE(
        svc_->SendMessage(Context::Background(), svc_->CreateMessage("user", "x"), peer_.DID));
  }
  LogCapture logs;
  EXPECT_FALSE(Receive(NewTask("task-late", peer_.DID), peer_.DID));
  EXPECT_TRUE(logs.Contains("⚠️ A2A Task task-late from " + peer_.DID.substr(0, 20) +
                            " refused: task table full"));
  auto fifth =
      svc_->SendMessage(Context::Background(), svc_->CreateMessage("user", "x"), peer_.DID);
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error().message(), "task table full");
  EXPECT_EQ(svc_->TaskCount(), 4u);
  // A finished task of ours may go, with a log line, to make room.
  auto first = svc_->ListTasks(Context::Background(), "", 1).at(0).task_id();
  // Completing the task makes it eligible for dropping. The received task that was refused above
  // then gets in, and the count stays at four: one out, one in.
  ASSERT_TRUE(Run(svc_->CompleteTask(Context::Background(), first)));
  EXPECT_TRUE(Receive(NewTask("task-late", peer_.DID), peer_.DID));
  EXPECT_TRUE(logs.Contains("⚠️ A2A Task " + first + " dropped from memory: table full"));
  EXPECT_FALSE(svc_->GetTask(Context::Background(), first));
  EXPECT_EQ(svc_->TaskCount(), 4u);
  Drain();
}

TEST_F(Incoming, BytesOfTheTableAreBounded) {
  // The count bounds of 1000 are far above the 50 tasks sent, so the byte bound alone decides what
  // stays.
  Make(TaskLimits{
      .max_task_bytes = 64 << 10, .max_tasks = 1000, .max_bytes = 256 << 10, .max_per_peer = 1000});
  for (int i = 0; i < 50; i++) {
    auto t = NewTask("task-" + std::to_string(i), peer_.DID);
    t.mutable_history(0)->mutable_parts(0)->mutable_text_part()->set_text(
        std::string(30 << 10, 'a'));
    ASSERT_TRUE(Receive(std::move(t), peer_.DID));
  }
  // Eight texts of 30 KiB take 245,760 of the 262,144 bytes allowed; a ninth would need 276,480.
  // The check allows fewer than eight because the rest of each task counts too.
  EXPECT_LE(svc_->TaskCount(), 8u);
  EXPECT_TRUE(svc_->GetTask(Context::Background(), "task-49"));
  EXPECT_FALSE(svc_->GetTask(Context::Background(), "task-0"));
  // Dropping a task must also take it out of the index by creator, or this list would differ from
  // the table.
  EXPECT_EQ(svc_->ListTasks(Context::Background(), peer_.DID, 0).size(), svc_->TaskCount());
}

}  // namespace
}  // namespace qov::a2a
