// Tasks between daemons on loopback. Node A is assembled in this process exactly as the daemon
// assembles it (so the test can drive its task service); B, and the mail server M, are qovd
// processes. Directly: A's task reaches B, B's built-in agent answers, A's copy turns COMPLETED
// with B's reply last. Through the mail server: with B not running, A's task is left on M; B,
// started later, pulls it, answers, and the answer reaches A (directly or through M).
#include <signal.h>

#include <future>

#include <boost/asio/post.hpp>

#include "cmd/qovd/node.h"
#include "pkg/util/log.h"
#include "tests/cmd/mailbox_daemons.h"

namespace qov {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A node assembled in this process as the daemon assembles it.
struct InProcessNode {
  cmd::StopList stops;
  std::unique_ptr<cmd::Node> node;
  identity::QOVIdentity id = identity::NewIdentity().value();
  Context root = Context::WithCancel(Context::Background());

  InProcessNode(const fs::path& data_dir, std::vector<std::string> bootstrap,
                std::vector<std::string> mail_servers) {
    cmd::Config cfg = cmd::DefaultConfig();
    cfg.listen_port = 0;
    cfg.api_port = 0;
    cfg.data_dir = data_dir.string();
    cfg.relay_enabled = cfg.relay_client = false;
    cfg.bootstrap_peers = std::move(bootstrap);
    cfg.mail_server_peers = std::move(mail_servers);
    node = std::make_unique<cmd::Node>(cfg, stops);
    node->Assemble(id, root);
  }
  ~InProcessNode() {
    node->Shutdown();
    stops.RunReverse();
  }
  std::shared_ptr<a2a::A2ATaskService> tasks() { return node->tasks(); }
  // Creates the task on the node's network thread, as a request handler would.
  v1::A2ATask Send(const std::string& text, const std::string& to) {
    std::promise<Result<v1::A2ATask>> done;
    boost::asio::post(node->network(), [&] {
      done.set_value(
          tasks()->SendMessage(Context::Background(), tasks()->CreateMessage("user", text), to));
    });
    auto t = done.get_future().get();
    EXPECT_TRUE(t);
    return t ? t.value() : v1::A2ATask();
  }
  bool WaitState(const std::string& id, int state, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto t = tasks()->GetTask(Context::Background(), id);
      if (t && t.value().state() == state) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

class TaskDaemons : public test::MailDaemons {
 protected:
  void ExpectAnswered(InProcessNode& a, const std::string& id) {
    auto t = a.tasks()->GetTask(Context::Background(), id);
    ASSERT_TRUE(t);
    ASSERT_EQ(t.value().history_size(), 2);
    EXPECT_EQ(t.value().history(0).parts(0).text_part().text(), "hello B");
    EXPECT_EQ(t.value().history(1).role(), "agent");
    EXPECT_EQ(t.value().history(1).parts(0).text_part().text(),
              "收到你的消息：「hello B」。我是 Quillo，已处理完成！");
    EXPECT_EQ(t.value().context_id(), a.id.DID);
  }
};

TEST_F(TaskDaemons, DirectRoundTrip) {
  auto b_id = GiveIdentity("b");
  auto b = Start("b", "");
  std::string b_addr = ReadyAddr(*b);
  ASSERT_FALSE(b_addr.empty()) << b->Stderr();
  EXPECT_NE(b->Stderr().find("🃏 A2A layer ready (AgentCard + Task)"), std::string::npos);
  EXPECT_NE(b->Stderr().find("📬 A2A Task Mailbox fallback enabled"), std::string::npos);

  LogCapture logs;
  InProcessNode a(dir_ / "a", {b_addr}, {});
  auto task = a.Send("hello B", b_id.DID);
  ASSERT_TRUE(a.WaitState(task.task_id(), v1::A2A_TASK_STATE_COMPLETED, 30s)) << b->Stderr();
  ExpectAnswered(a, task.task_id());
  // The first send starts after SendMessage has returned.
  auto lines = logs.Lines();
  auto created = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("📤 A2A Task created: ") != std::string::npos;
  });
  auto sent = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find("📤 A2A message sent to " + b_id.DID.substr(0, 20)) != std::string::npos;
  });
  ASSERT_NE(sent, lines.end());
  EXPECT_LT(created, sent);
  EXPECT_TRUE(logs.Contains("🔄 A2A Task updated: " + task.task_id() + " from " +
                            b_id.DID.substr(0, 20) + " (state: A2A_TASK_STATE_COMPLETED)"));
  ASSERT_TRUE(b->WaitStderr("📤 Task update sent: " + task.task_id().substr(0, 16)));
  std::string b_log = b->Stderr();
  EXPECT_NE(b_log.find("🤖 A2A Task processing: " + task.task_id().substr(0, 20)),
            std::string::npos);
  EXPECT_NE(b_log.find("🤖 A2A Task received: " + task.task_id().substr(0, 20) +
                       " (state: A2A_TASK_STATE_PENDING)"),
            std::string::npos);
  b->Signal(SIGTERM);
  EXPECT_EQ(b->Wait(), 0);
}

TEST_F(TaskDaemons, ThroughTheMailServerWhileTheReceiverIsAway) {
  auto m = Start("m", MailConfig("m"));
  std::string m_addr = ReadyAddr(*m);
  ASSERT_FALSE(m_addr.empty()) << m->Stderr();
  std::string m_id = PeerOf(m_addr);
  auto b_id = GiveIdentity("b");

  LogCapture logs;
  InProcessNode a(dir_ / "a", {m_addr}, {m_id});
  auto task = a.Send("hello B", b_id.DID);
  auto stored = "📬 A2A message stored to Mailbox for " + b_id.DID.substr(0, 16);
  for (int i = 0; i < 700 && !logs.Contains(stored); i++) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(logs.Contains(stored));
  EXPECT_TRUE(logs.Contains("⚠️ Send A2A message failed: "));
  ASSERT_TRUE(m->WaitStderr("📬 Stored mail for " + b_id.DID.substr(0, 20) + ": " +
                            task.task_id().substr(0, 16)))
      << m->Stderr();
  EXPECT_EQ(a.tasks()->GetTask(Context::Background(), task.task_id()).value().state(),
            v1::A2A_TASK_STATE_PENDING);

  // B comes up, pulls its mail 5 s later and answers; the answer reaches A directly or through
  // M, which A pulls every 30 s.
  auto b =
      Start("b", "mail_server_peers:\n  - " + m_id + "\nbootstrap_peers:\n  - " + m_addr + "\n");
  ASSERT_FALSE(ReadyAddr(*b).empty()) << b->Stderr();
  ASSERT_TRUE(b->WaitStderr("📥 A2A Task received (offline): " + task.task_id().substr(0, 20) +
                                " (state: A2A_TASK_STATE_PENDING)",
                            30s))
      << b->Stderr();
  ASSERT_TRUE(a.WaitState(task.task_id(), v1::A2A_TASK_STATE_COMPLETED, 90s))
      << "B:\n"
      << b->Stderr() << "\nM:\n"
      << m->Stderr();
  ExpectAnswered(a, task.task_id());
  EXPECT_NE(b->Stderr().find("🤖 A2A Task processing: " + task.task_id().substr(0, 20)),
            std::string::npos);
  b->Signal(SIGTERM);
  m->Signal(SIGTERM);
  EXPECT_EQ(b->Wait(), 0);
  EXPECT_EQ(m->Wait(), 0);
}

}  // namespace
}  // namespace qov
