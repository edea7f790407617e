// The assembled daemon from the outside, on one loopback: start-up with a mail server and custom
// bootstrap peers, the ready banner byte for byte, the peer cache written at shutdown and
// restored at the next start, signals during a slow start, and what a hostile or huge peer
// cache does to the start.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/libp2p/crypto/keys.h"
#include "pkg/libp2p/multiformats/peer_id.h"
#include "pkg/util/file.h"
#include "tests/support/process.h"

namespace qov {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
namespace fs = std::filesystem;

// The character takes three bytes in UTF-8, so the 53 of them make a string of 159 bytes. Searches
// that step over a separator use its size() and therefore count bytes.
std::string Separator() {
  std::string s;
  for (int i = 0; i < 53; i++) s += "\u2500";
  return s;
}

// A well-formed ID from a new key whose private half is thrown away, so no node can prove that it
// owns it.
std::string RandomPeerID() {
  return libp2p::PeerId::FromPublicKey(
             libp2p::crypto::Ed25519PrivateKey::Generate().value().GetPublic())
      .ToBase58();
}

// Log lines name peers in this short form, so expected lines have to be built with it.
std::string Short(const std::string& id) { return libp2p::ShortPeerID(id); }

// A loopback TCP port that accepts connections and never says a word.
class SilentListener {
 public:
  // accept is never called. The kernel completes the TCP handshakes and keeps the connections in
  // the listen queue, so a dialler sees an open connection with no data. The large backlog leaves
  // room for the hundreds of dials in the thousand-peer test.
  SilentListener() {
    // SOCK_CLOEXEC keeps the descriptor out of the daemon processes that the tests start.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4096), 0);
    // The port was left at 0 for bind, so the kernel picked a free one, and getsockname is how it
    // becomes known.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  // Closing ends the silence for connections still queued. The tests declare the listener before
  // the daemon, so it outlives the daemon's process object.
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Seconds of the day from a log line's "hh:mm:ss" stamp.
int StampOf(const std::string& log, const std::string& needle) {
  // The stamp takes 8 characters and a space separates it from the message, hence the 9, so the
  // needle must start where the message starts. "01:02:05 text" with needle "text" gives 3600 +
  // 120 + 5 = 3725. A missing needle, or one with no room for a stamp before it, gives -1.
  size_t at = log.find(needle);
  if (at == std::string::npos || at < 9) return -1;
  std::string hms = log.substr(at - 9, 8);
  return std::stoi(hms.substr(0, 2)) * 3600 + std::stoi(hms.substr(3, 2)) * 60 +
         std::stoi(hms.substr(6, 2));
}

// Drives the daemon as a child process, through its configuration, signals, output and the files
// in its data directory. The name given to Start selects that directory, so starting the same name
// again within a test is a restart on the same data.
class LifecycleTest : public ::testing::Test {
 protected:
  fs::path dir_ =
      fs::temp_directory_path() / ("qovd-life-" + std::to_string(::getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  void SetUp() override {
    // A run that was killed may have left a directory under the same process ID and test name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Data(const std::string& name) { return (dir_ / name).string(); }
  std::string Config(const std::string& name, const std::string& extra) {
    std::string cfg = (dir_ / (name + ".yaml")).string();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the daemon reads it. extra comes last; the test with an API port repeats api_port there and
    // relies on the later line taking effect.
    std::ofstream(cfg) << "data_dir: " << Data(name) << "\nlisten_port: 0\napi_port: 0\n" << extra;
    return cfg;
  }
  // QOVD_TEST_BINARY runs a copy of the daemon instead of the build's (which a concurrent
  // build may be relinking).
  std::unique_ptr<ChildProcess> Start(const std::string& name, const std::string& extra = "") {
    const char* binary = std::getenv("QOVD_TEST_BINARY");
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{binary ? binary : QOVD_BINARY, "-config", Config(name, extra)});
  }
  // Waits for the whole ready banner; returns its first address with the peer ID.
  static std::string Ready(ChildProcess& d, std::chrono::milliseconds limit = 30s) {
    // An empty string stands for failure, so callers check for that before they use the address.
    if (!d.WaitStdout("📡 QOV Node Ready", limit)) return "";
    auto until = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      // The output may arrive in pieces. Each round takes a new snapshot and searches from the
      // title on, for up to 5 s more.
      std::string out = d.Stdout();
      std::string ready = out.substr(out.find("📡 QOV Node Ready"));
      std::smatch m;
      size_t first = ready.find(Separator());
      // The banner is whole once there are two separators after the title, the second with its
      // line end. The search for the second starts behind the first, so one separator is not
      // counted twice.
      bool whole = first != std::string::npos &&
                   ready.find(Separator() + "\n", first + Separator().size()) != std::string::npos;
      // The match refers into the local string ready. Returning m[1] as a std::string copies the
      // text before that string is gone.
      if (whole && std::regex_search(ready, m, std::regex("  Addr\\[0\\]: (\\S+)\n"))) return m[1];
      if (std::chrono::steady_clock::now() > until) return "";
      std::this_thread::sleep_for(10ms);
    }
  }
  static std::string IdOf(const std::string& addr) { return addr.substr(addr.rfind('/') + 1); }
  // The lines in this order, each after the one before.
  static ::testing::AssertionResult InOrder(const std::string& log,
                                            const std::vector<std::string>& want) {
    // The position moves past each match, so a text listed twice must occur twice. Other lines may
    // stand in between; a test that needs exact counts has to check them separately.
    size_t pos = 0;
    for (const auto& w : want) {
      size_t found = log.find(w, pos);
      if (found == std::string::npos) {
        return ::testing::AssertionFailure() << "missing in order: " << w << "\n" << log;
      }
      pos = found + w.size();
    }
    return ::testing::AssertionSuccess();
  }
};

TEST_F(LifecycleTest, MailServerWithBootstrapPeersSavesAndRestoresItsPeers) {
  auto a = Start("a"), b = Start("b");
  std::string addr_a = Ready(*a), addr_b = Ready(*b);
  ASSERT_FALSE(addr_a.empty()) << a->Stderr();
  ASSERT_FALSE(addr_b.empty()) << b->Stderr();
  std::string dead = RandomPeerID();
  std::string mail_dir = Data("c-mail");
  // The dead peer stands between the two live ones, so reaching b shows that three failed attempts
  // do not end the list.
  std::string extra = "api_host: 0.0.0.0\nmail_server: true\nmail_data_dir: " + mail_dir +
                      "\nbootstrap_peers:\n  - " + addr_a + "\n  - /ip4/127.0.0.1/tcp/1/p2p/" +
                      dead + "\n  - " + addr_b + "\n";
  auto c = Start("c", extra);
  std::string addr_c = Ready(*c);
  ASSERT_FALSE(addr_c.empty()) << c->Stderr();
  std::string id_c = IdOf(addr_c);
  // Port 0 was configured, so the port really in use has to be taken from the printed address to
  // build the expected banner.
  std::string port_c = std::regex_replace(addr_c, std::regex(".*/tcp/(\\d+)/.*"), "$1");

  std::string log = c->Stderr();
  EXPECT_TRUE(
      InOrder(log, {
                       "📂 Persistent peerstore: 0 cached peers",
                       "Creating new identity...",
                       "Using 3 custom bootstrap peers",
                       "🔗 Connected to bootstrap " + Short(IdOf(addr_a)),
                       "⚠️ Connect to bootstrap " + Short(dead) + " (attempt 1/3): ",
                       "⚠️ Connect to bootstrap " + Short(dead) + " (attempt 2/3): ",
                       "⚠️ Connect to bootstrap " + Short(dead) + " failed after 3 attempts: ",
                       "🔗 Connected to bootstrap " + Short(IdOf(addr_b)),
                       "📬 Persistent Mail Server enabled: " + mail_dir,
                       "Identity persisted to " + Data("c") + "/identity.json",
                   }));
  EXPECT_EQ(log.find("Restoring"), std::string::npos);  // an empty cache: no line, no pause
  EXPECT_EQ(log.find("⚠️ Host runs with peer ID"), std::string::npos);
  int first = StampOf(log, "⚠️ Connect to bootstrap " + Short(dead) + " (attempt 1/3)");
  int last =
      StampOf(log, "⚠️ Connect to bootstrap " + Short(dead) + " failed after 3 attempts");
  EXPECT_GE(last - first, 3);  // two 2 s pauses, whole-second stamps

  // Block 3, byte for byte, right after block 2.
  std::string out = c->Stdout();
  // Block 2 ends with the peer ID and a separator. Cutting the output behind it leaves block 3
  // alone, so the comparison below also catches stray text before or after it.
  std::string block2_end = "  PeerID: " + id_c + "\n" + Separator() + "\n";
  size_t at = out.find(block2_end);
  ASSERT_NE(at, std::string::npos) << out;
  std::string head = "\n📡 QOV Node Ready\n" + Separator() + "\n  PeerID:     " + id_c +
                     "\n  API:        http://127.0.0.1:0\n  Mail Server: true\n  Topics:     ";
  std::string tail =
      "\n  Addr[0]: /ip4/127.0.0.1/tcp/" + port_c + "/p2p/" + id_c + "\n" + Separator() + "\n";
  std::string block3 = out.substr(at + block2_end.size());
  // The order of the two topics is not fixed, so both orders are accepted.
  EXPECT_TRUE(block3 == head + "[qov-global qov-discovery]" + tail ||
              block3 == head + "[qov-discovery qov-global]" + tail)
      << block3;

  // SIGTERM: the cache holds both connected peers with their addresses.
  c->Signal(SIGTERM);
  ASSERT_EQ(c->Wait(), 0) << c->Stderr();
  EXPECT_TRUE(
      c->Stdout().ends_with("\n📩 Received signal: terminated\n🛑 Shutting down...\n"
                            "👋 QOV Node stopped\n"))
      << c->Stdout();
  // The cache is saved first, then the stop list runs in reverse order of registration.
  std::string stops = c->Stderr();
  EXPECT_TRUE(
      InOrder(stops, {"📂 Peerstore saved (2 peers)", "🛑 Stopped group manager",
                      "🛑 Stopped mailbox client", "🛑 Stopped acknowledgement tracker",
                      "🛑 Stopped DHT discovery", "🛑 Stopped publish/subscribe service",
                      "🛑 Stopped host", "🛑 Stopped root context"}));
  // InOrder lets extra lines pass. Counting the stop lines shows that the seven listed above are
  // the complete set.
  size_t stop_lines = 0;
  for (size_t p = stops.find("🛑 Stopped"); p != std::string::npos;
       p = stops.find("🛑 Stopped", p + 1)) {
    stop_lines++;
  }
  EXPECT_EQ(stop_lines, 7u);
  auto j = nlohmann::json::parse(ReadFile(Data("c") + "/peerstore.json").value());
  // Two entries for three bootstrap peers: the dead one never connected, so it is not written.
  ASSERT_EQ(j["peers"].size(), 2u) << j.dump(2);
  for (const auto& addr : {addr_a, addr_b}) {
    auto entry = j["peers"][IdOf(addr)];
    ASSERT_TRUE(entry.is_object()) << j.dump(2);
    std::string transport = addr.substr(0, addr.find("/p2p/"));
    EXPECT_NE(std::find(entry["addrs"].begin(), entry["addrs"].end(), transport),
              entry["addrs"].end())
        << entry.dump();
  }

  // The next start restores both before it dials the bootstrap peers.
  auto again = Start("c", extra);
  ASSERT_FALSE(Ready(*again).empty()) << again->Stderr();
  log = again->Stderr();
  EXPECT_TRUE(
      InOrder(log, {"📂 Persistent peerstore: 2 cached peers", "Loaded existing identity",
                    "🔗 Restoring 2 cached peer connections...", "Using 3 custom bootstrap peers"}));
  // Searched one by one, since these lines appear as the dials finish and their order is not
  // fixed.
  EXPECT_NE(log.find("🔗 Restored connection to " + Short(IdOf(addr_a))), std::string::npos) << log;
  EXPECT_NE(log.find("🔗 Restored connection to " + Short(IdOf(addr_b))), std::string::npos) << log;
  // Killed mid-run, the cache file is the last whole one written.
  again->Signal(SIGKILL);
  // Wait reports death by a signal as 128 plus its number, which for SIGKILL is 137.
  EXPECT_EQ(again->Wait(), 128 + SIGKILL);
  auto kept = nlohmann::json::parse(ReadFile(Data("c") + "/peerstore.json").value());
  EXPECT_EQ(kept["peers"].size(), 2u);

  a->Signal(SIGTERM);
  b->Signal(SIGTERM);
  EXPECT_EQ(a->Wait(), 0);
  EXPECT_EQ(b->Wait(), 0);
}

TEST_F(LifecycleTest, SignalDuringASlowStartEndsAtOnce) {
  // Three custom bootstrap peers that refuse: over 12 s of attempts and pauses.
  std::string extra = "bootstrap_peers:\n";
  for (int i = 0; i < 3; i++) extra += "  - /ip4/127.0.0.1/tcp/1/p2p/" + RandomPeerID() + "\n";
  // Both rounds use the same data directory, so the second one also starts with the identity left
  // there, if the first got as far as writing it.
  for (int sig : {SIGINT, SIGTERM}) {
    auto d = Start("slow", extra);
    // This line proves that the daemon is inside the bootstrap phase when the signal comes.
    ASSERT_TRUE(d->WaitStderr("(attempt 1/3)")) << d->Stderr();
    d->Signal(sig);
    // The 8 s limit lies below the 12 s that the full round of attempts takes, so a daemon that
    // worked through the list first would fail here.
    EXPECT_EQ(d->Wait(8s), 0) << d->Stderr();
    std::string name = sig == SIGINT ? "interrupt" : "terminated";
    EXPECT_TRUE(d->Stdout().ends_with("\n📩 Received signal: " + name +
                                      "\n🛑 Shutting down...\n👋 QOV Node stopped\n"))
        << d->Stdout();
    EXPECT_EQ(d->Stdout().find("QOV Node Ready"), std::string::npos);
  }
}

TEST_F(LifecycleTest, AThousandUnreachableCachedPeersDoNotHoldTheStart) {
  // Refusing ports, an address with no route, and a port that accepts and never answers.
  SilentListener silent;
  nlohmann::ordered_json doc = {{"version", 1}, {"peers", nlohmann::ordered_json::object()}};
  for (int i = 0; i < 1000; i++) {
    std::string id = RandomPeerID();
    // The remainder picks the kind of address: 0 gives the silent port, 1 a refused port, 2 an
    // address from a range reserved for documentation. Over 0 to 999 that makes 334, 333 and 333
    // peers.
    std::string addr = i % 3 == 0   ? "/ip4/127.0.0.1/tcp/" + std::to_string(silent.port())
                       : i % 3 == 1 ? "/ip4/127.0.0.1/tcp/1"
                                    : "/ip4/192.0.2.1/tcp/4001";
    doc["peers"][id] = {{"id", id}, {"addrs", {addr}}, {"last_seen", 1700000000000 + i}};
  }
  // The daemon has not run yet, so its data directory must be made before a cache can be placed in
  // it.
  fs::create_directories(Data("d"));
  std::ofstream(Data("d") + "/peerstore.json") << doc.dump(2);

  auto d = Start("d");
  ASSERT_TRUE(d->WaitStdout("  PeerID: "));
  // The clock starts at the identity block, which is printed before the restore, so process
  // start-up and loading up to that point are not counted.
  auto identity_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(d->WaitStdout("📡 QOV Node Ready", 30s)) << d->Stderr();
  // Waiting for the dials to end would overrun this, since those to the silent port are still open
  // when the node is stopped.
  EXPECT_LE(std::chrono::steady_clock::now() - identity_at, 5s);
  ASSERT_FALSE(Ready(*d).empty());
  std::string log = d->Stderr();
  EXPECT_TRUE(InOrder(log, {"📂 Persistent peerstore: 1000 cached peers",
                            "🔗 Restoring 1000 cached peer connections..."}));
  EXPECT_EQ(log.find("🔗 Restored connection to"), std::string::npos);

  // Dials to the silent port are still under way: the node stops in order all the same.
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(), 0) << d->Stderr();
  EXPECT_TRUE(d->Stdout().ends_with("👋 QOV Node stopped\n"));
  EXPECT_NE(d->Stderr().find("📂 Peerstore saved (1000 peers)"), std::string::npos) << d->Stderr();
  auto j = nlohmann::json::parse(ReadFile(Data("d") + "/peerstore.json").value());
  // No peer was reached, yet the count is still 1000: saving keeps loaded entries whose peers did
  // not connect.
  EXPECT_EQ(j["peers"].size(), 1000u);
}

TEST_F(LifecycleTest, UnreadablePeerCacheIsMovedAsideAndRewritten) {
  struct Case {
    const char* name;
    // Empty text marks the huge case, whose content is made by truncate below.
    std::string text;
  } cases[] = {
      {"not json", "{\"peers\": "},
      {"wrong-typed peers", R"({"version": 1, "peers": [1, 2]})"},
      {"huge", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty directory, so a ".bad" file from the case before cannot
    // satisfy the checks.
    fs::remove_all(Data("e"));
    fs::create_directories(Data("e"));
    std::string path = Data("e") + "/peerstore.json";
    std::ofstream(path) << c.text;
    if (c.text.empty()) {
      // Extends the empty file to 100 << 20 = 104857600 bytes without writing them, so the case
      // costs little disk space or time.
      ASSERT_EQ(::truncate(path.c_str(), 100 << 20), 0);
    }
    auto d = Start("e");
    ASSERT_FALSE(Ready(*d).empty()) << d->Stderr();
    std::string log = d->Stderr();
    EXPECT_NE(log.find("⚠️ Persistent peerstore init failed: load peerstore: "),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Restoring"), std::string::npos);
    // The size equals that of the original, which fits a file moved as it was.
    EXPECT_EQ(fs::file_size(path + ".bad"), c.text.empty() ? size_t{100 << 20} : c.text.size());
    d->Signal(SIGTERM);
    ASSERT_EQ(d->Wait(), 0);
    EXPECT_NE(d->Stderr().find("📂 Peerstore saved (0 peers)"), std::string::npos) << d->Stderr();
    auto j = nlohmann::json::parse(ReadFile(path).value());
    // An empty peer list must still be written as an object, not as null or an array, to be
    // readable at the next start.
    EXPECT_TRUE(j["peers"].is_object());
    EXPECT_EQ(j["peers"].size(), 0u);
  }
}

TEST_F(LifecycleTest, UndecodableCachedEntriesAreSkippedNotFatal) {
  std::string good = RandomPeerID();
  fs::create_directories(Data("f"));
  // The raw strings are joined around the generated ID. The result holds one record whose ID does
  // not decode, and one good record that mixes an unusable address with a usable one.
  std::ofstream(Data("f") + "/peerstore.json")
      << R"({"version": 1, "peers": {"bad": {"id": "not-a-peer-id", "addrs": ["/ip4/127.0.0.1/tcp/1"]},
         ")"
      << good << R"(": {"id": ")" << good
      << R"(", "addrs": ["nonsense", "/ip4/127.0.0.1/tcp/1"]}}})";
  auto d = Start("f");
  ASSERT_FALSE(Ready(*d).empty()) << d->Stderr();
  std::string log = d->Stderr();
  // The two numbers differ on purpose: the first counts the entries loaded, the second those that
  // can be dialled. One bad address does not disqualify the good record.
  EXPECT_TRUE(InOrder(
      log, {"📂 Persistent peerstore: 2 cached peers", "🔗 Restoring 1 cached peer connections..."}));
  d->Signal(SIGTERM);
  ASSERT_EQ(d->Wait(), 0);
  // Entries that do not decode are kept as they were.
  auto j = nlohmann::json::parse(ReadFile(Data("f") + "/peerstore.json").value());
  EXPECT_EQ(j["peers"]["bad"]["id"], "not-a-peer-id");
}

TEST_F(LifecycleTest, BootstrapPeerThatNeverAnswersBoundsTheStart) {
  SilentListener silent;
  std::string hung = RandomPeerID();
  auto d = Start("g", "bootstrap_peers: [\"/ip4/127.0.0.1/tcp/" + std::to_string(silent.port()) +
                          "/p2p/" + hung + "\"]\n");
  // A refused dial fails at once, while here each of the three attempts has to run into its own
  // time limit, so the wait is much longer than the usual 30 s.
  ASSERT_FALSE(Ready(*d, 90s).empty()) << d->Stderr();
  EXPECT_TRUE(InOrder(
      d->Stderr(), {"⚠️ Connect to bootstrap " + Short(hung) + " (attempt 1/3): ",
                    "⚠️ Connect to bootstrap " + Short(hung) + " (attempt 2/3): ",
                    "⚠️ Connect to bootstrap " + Short(hung) + " failed after 3 attempts: "}));
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(), 0);
}

TEST_F(LifecycleTest, IdentityThatCannotBeWrittenIsReported) {
  // identity.json is a directory: neither read nor written, and the node runs on regardless.
  std::string path = Data("h") + "/identity.json";
  // The inner level makes the directory non-empty, so a plain remove of the path would fail too.
  fs::create_directories(path + "/inside");
  auto d = Start("h");
  ASSERT_FALSE(Ready(*d).empty()) << d->Stderr();
  std::string log = d->Stderr();
  EXPECT_TRUE(InOrder(
      log, {"Creating new identity...", "⚠️ Identity not persisted to " + path + ": "}));
  // The success line must be absent as well, so the warning cannot be followed by a claim that the
  // identity was saved.
  EXPECT_EQ(log.find("Identity persisted to"), std::string::npos) << log;
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(), 0);
}

TEST_F(LifecycleTest, StopsWithDialsAndRequestsStillUnderWay) {
  // A cached peer that never answers (its dial runs for 10 s) and an HTTP request that never
  // ends: neither holds the exit, and the status is 0.
  SilentListener silent;
  std::string peer = RandomPeerID();
  fs::create_directories(Data("i"));
  std::ofstream(Data("i") + "/peerstore.json")
      << R"({"peers": {")" << peer << R"(": {"id": ")" << peer
      << R"(", "addrs": ["/ip4/127.0.0.1/tcp/)" << silent.port() << R"("]}}})";
  // Gives a port from 20000 to 39999 that differs between most parallel runs: process ID 45678
  // leads to 25678. A fixed port is needed because the banner would not reveal one chosen by the
  // system.
  int api_port = 20000 + ::getpid() % 20000;
  auto d = Start("i", "api_port: " + std::to_string(api_port) + "\n");
  ASSERT_FALSE(Ready(*d).empty()) << d->Stderr();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(api_port));
  bool api_up = false;
  // Retries for about 2 s, so the test does not depend on the API accepting connections at the
  // very moment the banner appears.
  for (int i = 0; i < 100 && !api_up; i++) {
    api_up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (!api_up) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(api_up);
  // The empty line that ends the headers is left out, so the server has to go on waiting for the
  // rest of the request.
  std::string partial = "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  ASSERT_EQ(::write(fd, partial.data(), partial.size()), static_cast<ssize_t>(partial.size()));
  // The socket stays open until the daemon has exited, so the client's closing cannot be what ends
  // the request.
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(), 0) << d->Stderr();
  EXPECT_TRUE(d->Stdout().ends_with("👋 QOV Node stopped\n"));
  ::close(fd);
}

}  // namespace
}  // namespace qov
