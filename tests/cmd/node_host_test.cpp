// Daemons on one loopback: the host at start-up, custom bootstrap dialling, announce addresses
// and the fatal start-up errors.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "pkg/libp2p/crypto/keys.h"
#include "pkg/libp2p/multiformats/peer_id.h"
#include "tests/support/process.h"

namespace qov {
namespace {

using test::ChildProcess;
namespace fs = std::filesystem;

// Runs real daemon processes and judges them from outside, by stdout, stderr and exit status. A
// test writes a YAML config through Start, waits for the ready banner, takes the daemon's address
// from it and may feed that address or its port into the config of a second daemon. Daemons meant
// to run are stopped with SIGTERM and must exit with 0, while those with a bad config must exit
// with 1 by themselves. Configs and data directories live under one directory per test, removed at
// both ends.
class NodeHostTest : public ::testing::Test {
 protected:
  // Process ID plus test name keeps test processes that run at the same time out of each other's
  // directories.
  fs::path dir_ = fs::temp_directory_path() /
                  ("qovd-host-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  void SetUp() override {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Starts a daemon whose config is `extra` plus its own data directory and free ports.
  std::unique_ptr<ChildProcess> Start(const std::string& name, const std::string& extra) {
    std::string cfg = (dir_ / (name + ".yaml")).string();
    std::string base = "data_dir: " + (dir_ / name).string() + "\napi_port: 0\n";
    // A test that sets its own listen_port gets no default, so the key stands in the config only
    // once.
    if (extra.find("listen_port:") == std::string::npos) base += "listen_port: 0\n";
    // The temporary stream closes at the end of this statement, so the config is fully on disk
    // before the child starts.
    std::ofstream(cfg) << base << extra;
    return std::make_unique<ChildProcess>(std::vector<std::string>{QOVD_BINARY, "-config", cfg});
  }

  // The first "Addr[0]: ..." of the ready banner.
  static std::string FirstAddr(const ChildProcess& d) {
    std::smatch m;
    std::string out = d.Stdout();
    // The match needs the line's final newline, so a half-read address gives "" rather than a
    // cut-off one. The output is held in a local because the match results point into it.
    if (!std::regex_search(out, m, std::regex("  Addr\\[0\\]: (\\S+)\n"))) return "";
    return m[1];
  }
};

std::string RandomPeerID() {
  return libp2p::PeerId::FromPublicKey(libp2p::crypto::Ed25519PrivateKey::Generate().value().GetPublic())
      .ToBase58();
}

TEST_F(NodeHostTest, ReadyBannerListsAddressesThenAnnounced) {
  auto d = Start("a", "announce_addresses: [\"/ip4/203.0.113.7/tcp/4001\"]\napi_host: 0.0.0.0\n");
  ASSERT_TRUE(d->WaitStdout("📡 QOV Node Ready")) << d->Stderr();
  ASSERT_TRUE(d->WaitStdout("/ip4/203.0.113.7/tcp/4001/p2p/"));
  d->Signal(SIGTERM);
  ASSERT_EQ(d->Wait(), 0);
  std::string out = d->Stdout();
  std::smatch m;
  // Exactly one space may precede the ID here, so the banner's padded PeerID line cannot match;
  // the ID comes from another line and is then compared with the banner.
  ASSERT_TRUE(std::regex_search(out, m, std::regex("  PeerID: (\\S+)\n")));
  std::string id = m[1];
  std::string ready = out.substr(out.find("\n📡 QOV Node Ready\n"));
  EXPECT_NE(ready.find("  PeerID:     " + id + "\n  API:        http://127.0.0.1:0\n"
                       "  Mail Server: false\n  Topics:     "),
            std::string::npos)
      << ready;
  // Own addresses first (loopback only in this namespace), the announced one last.
  std::regex addr_line("  Addr\\[(\\d+)\\]: (\\S+)/p2p/(\\S+)\n");
  std::vector<std::string> addrs;
  for (auto it = std::sregex_iterator(ready.begin(), ready.end(), addr_line); it != std::sregex_iterator(); ++it) {
    // The count so far is the expected index: the first line must say 0, the next 1, without gaps.
    EXPECT_EQ(std::stoul((*it)[1]), addrs.size());
    EXPECT_EQ((*it)[3], id);
    addrs.push_back((*it)[2]);
  }
  ASSERT_GE(addrs.size(), 2u);
  // A port that starts with 1-9 shows that the configured 0 was replaced by a real one.
  EXPECT_TRUE(std::regex_match(addrs[0], std::regex("/ip4/127\\.0\\.0\\.1/tcp/[1-9]\\d*")));
  EXPECT_EQ(addrs.back(), "/ip4/203.0.113.7/tcp/4001");
  EXPECT_NE(d->Stderr().find("Using 5 public DHT bootstrap peers (no custom configured)"), std::string::npos);
  EXPECT_NE(d->Stderr().find("Identity persisted to " + (dir_ / "a").string() + "/identity.json"),
            std::string::npos);
}

TEST_F(NodeHostTest, CustomBootstrapPeersAreDialledInOrderWithRetries) {
  auto a = Start("a", "");
  ASSERT_TRUE(a->WaitStdout("📡 QOV Node Ready"));
  // The banner title can arrive before the address lines, so wait for a closing rule before
  // parsing Addr[0].
  ASSERT_TRUE(a->WaitStdout("─\n", std::chrono::seconds(5)));
  std::string addr_a = FirstAddr(*a);
  ASSERT_FALSE(addr_a.empty()) << a->Stdout();
  std::string id_a = addr_a.substr(addr_a.rfind('/') + 1);
  std::string dead_id = RandomPeerID();
  // The second peer listens nowhere: three attempts, 2 s apart, before the third is tried.
  auto b = Start("b", "bootstrap_peers:\n  - " + addr_a + "\n  - /ip4/127.0.0.1/tcp/1/p2p/" + dead_id +
                          "\n  - " + addr_a + "\n");
  ASSERT_TRUE(b->WaitStdout("📡 QOV Node Ready", std::chrono::seconds(30))) << b->Stderr();
  b->Signal(SIGTERM);
  a->Signal(SIGTERM);
  EXPECT_EQ(b->Wait(), 0);
  EXPECT_EQ(a->Wait(), 0);

  std::string log = b->Stderr();
  // Log form of a peer ID: first two characters, a star, last six. For example, 12D3KooWabcdef
  // becomes <peer.ID 12*abcdef>.
  std::string short_a = "<peer.ID " + id_a.substr(0, 2) + "*" + id_a.substr(id_a.size() - 6) + ">";
  std::string short_dead = "<peer.ID " + dead_id.substr(0, 2) + "*" + dead_id.substr(dead_id.size() - 6) + ">";
  std::vector<std::string> want = {
      "Using 3 custom bootstrap peers",
      "🔗 Connected to bootstrap " + short_a,
      "⚠️ Connect to bootstrap " + short_dead + " (attempt 1/3): ",
      "⚠️ Connect to bootstrap " + short_dead + " (attempt 2/3): ",
      "⚠️ Connect to bootstrap " + short_dead + " failed after 3 attempts: ",
      "🔗 Connected to bootstrap " + short_a,
  };
  size_t pos = 0;
  for (const auto& w : want) {
    size_t found = log.find(w, pos);
    ASSERT_NE(found, std::string::npos) << "missing in order: " << w << "\n" << log;
    // Searching on from the end of the last match enforces the order, and makes the final
    // "Connected" line a second one, logged after the failures.
    pos = found + w.size();
  }
  // Two 2-second pauses between the failed attempts.
  std::regex stamp("(\\d\\d):(\\d\\d):(\\d\\d) ⚠️ Connect to bootstrap .* \\(attempt 1/3\\)");
  std::smatch m1, m3;
  ASSERT_TRUE(std::regex_search(log, m1, stamp));
  ASSERT_TRUE(std::regex_search(log, m3, std::regex("(\\d\\d):(\\d\\d):(\\d\\d) ⚠️ Connect to bootstrap .* failed after 3 attempts")));
  // Seconds since midnight: 12:00:59 gives 43259 and 12:01:03 gives 43263, a difference of 4.
  auto secs = [](const std::smatch& m) { return std::stoi(m[1]) * 3600 + std::stoi(m[2]) * 60 + std::stoi(m[3]); };
  EXPECT_GE(secs(m3) - secs(m1), 3);  // 4 s of pauses, whole-second stamps
}

TEST_F(NodeHostTest, FatalStartupErrors) {
  // The cases fail at different stages: a valid address without a peer ID, text that is no
  // multiaddr, and an announce address rejected while the host is created.
  struct Case {
    std::string config;
    std::string log_has;
  } cases[] = {
      {"bootstrap_peers: [\"/ip4/127.0.0.1/tcp/4001\"]\n",
       "parse bootstrap peers: parse peer info /ip4/127.0.0.1/tcp/4001: "},
      {"bootstrap_peers: [\"garbage\"]\n", "parse bootstrap peers: parse multiaddr garbage: "},
      {"announce_addresses: [\"not an addr\"]\n",
       "create host: parse announce address \"not an addr\": "},
  };
  for (const auto& c : cases) {
    // The name is reused, so each case overwrites the config of the one before, which has already
    // exited.
    auto d = Start("f", c.config);
    EXPECT_EQ(d->Wait(), 1) << c.config;
    EXPECT_NE(d->Stderr().find(c.log_has), std::string::npos) << d->Stderr();
    EXPECT_EQ(d->Stdout().find("QOV Node Ready"), std::string::npos);
  }
  // The listen port is taken: the host cannot be created.
  auto a = Start("a", "");
  ASSERT_TRUE(a->WaitStdout("📡 QOV Node Ready"));
  ASSERT_TRUE(a->WaitStdout("─\n", std::chrono::seconds(5)));
  std::string port = std::regex_replace(FirstAddr(*a), std::regex(".*/tcp/(\\d+)/.*"), "$1");
  auto b = Start("b", "listen_port: " + port + "\n");
  // The first daemon must keep running until this exit, since it is what holds the port.
  EXPECT_EQ(b->Wait(), 1);
  EXPECT_NE(b->Stderr().find("create host: create libp2p host: "), std::string::npos) << b->Stderr();
  a->Signal(SIGTERM);
  EXPECT_EQ(a->Wait(), 0);
}

}  // namespace
}  // namespace qov
