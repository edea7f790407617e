/*
 * Checks the daemon's config handling at three levels: decoding YAML text, loading a file from
 * disk, and splitting bootstrap addresses into peer ID and address. Decoding either overlays the
 * given keys on the defaults or fails as a whole. Loading never reports a failure to its caller in
 * these cases: it falls back to the defaults, and the log line is the one sign of what happened.
 * Address parsing returns an error that quotes the offending entry.
 */
#include "cmd/qovd/config.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "pkg/util/log.h"

namespace qov::cmd {
namespace {

// An unknown key is ignored, a key with no value sets a string to empty, and an unquoted number is
// accepted where a string is wanted, so 5 becomes "5". A negative port also decodes, since range
// is not checked at this level.
TEST(DecodeConfig, KeysOverrideDefaults) {
  struct Case {
    const char* yaml;
    std::function<void(Config&)> want;  // applied to the defaults
  } cases[] = {
      {"", [](Config&) {}},
      {"# only a comment\n", [](Config&) {}},
      {"mail_server: true\n", [](Config& c) { c.mail_server = true; }},
      {"listen_port: 0\napi_port: 5002\n", [](Config& c) { c.listen_port = 0; c.api_port = 5002; }},
      {"listen_port: -1\n", [](Config& c) { c.listen_port = -1; }},
      {"dht_mode: Client\n", [](Config& c) { c.dht_mode = "Client"; }},
      {"data_dir: /tmp/x\nunknown_key: [1, 2]\n", [](Config& c) { c.data_dir = "/tmp/x"; }},
      {"bootstrap_peers:\n  - /ip4/1.2.3.4/tcp/1/p2p/a\n  - b\n",
       [](Config& c) { c.bootstrap_peers = {"/ip4/1.2.3.4/tcp/1/p2p/a", "b"}; }},
      {"announce_addresses: []\n", [](Config&) {}},
      {"relay_enabled: false\nrelay_client: false\n",
       [](Config& c) { c.relay_enabled = false; c.relay_client = false; }},
      {"api_host:\n", [](Config& c) { c.api_host = ""; }},
      {"log_level: 5\n", [](Config& c) { c.log_level = "5"; }},
  };
  for (const auto& c : cases) {
    auto got = decodeConfig(c.yaml);
    ASSERT_TRUE(got) << c.yaml << ": " << got.error().message();
    // Each case edits a fresh copy of the defaults, and the whole Config is compared, so a key
    // that disturbs some other field fails too.
    Config want = DefaultConfig();
    c.want(want);
    EXPECT_EQ(got.value(), want) << c.yaml;
  }
}

// The first row pairs a bad port with a valid mail_server line: one bad value rejects the
// document, and the valid key does not rescue it.
TEST(DecodeConfig, TypeErrorsFailTheWholeFile) {
  const char* bad[] = {
      "listen_port: abc\nmail_server: true\n",
      "mail_server: maybe\n",
      "listen_port: 1.5\n",
      "bootstrap_peers: /ip4/1.2.3.4\n",
      "api_host: [a, b]\n",
      "- just\n- a list\n",
      "listen_port: [unclosed\n",
      "listen_port: 99999999999999999999999\n",
      // Quoted scalars are text, whatever they spell.
      "listen_port: \"0\"\n",
      "api_port: '4002'\n",
      "mail_server: \"false\"\n",
      "relay_client: 'true'\n",
  };
  for (const char* yaml : bad) EXPECT_FALSE(decodeConfig(yaml)) << yaml;
  auto quoted = decodeConfig("listen_port: \"0\"\n");
  ASSERT_FALSE(quoted);
  EXPECT_EQ(quoted.error().message(),
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `0` into int");
  // Quoted text is still fine where text belongs.
  auto text = decodeConfig("api_host: \"127.0.0.1\"\ndata_dir: '5'\n");
  ASSERT_TRUE(text);
  EXPECT_EQ(text.value().data_dir, "5");
}

class LoadConfigTest : public ::testing::Test {
 protected:
  // The process ID keeps test processes running at the same time out of each other's directory.
  std::filesystem::path dir_ = std::filesystem::temp_directory_path() /
                               ("qovd-config-" + std::to_string(::getpid()));
  void SetUp() override { std::filesystem::create_directories(dir_); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The temporary stream closes at the end of its statement, so the text is on disk before the
  // path is returned. A second call overwrites the first file.
  std::string Write(const std::string& text) {
    auto p = dir_ / "config.yaml";
    std::ofstream(p) << text;
    return p.string();
  }
};

TEST_F(LoadConfigTest, LogsWhatHappened) {
  {
    LogCapture log;
    std::string path = Write("mail_server: true\n");
    Config c = loadConfig(path);
    EXPECT_TRUE(c.mail_server);
    EXPECT_TRUE(log.Contains("Loaded config from " + path));
  }
  {
    LogCapture log;
    Config c = loadConfig(Write("listen_port: abc\nmail_server: true\n"));
    // The valid mail_server line is dropped along with the bad port, and the single log line rules
    // out a "Loaded config" message beside the error.
    EXPECT_EQ(c, DefaultConfig());
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_TRUE(log.Lines()[0].starts_with("Config parse error: "));
    EXPECT_TRUE(log.Lines()[0].ends_with(", using defaults"));
  }
  // A directory given as the path is reported just like a missing file.
  for (std::string path : {(dir_ / "missing.yaml").string(), dir_.string()}) {
    LogCapture log;
    EXPECT_EQ(loadConfig(path), DefaultConfig());
    EXPECT_TRUE(log.Contains("Config file not found (" + path + "), using defaults"));
  }
}

TEST(ParseBootstrapPeers, SplitsPeerAndAddress) {
  const std::string id = "12D3KooWGRUVh1GbHrAYGrbJdXMnSnMYUvvjGbjqvqDEBxsSXyZq";
  auto peers = parseBootstrapPeers({"/ip4/127.0.0.1/tcp/4001/p2p/" + id, "/p2p/" + id,
                                    "/ip4/127.0.0.1/tcp/4001/p2p/" + id});
  ASSERT_TRUE(peers) << peers.error().message();
  ASSERT_EQ(peers.value().size(), 3u);
  EXPECT_EQ(peers.value()[0].id.ToBase58(), id);
  ASSERT_EQ(peers.value()[0].addrs.size(), 1u);
  EXPECT_EQ(peers.value()[0].addrs[0].ToString(), "/ip4/127.0.0.1/tcp/4001");
  // An entry with only a /p2p/ part is valid and yields a peer with no addresses.
  EXPECT_TRUE(peers.value()[1].addrs.empty());
  EXPECT_EQ(peers.value()[2].id, peers.value()[0].id);  // duplicates are kept
}

// The prefix tells which stage failed: a well-formed address without a peer ID gives "parse peer
// info", while text that is no multiaddr gives "parse multiaddr".
TEST(ParseBootstrapPeers, Errors) {
  auto no_peer = parseBootstrapPeers({"/ip4/127.0.0.1/tcp/4001"});
  ASSERT_FALSE(no_peer);
  EXPECT_TRUE(no_peer.error().message().starts_with("parse peer info /ip4/127.0.0.1/tcp/4001: "))
      << no_peer.error().message();
  auto garbage = parseBootstrapPeers({"not-a-multiaddr"});
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().message().starts_with("parse multiaddr not-a-multiaddr: "));
  EXPECT_TRUE(parseBootstrapPeers({}).value().empty());
}

}  // namespace
}  // namespace qov::cmd
