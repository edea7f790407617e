// One mail-server daemon against qov-hostile-peer, in a loopback-only network namespace. Each
// case runs one attack and then checks that the daemon is still there: it answers a ping from
// a fresh peer, answers a discovery question for its own keys with its own true record, and
// its resident memory stays under kMaxRSS. The daemon's primary mail server is the hostile
// peer too (serve-mail), which hands it forged mail.
//
// A case that kills the daemon fails, and the next case starts a new one on the same data.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/process.h"

namespace qov {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using test::ChildProcess;
namespace fs = std::filesystem;

// The bound on the daemon's resident memory after any attack.
constexpr int64_t kMaxRSS = int64_t{256} << 20;

std::string ToolPath() {
  std::string daemon = QOVD_BINARY;
  return daemon.substr(0, daemon.rfind('/')) + "/qov-hostile-peer";
}

std::string Tail(const std::string& s, size_t n = 4000) {
  return s.size() <= n ? s : "..." + s.substr(s.size() - n);
}

size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
  return n;
}

// What one run of the tool reported.
struct ToolRun {
  int status = -1;
  std::vector<Json> events;
  std::string out, err;

  std::vector<Json> All(const std::string& event) const {
    std::vector<Json> found;
    for (const auto& e : events) {
      if (e.value("event", "") == event) found.push_back(e);
    }
    return found;
  }
  Json First(const std::string& event) const {
    auto all = All(event);
    return all.empty() ? Json() : all.front();
  }
  std::string Dump() const { return "status " + std::to_string(status) + "\n" + out + Tail(err); }
};

ToolRun RunTool(std::vector<std::string> args, std::chrono::seconds limit = 60s) {
  args.insert(args.begin(), ToolPath());
  ChildProcess p(args);
  ToolRun r;
  r.status = p.Wait(limit);
  r.out = p.Stdout();
  r.err = p.Stderr();
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    auto j = Json::parse(line, nullptr, false);
    if (!j.is_discarded()) r.events.push_back(std::move(j));
  }
  return r;
}

// VmRSS of a process in bytes; -1 when it cannot be read.
int64_t ResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

class HostilePeer : public ::testing::Test {
 protected:
  static inline fs::path dir_;
  static inline std::unique_ptr<ChildProcess> mail_;  // the hostile mail server
  static inline std::string mail_peer_, mail_addr_;
  static inline std::unique_ptr<ChildProcess> daemon_;
  static inline std::string addr_, peer_, did_;
  static inline Json record_;  // the daemon's own record, as it answered before any attack
  static inline std::string setup_error_;

  static void SetUpTestSuite() {
    if (std::string(getenv("QOV_IN_NETNS") ? getenv("QOV_IN_NETNS") : "") != "1") {
      setup_error_ = "run under scripts/run-isolated.sh: daemons only in a loopback-only namespace";
      return;
    }
    dir_ = fs::temp_directory_path() / ("qovd-hostile-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    mail_ = std::make_unique<ChildProcess>(std::vector<std::string>{ToolPath(), "serve-mail"});
    if (!mail_->WaitStdout("\"event\":\"ready\"")) {
      setup_error_ = "serve-mail did not start: " + mail_->Stdout() + mail_->Stderr();
      return;
    }
    auto ready = Json::parse(mail_->Stdout().substr(0, mail_->Stdout().find('\n')));
    mail_peer_ = ready["peer_id"];
    mail_addr_ = ready["addr"];
    std::ofstream(dir_ / "qovd.yaml")
        << "data_dir: " << (dir_ / "data").string() << "\nlisten_port: 0\napi_port: 0\n"
        << "relay_enabled: false\nrelay_client: false\n"
        << "mail_server: true\nmail_data_dir: " << (dir_ / "mail").string() << "\n"
        << "bootstrap_peers:\n  - " << mail_addr_ << "\n"
        << "mail_server_peers:\n  - " << mail_peer_ << "\n";
    setup_error_ = StartDaemon();
  }

  static void TearDownTestSuite() {
    if (daemon_ && daemon_->Wait(30ms) == -1) {
      daemon_->Signal(SIGTERM);
      daemon_->Wait(20s);
    }
    daemon_.reset();
    mail_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Starts the daemon on the suite's configuration; an error text when it did not come up.
  static std::string StartDaemon() {
    daemon_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{QOVD_BINARY, "-config", (dir_ / "qovd.yaml").string()});
    if (!daemon_->WaitStdout("📡 QOV Node Ready", 30s) || !daemon_->WaitStdout("  Addr[0]: ", 5s)) {
      return "the daemon did not start:\n" + Tail(daemon_->Stderr());
    }
    std::smatch m;
    std::string out = daemon_->Stdout();
    if (!std::regex_search(out, m, std::regex("  Addr\\[0\\]: (\\S+)\n"))) return "no address";
    addr_ = m[1];
    peer_ = addr_.substr(addr_.rfind('/') + 1);
    if (!std::regex_search(out, m, std::regex("  DID:    (did:key:z\\S+)\n"))) return "no DID";
    did_ = m[1];
    if (record_.is_null()) {
      auto probe = RunTool({"probe", "--daemon", addr_});
      auto answers = probe.First("answers");
      if (probe.status != 0 || !answers.is_object()) return "first probe failed: " + probe.Dump();
      auto rec = answers["answers"].value("/qov/peer/" + peer_, Json());
      if (!rec.is_string()) return "the daemon did not answer for its own record";
      record_ = Json::parse(rec.get<std::string>(), nullptr, false);
    }
    return "";
  }

  void SetUp() override {
    if (!setup_error_.empty()) GTEST_FAIL() << setup_error_;
    if (daemon_->Wait(30ms) != -1) {
      // Killed by the case before; this one gets a fresh process on the same data.
      setup_error_ = StartDaemon();
      if (!setup_error_.empty()) GTEST_FAIL() << setup_error_;
    }
    log_start_ = daemon_->Stderr().size();
  }

  // The daemon's log since this case began.
  std::string Log() const { return daemon_->Stderr().substr(log_start_); }
  ToolRun Attack(std::vector<std::string> args, std::chrono::seconds limit = 60s) {
    args.insert(args.begin() + 1, {"--daemon", addr_});
    return RunTool(args, limit);
  }

  // Parses the record a "/qov/peer/" answer carries.
  static Json Record(const Json& answer) {
    if (!answer.is_string()) return Json();
    return Json::parse(answer.get<std::string>(), nullptr, false);
  }

  // The daemon is alive, answers a ping and a discovery question from a fresh peer with its own
  // true record, and stays within kMaxRSS.
  void ExpectHealthy() {
    int status = daemon_->Wait(30ms);
    ASSERT_EQ(status, -1) << "the daemon exited with status " << status << "\n" << Tail(Log());
    auto probe = RunTool({"probe", "--daemon", addr_});
    ASSERT_EQ(probe.status, 0) << probe.Dump() << "\ndaemon:\n" << Tail(Log());
    EXPECT_TRUE(probe.First("ping").contains("rtt_us")) << probe.Dump();
    Json answers = probe.First("answers")["answers"];
    EXPECT_EQ(answers["/qov/did/" + did_], peer_) << answers.dump();
    Json rec = Record(answers["/qov/peer/" + peer_]);
    EXPECT_EQ(rec.value("did", ""), did_) << answers.dump();
    EXPECT_EQ(rec.value("name", ""), record_.value("name", "?")) << answers.dump();
    int64_t rss = ResidentBytes(daemon_->pid());
    ASSERT_GT(rss, 0);
    EXPECT_LT(rss, kMaxRSS) << "resident memory " << (rss >> 20) << " MiB";
    RecordProperty("daemon_rss_mib", static_cast<int>(rss >> 20));
  }

  size_t log_start_ = 0;
};

TEST_F(HostilePeer, DeeplyNestedJSONIsRefusedUnread) {
  auto r = Attack({"deep-json", "--depth", "100000"});
  EXPECT_EQ(r.status, 0) << r.Dump() << "\ndaemon:\n" << Tail(Log());
  EXPECT_EQ(r.All("sent").size(), 4u) << r.Dump();
  EXPECT_EQ(r.First("mail").value("answered", true), false) << r.Dump();
  EXPECT_EQ(Count(Log(), "❌ GossipDiscovery: HandleMessage unmarshal error: "), 4u) << Tail(Log());
  EXPECT_EQ(Count(Log(), "📬 Invalid mailbox request: "), 1u) << Tail(Log());
  ExpectHealthy();
}

TEST_F(HostilePeer, ForgedAnnouncementsReplaceNoRecord) {
  auto r = Attack({"forge-announce"});
  ASSERT_EQ(r.status, 0) << r.Dump() << "\ndaemon:\n" << Tail(Log());
  Json honest = r.First("honest");
  std::string n_peer = honest["peer_id"], n_did = honest["did"];
  Json answers = r.First("answers")["answers"];
  // The daemon's own record, not the one announced in its name.
  Json own = Record(answers["/qov/peer/" + peer_]);
  EXPECT_EQ(own.value("did", ""), did_) << answers.dump();
  EXPECT_EQ(own.value("name", ""), record_.value("name", "?")) << answers.dump();
  EXPECT_EQ(answers["/qov/did/" + did_], peer_);
  // The honest peer's record, as it announced it itself.
  Json other = Record(answers["/qov/peer/" + n_peer]);
  EXPECT_EQ(other.value("did", ""), n_did) << answers.dump();
  EXPECT_EQ(other.value("name", ""), "honest") << answers.dump();
  EXPECT_EQ(answers["/qov/did/" + n_did], n_peer);
  // A forged card's capability was not filed either.
  EXPECT_TRUE(answers["/qov/cap/forged"].is_null()) << answers.dump();
  ExpectHealthy();
}

TEST_F(HostilePeer, AnswersNobodyAskedForAreNotTaken) {
  auto r = Attack({"forge-response"});
  ASSERT_EQ(r.status, 0) << r.Dump() << "\ndaemon:\n" << Tail(Log());
  Json answers = r.First("answers")["answers"];
  ASSERT_EQ(answers.size(), 6u) << r.Dump();
  for (const auto& [key, value] : answers.items()) {
    if (key == "/qov/peer/" + peer_) {
      EXPECT_EQ(Record(value).value("name", ""), record_.value("name", "?")) << key;
    } else if (key == "/qov/did/" + did_) {
      EXPECT_EQ(value, peer_) << key;
    } else {
      EXPECT_TRUE(value.is_null()) << key << " was taken: " << value.dump();
    }
  }
  ExpectHealthy();
}

TEST_F(HostilePeer, AnnouncementFloodFromFreshKeysStaysBounded) {
  auto r = Attack({"flood", "--count", "2000", "--seconds", "30"}, 120s);
  ASSERT_EQ(r.status, 0) << r.Dump() << "\ndaemon:\n" << Tail(Log());
  Json flood = r.First("flood");
  EXPECT_EQ(flood["sent"], 2000) << r.Dump();
  // The flood reached the discovery layer: the daemon took the last of those records.
  Json answers = r.First("answers")["answers"];
  ASSERT_TRUE(answers["/qov/peer/" + flood["last"].get<std::string>()].is_string())
      << answers.dump();
  // What it keeps is bounded: not every peer that named the capability is on its list, and
  // records of 256 KiB are not kept at all.
  Json cap = answers["/qov/cap/flood"];
  Json list = cap.is_string() ? Json::parse(cap.get<std::string>(), nullptr, false) : Json();
  ASSERT_TRUE(list.is_array()) << answers.dump();
  EXPECT_LT(list.size(), 2000u);
  Json oversized = flood["oversized"];
  ASSERT_FALSE(oversized.empty());
  for (const auto& peer : oversized) {
    EXPECT_TRUE(answers["/qov/peer/" + peer.get<std::string>()].is_null()) << peer;
  }
  ExpectHealthy();
}

TEST_F(HostilePeer, MailForJunkReceiversIsRefused) {
  auto r = Attack({"mail-junk"});
  ASSERT_EQ(r.status, 0) << r.Dump() << "\ndaemon:\n" << Tail(Log());
  std::map<std::string, std::pair<std::string, std::string>> want = {
      {"not-a-did", {"error", "invalid receiver DID"}},
      {"other-method", {"error", "invalid receiver DID"}},
      {"bad-key", {"error", "invalid receiver DID"}},
      {"secp256k1-key", {"error", "invalid receiver DID"}},
      {"line-feed", {"error", "invalid receiver DID"}},
      {"trailing-junk", {"error", "invalid receiver DID"}},
      {"huge", {"error", "invalid receiver DID"}},
      {"empty", {"error", "receiver_did and envelope required"}},
      {"valid", {"ok", ""}},
  };
  auto stores = r.All("store");
  ASSERT_EQ(stores.size(), want.size()) << r.Dump();
  for (const auto& s : stores) {
    const auto& w = want.at(s["case"]);
    EXPECT_EQ(s["status"], w.first) << s.dump();
    EXPECT_EQ(s["error"], w.second) << s.dump();
  }
  ExpectHealthy();
}

TEST_F(HostilePeer, MailboxHoldsNoMoreThanItsQuota) {
  auto r = Attack({"mail-quota", "--count", "1001"}, 120s);
  ASSERT_EQ(r.status, 0) << r.Dump() << "\ndaemon:\n" << Tail(Log());
  Json quota = r.First("quota");
  EXPECT_EQ(quota["ok"], 1000) << quota.dump();
  EXPECT_EQ(quota["errors"], Json({{"mailbox full (1000 messages)", 1}})) << quota.dump();
  EXPECT_EQ(r.First("fetched")["count"], 1000) << r.Dump();
  ExpectHealthy();
}

TEST_F(HostilePeer, SenderQuotaStopsOneSenderFillingTheDisk) {
  // 3 MB envelopes from one sender: the 256 MiB per-sender quota refuses the 90th at the latest.
  auto r = Attack({"mail-quota", "--count", "100", "--size", "3000000", "--parallel", "2"}, 120s);
  ASSERT_EQ(r.status, 0) << r.Dump() << "\ndaemon:\n" << Tail(Log());
  Json quota = r.First("quota");
  EXPECT_LE(quota["ok"].get<int64_t>() * 3000000, int64_t{256} << 20) << quota.dump();
  bool refused = false;
  Json errors = quota["errors"];
  for (const auto& [err, n] : errors.items()) {
    EXPECT_TRUE(err.starts_with("sender quota exceeded (")) << quota.dump();
    refused = true;
  }
  EXPECT_TRUE(refused) << quota.dump();
  ExpectHealthy();
}

TEST_F(HostilePeer, WaitingMailIsNotReplacedByAnotherSender) {
  auto r = Attack({"mail-replace"});
  ASSERT_EQ(r.status, 0) << r.Dump() << "\ndaemon:\n" << Tail(Log());
  std::map<std::string, std::string> status;
  for (const auto& s : r.All("store")) status[s["case"]] = s["status"];
  EXPECT_EQ(status["original"], "ok");
  EXPECT_EQ(status["replacement"], "error");
  EXPECT_EQ(status["impostor"], "error");
  Json fetched = r.First("fetched");
  ASSERT_EQ(fetched["messages"].size(), 1u) << fetched.dump();
  Json m = fetched["messages"][0];
  EXPECT_EQ(m["id"], fetched["id"]);
  EXPECT_EQ(m["text"], "original");
  EXPECT_EQ(m["sender"], fetched["first_sender"]);
  EXPECT_EQ(r.First("refetched")["status"], "empty") << r.Dump();
  ExpectHealthy();
}

TEST_F(HostilePeer, PulledMailWithForgedSignaturesIsNotHandedOn) {
  // The daemon pulls from the hostile mail server 5 s after it starts, then every 30 s; each
  // answer holds one genuine envelope and two that name another DID without its signature.
  ASSERT_TRUE(daemon_->WaitStderr("offline messages", 45s)) << Tail(daemon_->Stderr());
  ASSERT_TRUE(mail_->WaitStdout("\"op\":\"fetch\"", 5s)) << mail_->Stdout();
  std::string log = daemon_->Stderr();
  EXPECT_NE(log.find("📬 Received 1 offline messages"), std::string::npos) << Tail(log);
  EXPECT_EQ(log.find("📬 Received 2 offline messages"), std::string::npos) << Tail(log);
  EXPECT_EQ(log.find("📬 Received 3 offline messages"), std::string::npos) << Tail(log);
  EXPECT_NE(log.find("⚠️ Dropped offline message pulled-forged-"), std::string::npos)
      << Tail(log);
  EXPECT_NE(log.find("⚠️ Dropped offline message pulled-unsigne"), std::string::npos)
      << Tail(log);
  // All three are acknowledged, the forged ones too, so that they do not come back.
  ASSERT_TRUE(mail_->WaitStdout("\"op\":\"ack\"", 15s)) << mail_->Stdout();
  Json ready = Json::parse(mail_->Stdout().substr(0, mail_->Stdout().find('\n')));
  std::set<std::string> acked;
  std::istringstream lines(mail_->Stdout());
  for (std::string line; std::getline(lines, line);) {
    auto j = Json::parse(line, nullptr, false);
    if (j.is_discarded() || j.value("op", "") != "ack") continue;
    for (const auto& id : j["message_ids"]) acked.insert(id.get<std::string>());
  }
  for (const char* which : {"genuine", "forged", "unsigned"}) {
    EXPECT_TRUE(acked.contains(ready[which].get<std::string>())) << which;
  }
  ExpectHealthy();
}

TEST_F(HostilePeer, EnvelopesInAnotherNodesNameAreNotRepublished) {
  auto r = Attack({"envelope-republish"});
  ASSERT_EQ(r.status, 0) << r.Dump() << "\ndaemon:\n" << Tail(Log());
  for (const auto& e : r.All("envelope")) EXPECT_TRUE(e["acked"].get<bool>()) << e.dump();
  // The sender's own envelope on a topic the daemon is in is re-published: the listener hears
  // re-publications.
  ASSERT_TRUE(r.First("control")["republished"].get<bool>()) << r.Dump();
  std::vector<std::string> republished;
  Json cases = r.First("republished")["cases"];
  for (const auto& c : cases) republished.push_back(c["case"]);
  EXPECT_EQ(republished, std::vector<std::string>{"own-global"}) << r.Dump();
  Json topics = r.First("joined")["topics"];
  ASSERT_EQ(topics.size(), 3u) << r.Dump();
  for (const auto& [topic, joined] : topics.items()) {
    EXPECT_EQ(joined.get<bool>(), topic == "qov-global") << topic;
  }
  ExpectHealthy();
}

}  // namespace
}  // namespace qov
