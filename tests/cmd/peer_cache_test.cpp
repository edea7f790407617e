// The start-up checks around the peer cache and the identity: opening the cache (an unreadable
// file moved aside), "Identity persisted" only for the file that holds this identity, and the
// warning for a host that runs on another key.
#include "cmd/qovd/peer_cache.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "pkg/util/file.h"
#include "pkg/util/log.h"
#include "tests/p2p/helpers.h"

namespace qov::cmd {
namespace {

namespace fs = std::filesystem;

// Gives each test its own scratch directory and a log capture, then judges the start-up functions
// mostly by the lines they write. The cache test loads one peerstore.json several times, so each
// step works on the file that the step before left behind. In the identity and host tests the
// captured lines pile up, so a line is found by its index and a growing total shows that a call
// wrote just one.
class StartupChecks : public ::testing::Test {
 protected:
  // The process id and the test name keep tests that run at the same time out of each other's
  // directory.
  fs::path dir_ =
      fs::temp_directory_path() / ("qov-startup-" + std::to_string(::getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  LogCapture log_;
  void SetUp() override {
    // A directory left by a broken run under the same process id would otherwise bring in an old
    // peerstore.json and spoil the "0 cached peers" check.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
};

TEST_F(StartupChecks, PeerCacheOpensOrIsReset) {
  auto empty = LoadPeerCache(dir_.string());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(log_.Contains("📂 Persistent peerstore: 0 cached peers"));

  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the load reads the file.
  std::ofstream((dir_ / "peerstore.json").string()) << R"({"peers": {"x": {"id": "x"}}})";
  auto one = LoadPeerCache(dir_.string());
  ASSERT_TRUE(one);
  EXPECT_TRUE(log_.Contains("📂 Persistent peerstore: 1 cached peers"));

  // Opening the stream truncates the file, so only this broken JSON is left of the valid cache.
  std::ofstream((dir_ / "peerstore.json").string()) << "{nope";
  auto reset = LoadPeerCache(dir_.string());
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->Count(), 0u);
  // A count of one over all the loads so far also shows that the first two did not fail. The text
  // after the prefix, the parser's own message, is left open.
  EXPECT_EQ(log_.Count("⚠️ Persistent peerstore init failed: load peerstore: "), 1u);
  EXPECT_EQ(ReadFile((dir_ / "peerstore.json.bad").string()).value(), "{nope");
  // The cache handed out after a reset must still be usable: it can be saved, and the directory
  // opens again.
  ASSERT_TRUE(reset->Save());
  EXPECT_TRUE(LoadPeerCache(dir_.string()));
}

TEST_F(StartupChecks, IdentityPersistedOnlyWhenTheFileHoldsIt) {
  auto id = identity::NewIdentity().value();
  auto other = identity::NewIdentity().value();
  std::string path = (dir_ / "identity.json").string();

  LogIdentityPersisted(path, id);  // no file
  ASSERT_EQ(log_.Lines().size(), 1u);
  EXPECT_TRUE(
      log_.Lines()[0].starts_with("⚠️ Identity not persisted to " + path + ": read: open "))
      << log_.Lines()[0];

  // The file is now readable but holds another DID, so a check that only looked for a loadable
  // identity would wrongly pass here.
  ASSERT_TRUE(identity::SaveIdentity(other, path));
  LogIdentityPersisted(path, id);  // another identity
  ASSERT_EQ(log_.Lines().size(), 2u);
  EXPECT_EQ(log_.Lines()[1], "⚠️ Identity not persisted to " + path + ": the file holds " +
                                 other.DID + ", not " + id.DID);

  ASSERT_TRUE(identity::SaveIdentity(id, path));
  LogIdentityPersisted(path, id);
  ASSERT_EQ(log_.Lines().size(), 3u);
  EXPECT_EQ(log_.Lines()[2], "Identity persisted to " + path);
}

TEST_F(StartupChecks, HostOnAnotherKeyIsReported) {
  boost::asio::io_context io;
  auto id = identity::NewIdentity().value();
  auto stranger = p2p::test::NewLoopbackHost(io);
  WarnOnHostKeyMismatch(*stranger, id);
  ASSERT_EQ(log_.Lines().size(), 1u);
  // The line must name both peer IDs, the one the host runs on and the one the identity expects.
  EXPECT_NE(log_.Lines()[0].find(stranger->ID().ToBase58()), std::string::npos);
  EXPECT_NE(log_.Lines()[0].find(id.PeerID), std::string::npos);
  EXPECT_TRUE(log_.Lines()[0].starts_with("⚠️ "));

  // This host is built from the identity's own key, so the two peer IDs agree and the count below
  // must stay at one.
  auto own = std::make_shared<p2p::Host>(libp2p::test::NewLoopbackHost(io, id.Libp2pPrivKey()),
                                         Context::Background());
  WarnOnHostKeyMismatch(*own, id);
  EXPECT_EQ(log_.Lines().size(), 1u);
  (void)stranger->Close();
  (void)own->Close();
}

}  // namespace
}  // namespace qov::cmd
