// The daemon from the outside: banners, identity file, signals and exit statuses.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/util/file.h"
#include "tests/support/process.h"

namespace qov {
namespace {

using test::ChildProcess;
namespace fs = std::filesystem;

// Gives each test its own directory with a config file, and starts the real binary on it. The data
// directory is only named here, not created, so a first start also shows that the daemon makes it.
class DaemonTest : public ::testing::Test {
 protected:
  fs::path dir_ = fs::temp_directory_path() / ("qovd-e2e-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  // Members initialise in declaration order, so this and data_ must stay below dir_, from which
  // they are built.
  std::string config_ = (dir_ / "config.yaml").string();
  std::string data_ = (dir_ / "data").string();

  void SetUp() override {
    // Clears what an earlier run with the same process ID may have left, since a leftover identity
    // file would change what a first start does.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Port 0 lets the system pick free ports, so tests do not collide with each other or with a
    // running daemon.
    std::ofstream(config_) << "data_dir: " << data_ << "\nlisten_port: 0\napi_port: 0\n"
                           << "mail_data_dir: " << (dir_ / "mail").string() << "\n";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<ChildProcess> Start(std::vector<std::string> args) {
    // The binary's path goes in front as the program to run, so callers pass only the flags.
    args.insert(args.begin(), QOVD_BINARY);
    return std::make_unique<ChildProcess>(args);
  }
};

std::string Separator() {
  std::string s;
  for (int i = 0; i < 53; i++) s += "\u2500";
  return s;
}

TEST_F(DaemonTest, StartsPrintsBannersAndStopsOnSigterm) {
  auto d = Start({"-config", config_});
  ASSERT_TRUE(d->WaitStdout("  PeerID: ")) << d->Stderr();
  ASSERT_TRUE(d->WaitStdout(Separator() + "\n" + "  DID:")) << d->Stdout();
  d->Signal(SIGTERM);
  ASSERT_EQ(d->Wait(), 0) << d->Stderr();
  std::string out = d->Stdout();
  // The banner echoes configured values, hence port 0 and not the port in use. Relay and
  // MailServer show the defaults, as the config file sets neither.
  std::string block1 = "🪽 QOV Node v1.0.0\n" + Separator() + "\n  Config:     " + config_ +
                       "\n  DataDir:    " + data_ +
                       "\n  ListenPort: 0\n  APIPort:    0\n  Relay:      true\n"
                       "  MailServer: false\n" + Separator() + "\n";
  EXPECT_TRUE(out.starts_with(block1)) << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("  DID:    (did:key:z\\S+)\n  PeerID: (\\S+)\n")));
  // The 57 characters are the 9 of "did:key:z" plus 48 more; the peer ID's 52 are the 8 of
  // "12D3KooW" plus 44.
  EXPECT_EQ(m[1].length(), 57);
  EXPECT_EQ(m[2].length(), 52);
  EXPECT_TRUE(m[2].str().starts_with("12D3KooW"));
  EXPECT_NE(out.find("\n📩 Received signal: terminated\n🛑 Shutting down...\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("👋 QOV Node stopped\n")) << out;

  std::string err = d->Stderr();
  // Log lines go to stderr with a date and time in front, while the banners on stdout carry none.
  EXPECT_TRUE(std::regex_search(err, std::regex("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} Loaded config from ")))
      << err;
  EXPECT_NE(err.find("Creating new identity..."), std::string::npos);

  // identity.json: 0600, five keys, and the same identity on the next start.
  std::string path = data_ + "/identity.json";
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto j = nlohmann::ordered_json::parse(ReadFile(path).value());
  EXPECT_EQ(j.size(), 5u);
  EXPECT_EQ(j["name"], "Tidewell Node");
  EXPECT_EQ(j["did"], m[1].str());

  // The second start reuses the data directory after the first process has exited, and must print
  // the same peer ID. It also covers the -config=path spelling.
  auto again = Start({"-config=" + config_});
  ASSERT_TRUE(again->WaitStdout("  PeerID: " + m[2].str()));
  again->Signal(SIGINT);
  ASSERT_EQ(again->Wait(), 0);
  EXPECT_NE(again->Stdout().find("📩 Received signal: interrupt"), std::string::npos);
  EXPECT_NE(again->Stderr().find("Loaded existing identity"), std::string::npos);
  EXPECT_EQ(again->Stderr().find("Creating new identity..."), std::string::npos);
}

TEST_F(DaemonTest, SecondSignalDoesNotCutShutdownShort) {
  auto d = Start({"-config", config_});
  ASSERT_TRUE(d->WaitStdout("📡 QOV Node Ready"));  // the orderly shutdown of a running node
  d->Signal(SIGINT);
  // The further signals wait for this line, so they arrive once shutdown has begun and are not
  // taken as the first one.
  ASSERT_TRUE(d->WaitStdout("🛑 Shutting down..."));
  d->Signal(SIGINT);
  d->Signal(SIGTERM);
  ASSERT_EQ(d->Wait(), 0);
  EXPECT_TRUE(d->Stdout().ends_with("👋 QOV Node stopped\n"));
  // SIGTERM would be announced as "terminated", so its absence shows that later signals are not
  // reported either.
  EXPECT_EQ(d->Stdout().find("terminated"), std::string::npos);
}

// An identity file that parses as JSON but is not accepted does not stop the start: the daemon
// writes a new identity over it, keeping neither the old name nor the old DID.
TEST_F(DaemonTest, EditedIdentityIsReplaced) {
  fs::create_directories(data_);
  std::string path = data_ + "/identity.json";
  std::ofstream(path) << R"({"did":"did:key:zQebopFYJ38n2fWFFvw1vv7A5tZttyfZSFrdM6f91cwucRuAw",)"
                      << R"("private_key":"","public_key":"","peer_id":"x","name":"Old"})";
  auto d = Start({"-config", config_});
  ASSERT_TRUE(d->WaitStdout("  PeerID: "));
  d->Signal(SIGTERM);
  ASSERT_EQ(d->Wait(), 0);
  EXPECT_NE(d->Stderr().find("Creating new identity..."), std::string::npos);
  auto j = nlohmann::json::parse(ReadFile(path).value());
  EXPECT_EQ(j["name"], "Tidewell Node");
  EXPECT_NE(j["did"], "did:key:zQebopFYJ38n2fWFFvw1vv7A5tZttyfZSFrdM6f91cwucRuAw");
}

TEST_F(DaemonTest, MissingConfigRunsOnDefaultsButShowsThePath) {
  // The defaults put data under /opt: the daemon gets a private, empty /opt for this run.
  setenv("QOV_PRIVATE_OPT", "1", 1);
  std::string missing = (dir_ / "missing.yaml").string();
  auto d = Start({"-config", missing});
  // Cleared before the first assertion that could leave the test early, so the variable does not
  // reach daemons started by later tests.
  unsetenv("QOV_PRIVATE_OPT");
  ASSERT_TRUE(d->WaitStdout("  Config:     " + missing + "\n"));
  ASSERT_TRUE(d->WaitStdout("  PeerID: "));
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(), 0);
  EXPECT_NE(d->Stderr().find("Config file not found (" + missing + "), using defaults"),
            std::string::npos);
  // The default data directory in the banner shows that nothing from the fixture's own config file
  // was used.
  EXPECT_NE(d->Stdout().find("  DataDir:    /opt/tidewell-qov/data\n"), std::string::npos);
}

// Help exits with 0 and a bad command line with 2. Both write to stderr and leave stdout empty, so
// no banner is printed, and the process ends without a signal.
TEST_F(DaemonTest, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* stderr_has;
  } cases[] = {
      {{"-h"}, 0, "Usage of qovd:\n  -config string\n"},
      {{"--help"}, 0, "config file path"},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus\nUsage of qovd:"},
      {{"-config"}, 2, "flag needs an argument: -config"},
  };
  for (const auto& c : cases) {
    auto d = Start(c.args);
    EXPECT_EQ(d->Wait(), c.status);
    EXPECT_NE(d->Stderr().find(c.stderr_has), std::string::npos) << d->Stderr();
    EXPECT_EQ(d->Stdout(), "");
  }
}

}  // namespace
}  // namespace qov
