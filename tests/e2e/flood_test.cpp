// A daemon with the usual desktop limit of 1,024 open files against connection floods from one
// and from many loopback addresses (qov-flood), in a loopback-only network namespace. During and
// after each flood a fresh peer from another address must get a ping answered, the daemon must
// not spin or fill its log, and once the flood is over its memory must come back near its idle
// size.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace qov {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
namespace fs = std::filesystem;

std::string BuildDir() {
  std::string daemon = QOVD_BINARY;
  return daemon.substr(0, daemon.rfind('/'));
}

int64_t ResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

// CPU time the process has used, user and system.
std::chrono::duration<double> CPUTime(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; i++) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return std::chrono::duration<double>(double(utime + stime) / double(sysconf(_SC_CLK_TCK)));
}

int OpenFiles(pid_t pid) {
  int n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) n++;
  return n;
}

class FloodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(getenv("QOV_IN_NETNS") ? getenv("QOV_IN_NETNS") : "") != "1") {
      GTEST_SKIP() << "run under scripts/run-isolated.sh: daemons only in a loopback-only namespace";
    }
    dir_ = fs::temp_directory_path() / ("qovd-flood-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "qovd.yaml") << "data_dir: " << (dir_ / "data").string()
                                      << "\nlisten_port: 0\napi_port: 0\nrelay_enabled: false\n"
                                      << "relay_client: false\nbootstrap_peers:\n  - "
                                      << "/ip4/127.0.0.1/tcp/9/p2p/"
                                      << "12D3KooWGzxzKZYveHXtpG6AsrUJBcWxHBFS2HsEoGTxrMLvKXtf\n";
    daemon_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "prlimit", "--nofile=1024:1024", QOVD_BINARY, "-config", (dir_ / "qovd.yaml").string()});
    ASSERT_TRUE(daemon_->WaitStdout("  Addr[0]: ", 60s)) << daemon_->Stderr();
    std::smatch m;
    std::string out = daemon_->Stdout();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("  Addr\\[0\\]: (/ip4/127\\.0\\.0\\.1/tcp/(\\d+)/p2p/\\S+)\n")))
        << out;
    addr_ = m[1];
    port_ = m[2];
    ASSERT_TRUE(Probe(20s)) << daemon_->Stderr();
    std::this_thread::sleep_for(1s);
    idle_rss_ = ResidentBytes(daemon_->pid());
  }
  void TearDown() override {
    if (daemon_) {
      daemon_->Signal(SIGTERM);
      daemon_->Wait(20s);
    }
    fs::remove_all(dir_);
  }

  // A fresh peer's ping, tried until it is answered or the limit passes.
  bool Probe(std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    do {
      ChildProcess p({BuildDir() + "/qov-hostile-peer", "probe", "--daemon", addr_});
      if (p.Wait(15s) == 0 && p.Stdout().find("rtt_us") != std::string::npos) return true;
      std::this_thread::sleep_for(200ms);
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }

  struct Flood {
    std::string mode;
    int conns;
    int sources;
    // A fresh peer must get through within this long while the flood holds.
    std::chrono::seconds probe_within;
  };

  void Run(const Flood& f) {
    SCOPED_TRACE(f.mode + " x" + std::to_string(f.conns) + " from " + std::to_string(f.sources));
    size_t log_before = daemon_->Stderr().size();
    auto cpu_before = CPUTime(daemon_->pid());
    auto wall_before = std::chrono::steady_clock::now();
    ChildProcess flood({BuildDir() + "/qov-flood", "--target", "127.0.0.1:" + port_, "--mode",
                        f.mode, "--conns", std::to_string(f.conns), "--from", "127.0.0.2",
                        "--sources", std::to_string(f.sources), "--streams", "3000",
                        "--seconds", "40"});
    ASSERT_TRUE(flood.WaitStdout("ready ", 30s)) << flood.Stdout() << flood.Stderr();
    int open_files = OpenFiles(daemon_->pid());
    EXPECT_LT(open_files, 1024);
    auto probe_start = std::chrono::steady_clock::now();
    bool through = Probe(f.probe_within);
    std::chrono::duration<double> probe_took = std::chrono::steady_clock::now() - probe_start;
    EXPECT_TRUE(through) << "no fresh peer got through during the flood";
    int64_t peak = ResidentBytes(daemon_->pid());
    flood.WriteStdin("x");  // the flood ends
    flood.Wait(10s);
    auto cpu = CPUTime(daemon_->pid()) - cpu_before;
    std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wall_before;
    EXPECT_LT(cpu.count() / wall.count(), 1.0) << "the daemon kept a core busy";
    EXPECT_LT(daemon_->Stderr().size() - log_before, size_t(1) << 20) << "over 1 MB of log";
    EXPECT_LT(peak, int64_t(256) << 20);
    // After the flood the memory comes back: within 2x the idle size, once connections are gone.
    EXPECT_TRUE(Probe(20s));
    int64_t after = 0;
    for (int i = 0; i < 40; i++) {
      after = ResidentBytes(daemon_->pid());
      if (after < 2 * idle_rss_) break;
      std::this_thread::sleep_for(500ms);
    }
    EXPECT_LT(after, 2 * idle_rss_) << "idle " << (idle_rss_ >> 20) << " MiB, peak " << (peak >> 20)
                                    << " MiB, after " << (after >> 20) << " MiB";
    // One line of figures per flood, for make bench.
    std::printf("flood %s conns=%d sources=%d idle_mib=%.1f peak_mib=%.1f after_mib=%.1f "
                "open_files=%d log_bytes=%zu fresh_peer=%s in %.1fs cpu=%.2f\n",
                f.mode.c_str(), f.conns, f.sources, idle_rss_ / 1048576.0, peak / 1048576.0,
                after / 1048576.0, open_files, daemon_->Stderr().size() - log_before,
                through ? "yes" : "no", probe_took.count(), cpu.count() / wall.count());
    EXPECT_EQ(daemon_->Wait(10ms), -1) << "the daemon exited";
  }

  fs::path dir_;
  std::unique_ptr<ChildProcess> daemon_;
  std::string addr_, port_;
  int64_t idle_rss_ = 0;
};

TEST_F(FloodTest, ConnectionFloodsFromOneAndManyAddresses) {
  for (const Flood& f : {
           // One host: all but its 128 connections are closed before a byte is read.
           Flood{"tcp", 3000, 1, 10s},
           Flood{"multistream", 3000, 1, 10s},
           // Many hosts mid-handshake fill the handshake slots; they leave when the handshake
           // time limit ends, and a newcomer gets in within it.
           Flood{"noise", 3000, 40, 20s},
           // One byte a second never finishes a handshake either.
           Flood{"slowloris", 300, 3, 20s},
       }) {
    Run(f);
  }
}

TEST_F(FloodTest, StreamFloodOnOneConnection) { Run(Flood{"streams", 1, 1, 10s}); }

}  // namespace
}  // namespace qov
