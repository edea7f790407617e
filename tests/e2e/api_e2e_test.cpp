// Three qovd daemons (a mail server M and two nodes A and B that bootstrap from it) driven only
// through their HTTP APIs: the node endpoints, direct messages acknowledged by the receiver,
// discovery, mail through M, a group, agent cards and a task answered by B's built-in agent.
// Runs in a loopback-only network namespace, so the fixed ports below are free.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/identity/did.h"
#include "tests/cmd/api/http_client.h"
#include "tests/support/process.h"

namespace qov::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

struct Daemon {
  std::string name;
  identity::QOVIdentity id;
  int listen_port;
  uint16_t api_port;
  std::unique_ptr<ChildProcess> proc;

  std::string Addr() const {
    return "/ip4/127.0.0.1/tcp/" + std::to_string(listen_port) + "/p2p/" + id.PeerID;
  }
  ordered_json Get(const std::string& target) const { return Http(api_port, "GET", target).JSON(); }
  ordered_json Post(const std::string& target,
                    const ordered_json& body = ordered_json::object()) const {
    return Http(api_port, "POST", target, body.dump()).JSON();
  }
  bool Logged(const std::string& needle) const {
    return proc->Stderr().find(needle) != std::string::npos;
  }
};

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return cond();
}

bool Contains(const ordered_json& list, const std::string& v) {
  if (!list.is_array()) return false;
  for (const auto& e : list) {
    if (e == v) return true;
  }
  return false;
}

class APIEndToEnd : public ::testing::Test {
 protected:
  fs::path dir_ = fs::temp_directory_path() / ("qovd-api-e2e-" + std::to_string(::getpid()));
  Daemon m_{"m", {}, 14001, 14101, nullptr};
  Daemon a_{"a", {}, 14002, 14102, nullptr};
  Daemon b_{"b", {}, 14003, 14103, nullptr};

  void SetUp() override {
    fs::remove_all(dir_);
    for (Daemon* d : {&m_, &a_, &b_}) {
      fs::create_directories(dir_ / d->name);
      d->id = identity::NewIdentity().value();
      ASSERT_TRUE(identity::SaveIdentity(d->id, (dir_ / d->name / "identity.json").string()));
    }
    Launch(m_, "mail_server: true\nmail_data_dir: " + (dir_ / "m-mail").string() + "\n");
    ASSERT_TRUE(m_.proc->WaitStdout("📡 QOV Node Ready", 60s)) << m_.proc->Stderr();
    std::string client =
        "bootstrap_peers:\n  - " + m_.Addr() + "\nmail_server_peers:\n  - " + m_.id.PeerID + "\n";
    Launch(a_, client);
    Launch(b_, client);
    for (Daemon* d : {&m_, &a_, &b_}) {
      ASSERT_TRUE(d->proc->WaitStdout("📡 QOV Node Ready", 60s)) << d->proc->Stderr();
      ASSERT_TRUE(Eventually([&] { return d->Get("/api/v1/status")["status"] == "running"; }))
          << d->name << ": " << d->proc->Stderr();
    }
  }
  void TearDown() override {
    for (Daemon* d : {&a_, &b_, &m_}) {
      if (!d->proc) continue;
      d->proc->Signal(SIGTERM);
      EXPECT_EQ(d->proc->Wait(20s), 0) << d->name;
    }
    fs::remove_all(dir_);
  }

  void Launch(Daemon& d, const std::string& extra) {
    std::string cfg = (dir_ / (d.name + ".yaml")).string();
    std::ofstream(cfg) << "data_dir: " << (dir_ / d.name).string()
                       << "\nlisten_port: " << d.listen_port << "\napi_port: " << d.api_port
                       << "\napi_host: 127.0.0.1\n"
                       << extra;
    d.proc = std::make_unique<ChildProcess>(std::vector<std::string>{QOVD_BINARY, "-config", cfg});
  }
};

TEST_F(APIEndToEnd, ThreeDaemonsThroughTheirAPIs) {
  // The node itself.
  auto ident = a_.Get("/api/v1/identity");
  EXPECT_EQ(ident["did"], a_.id.DID);
  EXPECT_EQ(ident["peer_id"], a_.id.PeerID);
  EXPECT_TRUE(Eventually([&] { return a_.Get("/api/v1/health")["status"] == "healthy"; }));
  EXPECT_TRUE(Contains(a_.Get("/api/v1/peers")["peers"], m_.id.PeerID));
  std::vector<std::string> topics;
  for (const auto& t : a_.Get("/api/v1/topics")) topics.push_back(t["name"]);
  EXPECT_NE(std::find(topics.begin(), topics.end(), "qov-global"), topics.end());
  EXPECT_NE(std::find(topics.begin(), topics.end(), "qov-discovery"), topics.end());
  auto status = m_.Get("/api/v1/status");
  EXPECT_TRUE(status.contains("mail_stats"));
  EXPECT_FALSE(a_.Get("/api/v1/status").contains("mail_stats"));

  // A direct message, acknowledged by its receiver.
  auto conn = a_.Post("/api/v1/connect", {{"address", b_.Addr()}});
  EXPECT_EQ(conn["status"], "connected") << conn.dump();
  EXPECT_TRUE(Contains(a_.Get("/api/v1/peers")["peers"], b_.id.PeerID));
  auto sent = a_.Post("/api/v1/message/send", {{"peer_id", b_.id.PeerID}, {"text", "hello B"}});
  ASSERT_EQ(sent["status"], "sent") << sent.dump();
  std::string msg_id = sent["message_id"];
  EXPECT_TRUE(
      Eventually([&] { return b_.Logged("📩 Received message from: " + a_.id.DID.substr(0, 30)); }));
  EXPECT_TRUE(Eventually([&] {
    return a_.Logged("⚠️ ACK for unknown message: " + msg_id.substr(0, 16));
  })) << a_.proc->Stderr();
  EXPECT_EQ(a_.Get("/api/v1/ack/status")["pending_count"], 0);

  // Discovery.
  EXPECT_EQ(a_.Post("/api/v1/dht/register")["status"], "ok");
  EXPECT_TRUE(Eventually([&] {
    EXPECT_EQ(b_.Post("/api/v1/gossip/announce")["status"], "ok");
    return Contains(a_.Get("/api/v1/gossip/cached-peers")["peers"], b_.id.PeerID);
  }));
  EXPECT_GE(a_.Get("/api/v1/gossip/stats")["announce_recv"].get<int>(), 1);
  auto resolved = a_.Get("/api/v1/dht/resolve?did=" + b_.id.DID);
  EXPECT_EQ(resolved["did"], b_.id.DID) << resolved.dump();

  // Mail for B through M; B's pull loop may take it before the API's pull does.
  auto mail = a_.Post("/api/v1/mailbox/deliver", {{"receiver_did", b_.id.DID}, {"text", "letter"}});
  EXPECT_EQ(mail["status"], "delivered") << mail.dump();
  auto pulled = b_.Post("/api/v1/mailbox/pull");
  EXPECT_TRUE(pulled["status"] == "ok" || pulled["status"] == "empty") << pulled.dump();
  if (pulled["status"] == "ok") {
    EXPECT_EQ(pulled["count"], 1);
  }
  EXPECT_TRUE(Eventually([&] { return b_.Logged("📬 Received 1 offline messages"); }));
  EXPECT_GE(m_.Get("/api/v1/mailbox/stats")["StoreCount"].get<int>(), 1);
  EXPECT_EQ(b_.Post("/api/v1/mailbox/pull")["status"], "empty");

  // A group: what A sends there, B logs.
  auto group = a_.Post("/api/v1/group/create", {{"name", "e2e crew"}});
  ASSERT_EQ(group["status"], "created") << group.dump();
  std::string gid = group["group_id"];
  EXPECT_EQ(b_.Post("/api/v1/group/join", {{"group_id", gid}})["status"], "joined");
  std::string heard =
      "👥 Group " + gid.substr(0, 16) + " message from " + a_.id.DID.substr(0, 20) + ": hello group";
  EXPECT_TRUE(Eventually([&] {
    EXPECT_EQ(a_.Post("/api/v1/group/send", {{"group_id", gid}, {"text", "hello group"}})["status"],
              "sent");
    return Eventually([&] { return b_.Logged(heard); }, 1s);
  })) << b_.proc->Stderr();
  EXPECT_EQ(a_.Get("/api/v1/group/list")[0]["group_id"], gid);
  EXPECT_EQ(b_.Get("/api/v1/group/info?group_id=" + gid)["group_id"], gid);

  // Agent cards: published on A, discovered and matched from B.
  // B's card service keeps the first card it learns for a DID, so B asks only once A's
  // announcement of the card has reached it.
  int announced = b_.Get("/api/v1/gossip/stats")["announce_recv"];
  auto pub = a_.Post("/api/v1/a2a/publish", {{"name", "alpha"}, {"capabilities", {"translate"}}});
  ASSERT_EQ(pub["status"], "published") << pub.dump();
  EXPECT_TRUE(Eventually(
      [&] { return b_.Get("/api/v1/gossip/stats")["announce_recv"].get<int>() > announced; }));
  ordered_json discovered;
  EXPECT_TRUE(Eventually([&] {
    discovered = b_.Get("/api/v1/a2a/discover?did=" + a_.id.DID);
    return discovered["card"]["name"] == "alpha";
  })) << discovered.dump()
      << "\n"
      << b_.proc->Stderr();
  EXPECT_TRUE(Eventually([&] {
    auto m = b_.Post("/api/v1/a2a/match", {{"capabilities", {"translate"}}});
    return m["count"] == 1 && m["agents"][0]["did"] == a_.id.DID;
  }));

  // A task for B's built-in agent, completed there and reported back to A.
  auto task = a_.Post("/api/v1/a2a/task/send", {{"receiver_did", b_.id.DID}, {"text", "do it"}});
  ASSERT_EQ(task["status"], "created") << task.dump();
  std::string task_id = task["task_id"];
  ordered_json got;
  EXPECT_TRUE(Eventually([&] {
    got = a_.Get("/api/v1/a2a/task/get?task_id=" + task_id);
    return got["state"] == "A2A_TASK_STATE_COMPLETED";
  })) << got.dump()
      << b_.proc->Stderr();
  EXPECT_EQ(got["history"], 2);
  EXPECT_EQ(got["task"]["history"][1]["role"], "agent");
  std::string reply = got["task"]["history"][1]["parts"][0]["Content"]["TextPart"]["text"];
  EXPECT_NE(reply.find("do it"), std::string::npos) << reply;
  EXPECT_EQ(a_.Get("/api/v1/a2a/task/list")["count"], 1);
}

}  // namespace
}  // namespace qov::test
