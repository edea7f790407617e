/*
 * Drives the peer store through its public calls and checks both what it holds in memory and the
 * exact JSON it leaves on disk. Tests take one of two paths: they write peerstore.json by hand and
 * open it, or they fill a store, save it and then read the text or open the directory again. The
 * fixture gives each test its own directory and a clock that stands still until the test moves it,
 * so timestamps and whole files can be compared literally.
 */
#include "pkg/peerstore/persistent.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/libp2p/crypto/keys.h"
#include "pkg/util/bounded_json.h"
#include "pkg/util/file.h"

namespace qov::peerstore {
namespace {

namespace fs = std::filesystem;
using libp2p::Multiaddr;
using libp2p::PeerId;

// Generates a new key pair on each call, so the ids are distinct in practice. The tests that count
// peers depend on that.
PeerId RandomPeer() {
  return PeerId::FromPublicKey(libp2p::crypto::Ed25519PrivateKey::Generate().value().GetPublic());
}
Multiaddr MA(const std::string& text) { return Multiaddr::FromString(text).value(); }

class PeerstoreTest : public ::testing::Test {
 protected:
  // The process id separates test runs going on at the same time, and the test name separates the
  // tests within one run.
  fs::path dir_ =
      fs::temp_directory_path() / ("qov-peerstore-" + std::to_string(::getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  // Built from dir_, so it must stay declared after it: members are initialised in declaration
  // order.
  std::string file_ = (dir_ / "peerstore.json").string();
  // Milliseconds. Stores read it through the callback set in Opts, so adding to it between two
  // calls is how a test lets time pass.
  int64_t clock_ = 1700000000000;

  void SetUp() override {
    // Clears what an earlier run with the same process id may have left behind.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // Owner rights come back first, because entries of a directory without write permission cannot
    // be deleted. The error_code overloads keep a failed cleanup from throwing.
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  PeerstoreOptions Opts() {
    PeerstoreOptions o;
    // Captures the fixture, so a store made with these options must not outlive it. Stores are
    // locals of the test bodies, which end before the fixture is destroyed.
    o.now_ms = [this] { return clock_; };
    return o;
  }
  // Returns null after recording a failure, since ASSERT macros cannot be used in a function that
  // returns a value. Tests that expect opening to fail call NewPersistentPeerstore directly
  // instead.
  std::shared_ptr<PersistentPeerstore> Open() {
    auto s = NewPersistentPeerstore(dir_.string(), Opts());
    EXPECT_TRUE(s) << s.error().message();
    return s ? s.value() : nullptr;
  }
  // The temporary stream is flushed and closed at the end of the statement, so the text is
  // complete before a store opens it.
  void Write(const std::string& text) { std::ofstream(file_, std::ios::binary) << text; }
  std::string Read() { return ReadFile(file_).value(); }
};

TEST_F(PeerstoreTest, MissingFileGivesEmptyStoreThatSavesAnEmptyTable) {
  auto s = Open();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Count(), 0u);
  EXPECT_EQ(s->Data().Version, 1);
  EXPECT_TRUE(s->GetPeers().empty());
  EXPECT_EQ(s->FilePath(), file_);
  ASSERT_TRUE(s->Save());
  // The clock was not moved, so saved_at is the fixture's starting value. The text ends at the
  // brace, with no newline.
  EXPECT_EQ(Read(), "{\n  \"version\": 1,\n  \"peers\": {},\n  \"saved_at\": 1700000000000\n}");
}

TEST_F(PeerstoreTest, SavedFileFormatKeyOrderAndMode) {
  // Keys in ascending byte order, every key present, "version" kept as read, 0644 whatever the
  // umask, and no temporary file left.
  Write(R"({"version": 7, "peers": {"zz": {"id": "zz", "addrs": null, "last_seen": 5}}})");
  auto s = Open();
  ASSERT_TRUE(s);
  PeerId a = RandomPeer();
  // Moving the clock by 10 before the add and by 5 before the save gives last_seen ...010 and
  // saved_at ...015, so a mix-up of the two would show.
  clock_ += 10;
  s->AddPeer(a, {MA("/ip4/192.0.2.1/tcp/4001"), MA("/dns4/example.com/tcp/443/wss")});
  // With this mask a file created as 0644 would come out as 0600, so the mode check below passes
  // only if the store gets round the umask.
  mode_t old = ::umask(077);
  clock_ += 5;
  auto saved = s->Save();
  ::umask(old);
  ASSERT_TRUE(saved) << saved.error().message();
  // The new peer sorts before "zz" because its base58 text starts with a digit. Its addresses stay
  // in the order given, and the null addrs that was read for "zz" is written as an empty array.
  std::string want = "{\n  \"version\": 7,\n  \"peers\": {\n    \"" + a.ToBase58() +
                     "\": {\n      \"id\": \"" + a.ToBase58() +
                     "\",\n      \"addrs\": [\n        \"/ip4/192.0.2.1/tcp/4001\",\n"
                     "        \"/dns4/example.com/tcp/443/wss\"\n      ],\n"
                     "      \"last_seen\": 1700000000010\n    },\n"
                     "    \"zz\": {\n      \"id\": \"zz\",\n      \"addrs\": [],\n"
                     "      \"last_seen\": 5\n    }\n  },\n  \"saved_at\": 1700000000015\n}";
  EXPECT_EQ(Read(), want);
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(fs::exists(file_ + ".tmp"));
}

TEST_F(PeerstoreTest, MarkupCharactersAreEscaped) {
  PeerstoreData d;
  d.Peers["a<b>&c"] = PeerData{"a<b>&c", {"x\u2028y"}, 1};
  std::string text = MarshalPeerstore(d);
  EXPECT_NE(text.find(R"("a\u003cb\u003e\u0026c")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("x\u2028y")"), std::string::npos) << text;
  // And it reads back as the same values.
  auto back = nlohmann::json::parse(text);
  EXPECT_EQ(back["peers"]["a<b>&c"]["addrs"][0], "x\u2028y");
}

// Covers broken syntax, wrong types at each level, and numbers that do not fit:
// 18446744073709551615 is 2^64 - 1, beyond the int64 range. The last case nests 100 arrays, over
// the parser's default of 64 levels.
TEST_F(PeerstoreTest, UnreadableFilesFailWithLoadPeerstore) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"not json", "this is not json"},
      {"truncated", R"({"version": 1, "peers": {)"},
      {"top-level array", "[]"},
      {"peers array", R"({"peers": []})"},
      {"peers number", R"({"peers": 5})"},
      {"entry string", R"({"peers": {"x": "y"}})"},
      {"id number", R"({"peers": {"x": {"id": 5}}})"},
      {"addrs string", R"({"peers": {"x": {"id": "x", "addrs": "/ip4/1.2.3.4/tcp/1"}}})"},
      {"addr number", R"({"peers": {"x": {"id": "x", "addrs": [1]}}})"},
      {"last_seen text", R"({"peers": {"x": {"last_seen": "now"}}})"},
      {"version fraction", R"({"version": 1.5})"},
      {"saved_at over int64", R"({"saved_at": 18446744073709551615})"},
      {"too deep", std::string(100, '[') + std::string(100, ']')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.text);
    auto s = NewPersistentPeerstore(dir_.string(), Opts());
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message().starts_with("load peerstore: ")) << s.error().message();
  }
  // The decoder's own message follows the prefix.
  Write("this is not json");
  auto s = NewPersistentPeerstore(dir_.string(), Opts());
  ASSERT_FALSE(s);
  // Parses the same text directly to obtain the expected message, so the test does not depend on
  // the parser's wording.
  auto direct = ParseBoundedJSON(std::string_view("this is not json"));
  ASSERT_FALSE(direct);
  EXPECT_EQ(s.error().message(), "load peerstore: " + direct.error().message());
}

TEST_F(PeerstoreTest, HugeFileIsRefusedByItsSize) {
  {
    std::ofstream f(file_);
    f << "{\"peers\": {";
  }
  // Extends the file to 100 MiB (100 << 20 bytes), and the added part reads as zero bytes. Those
  // would also be a syntax error, so the kLimit check is what shows that size was the reason.
  ASSERT_EQ(::truncate(file_.c_str(), 100 << 20), 0);
  auto s = NewPersistentPeerstore(dir_.string(), Opts());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("load peerstore: ")) << s.error().message();
  EXPECT_TRUE(is(s.error(), ErrorKind::kLimit)) << s.error().message();
}

// A null entry is dropped (count 0), whereas an entry whose fields are null is kept with defaults
// (count 1). A null or missing version becomes 1.
TEST_F(PeerstoreTest, NullsAndUnknownKeysAreTolerated) {
  struct Case {
    const char* name;
    std::string text;
    size_t count;
    int64_t version;
  } cases[] = {
      {"null document", "null", 0, 1},
      {"null peers", R"({"version": 3, "peers": null})", 0, 3},
      {"null entry", R"({"peers": {"x": null}})", 0, 1},
      {"null fields", R"({"version": null, "peers": {"x": {"id": null, "addrs": null}}})", 1, 1},
      {"unknown keys", R"({"extra": [1, {"a": 2}], "peers": {"x": {"id": "x", "more": 1}}})", 1, 1},
      {"missing version", R"({"peers": {}})", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.text);
    auto s = Open();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Count(), c.count);
    EXPECT_EQ(s->Data().Version, c.version);
    ASSERT_TRUE(s->Save());
    auto j = nlohmann::json::parse(Read());
    // Holds for the null document and null peers too: saving turns them into an empty object.
    EXPECT_TRUE(j["peers"].is_object());
    EXPECT_EQ(j["version"], c.version);
  }
}

TEST_F(PeerstoreTest, AddPeerWithNoAddressChangesNothing) {
  auto s = Open();
  PeerId p = RandomPeer();
  s->AddPeer(p, {});
  EXPECT_EQ(s->Count(), 0u);
  s->AddPeer(p, {MA("/ip4/192.0.2.1/tcp/4001")});
  // If the empty add below refreshed the entry, last_seen would become 1700000001000 instead of
  // keeping its first value.
  clock_ += 1000;
  s->AddPeer(p, {});
  auto d = s->Data();
  ASSERT_EQ(d.Peers.size(), 1u);
  EXPECT_EQ(d.Peers.begin()->second.Addresses, std::vector<std::string>{"/ip4/192.0.2.1/tcp/4001"});
  EXPECT_EQ(d.Peers.begin()->second.LastSeen, 1700000000000);
}

TEST_F(PeerstoreTest, AddPeerReplacesAddressesAndRoundTrips) {
  auto s = Open();
  PeerId p = RandomPeer();
  s->AddPeer(p, {MA("/ip4/198.51.100.9/tcp/1")});
  s->AddPeer(libp2p::PeerAddrInfo{p, {MA("/ip4/192.0.2.1/tcp/4001")}});
  // Run before the save, after it and on a reopened store, so it shows both that saving leaves
  // memory alone and that the file holds the same peer.
  auto check = [&](const PersistentPeerstore& st) {
    auto peers = st.GetPeers();
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].id, p);
    ASSERT_EQ(peers[0].addrs.size(), 1u);
    EXPECT_EQ(peers[0].addrs[0].ToString(), "/ip4/192.0.2.1/tcp/4001");
  };
  check(*s);
  ASSERT_TRUE(s->Save());
  check(*s);
  auto again = Open();
  ASSERT_TRUE(again);
  check(*again);
}

TEST_F(PeerstoreTest, GetPeersDecodesWhatItCanAndKeepsTheRest) {
  PeerId good = RandomPeer(), other = RandomPeer(), bare = RandomPeer();
  std::string g = good.ToBase58(), b = bare.ToBase58();
  // Three entries: one whose key is no peer id, one with a mix of good and bad addresses, and one
  // with a valid id but no usable address.
  Write(R"({"peers": {
    "not-a-peer": {"id": "not-a-peer", "addrs": ["/ip4/192.0.2.7/tcp/1"], "last_seen": 1},
    ")" +
        g + R"(": {"id": ")" + g + R"(", "addrs": [
        "/ip4/192.0.2.1/tcp/4001/p2p/)" +
        other.ToBase58() + R"(",
        "garbage",
        "/ip4/192.0.2.2/tcp/4002",
        "/p2p/)" +
        other.ToBase58() + R"(",
        "/ip4/192.0.2.3/tcp/1/p2p/)" +
        other.ToBase58() + R"(/p2p-circuit"], "last_seen": 2},
    ")" +
        b + R"(": {"id": ")" + b + R"(", "addrs": ["nonsense"], "last_seen": 3}}})");
  auto s = Open();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Count(), 3u);  // the undecodable entry counts
  auto peers = s->GetPeers();
  ASSERT_EQ(peers.size(), 2u);
  // Keyed by id so that the test does not depend on the order in which GetPeers returns peers.
  std::map<std::string, std::vector<std::string>> got;
  for (const auto& p : peers) {
    auto& v = got[p.id.ToBase58()];
    for (const auto& a : p.addrs) v.push_back(a.ToString());
  }
  // Five addresses give three. The first loses its /p2p/ suffix even though that names another
  // peer, "garbage" is skipped, the one that is nothing but /p2p/ is dropped, and the relay
  // address is cut at /p2p/.
  EXPECT_EQ(got[g], (std::vector<std::string>{"/ip4/192.0.2.1/tcp/4001", "/ip4/192.0.2.2/tcp/4002",
                                              "/ip4/192.0.2.3/tcp/1"}));
  // Must come before got[b] is used, since operator[] would insert the key and make this check
  // pass regardless.
  EXPECT_TRUE(got.count(b));  // returned with no address
  EXPECT_TRUE(got[b].empty());
  // The undecodable entry is written back as it was read.
  ASSERT_TRUE(s->Save());
  auto j = nlohmann::json::parse(Read());
  EXPECT_EQ(j["peers"]["not-a-peer"]["addrs"][0], "/ip4/192.0.2.7/tcp/1");
}

TEST_F(PeerstoreTest, SaveLeavesNoTmpAndSavedAtFollowsLastSeen) {
  auto s = NewPersistentPeerstore(dir_.string()).value();  // the real clock
  for (int i = 0; i < 3; i++) s->AddPeer(RandomPeer(), {MA("/ip4/192.0.2.1/tcp/4001")});
  ASSERT_TRUE(s->Save());
  EXPECT_FALSE(fs::exists(file_ + ".tmp"));
  auto j = nlohmann::json::parse(Read());
  for (const auto& [k, v] : j["peers"].items()) {
    // Equality is allowed because an add and the save can fall within the same millisecond.
    EXPECT_GE(j["saved_at"].get<int64_t>(), v["last_seen"].get<int64_t>());
  }
}

TEST_F(PeerstoreTest, FailedSavesKeepThePreviousFile) {
  auto s = Open();
  s->AddPeer(RandomPeer(), {MA("/ip4/192.0.2.1/tcp/4001")});
  ASSERT_TRUE(s->Save());
  std::string before = Read();
  // Known only in memory until a save succeeds, so the file must keep matching the earlier text
  // while saves fail.
  s->AddPeer(RandomPeer(), {MA("/ip4/192.0.2.2/tcp/4001")});

  // The temporary file cannot be written.
  fs::create_directory(file_ + ".tmp");
  // A directory now sits at the temporary path, so opening it for writing fails before the real
  // file is touched.
  auto r = s->Save();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "write tmp: open " + file_ + ".tmp: is a directory");
  EXPECT_EQ(Read(), before);
  fs::remove(file_ + ".tmp");

  // The rename fails: the temporary file stays behind.
  fs::remove(file_);
  // A regular file cannot be renamed over a directory, so this save writes its temporary file and
  // fails at the last step.
  fs::create_directories(file_ + "/inside");
  r = s->Save();
  ASSERT_FALSE(r);
  // Only the prefix is compared, as the rest is the system's reason for the failure.
  EXPECT_TRUE(r.error().message().starts_with("rename: rename " + file_ + ".tmp " + file_ + ": "))
      << r.error().message();
  EXPECT_TRUE(fs::exists(file_ + ".tmp"));
  fs::remove_all(file_);

  // And the next save goes through, with both peers.
  ASSERT_TRUE(s->Save());
  // Two peers show that the failed saves lost nothing in memory and that the leftover temporary
  // file did not block this one.
  EXPECT_EQ(nlohmann::json::parse(Read())["peers"].size(), 2u);
}

TEST_F(PeerstoreTest, KeepsTheMostRecentlySeenThousand) {
  auto s = Open();
  std::vector<PeerId> ids;
  // The clock stands still, so all 5000 peers get the same last_seen and the order of adding must
  // decide who goes. Indexes 4000 to 4999 remain.
  for (int i = 0; i < 5000; i++) {
    ids.push_back(RandomPeer());
    s->AddPeer(ids.back(), {MA("/ip4/192.0.2.1/tcp/" + std::to_string(1 + i))});
  }
  EXPECT_EQ(s->Count(), 1000u);
  // Adding again makes an old peer recent: it survives the next evictions.
  s->AddPeer(ids[4000], {MA("/ip4/192.0.2.9/tcp/9")});
  // One peer over the limit evicts one. ids[4000] has just been renewed, so ids[4001] is the
  // oldest and is the one to go.
  s->AddPeer(RandomPeer(), {MA("/ip4/192.0.2.9/tcp/9")});
  std::set<std::string> kept;
  for (const auto& p : s->GetPeers()) kept.insert(p.id.ToBase58());
  EXPECT_EQ(kept.size(), 1000u);
  EXPECT_TRUE(kept.count(ids[4000].ToBase58()));
  EXPECT_FALSE(kept.count(ids[4001].ToBase58()));  // the oldest then
  EXPECT_TRUE(kept.count(ids[4999].ToBase58()));
  EXPECT_FALSE(kept.count(ids[3999].ToBase58()));

  // A file with more entries keeps the newest by last_seen.
  nlohmann::ordered_json doc = {{"version", 1}, {"peers", nlohmann::ordered_json::object()}};
  for (int i = 0; i < 1500; i++) {
    std::string key = "peer" + std::to_string(i);
    // last_seen falls as i rises: peer0 has 1500, peer999 has 501 and peer1000 has 500. The newest
    // thousand are therefore peer0 to peer999, the first in the file rather than the last.
    doc["peers"][key] = {{"id", key}, {"addrs", {"/ip4/192.0.2.1/tcp/1"}}, {"last_seen", 1500 - i}};
  }
  Write(doc.dump());
  auto loaded = Open();
  ASSERT_TRUE(loaded);
  auto d = loaded->Data();
  EXPECT_EQ(d.Peers.size(), 1000u);
  EXPECT_TRUE(d.Peers.count("peer0"));
  EXPECT_TRUE(d.Peers.count("peer999"));
  EXPECT_FALSE(d.Peers.count("peer1000"));
}

TEST_F(PeerstoreTest, AddressesPerPeerAreBounded) {
  auto s = Open();
  std::vector<Multiaddr> many;
  for (int i = 0; i < 100; i++) many.push_back(MA("/ip4/192.0.2.1/tcp/" + std::to_string(i + 1)));
  PeerId p = RandomPeer();
  s->AddPeer(p, many);
  auto d = s->Data();
  // Of 100 addresses 16 are kept, and the first one given is still at the front.
  ASSERT_EQ(d.Peers.at(p.ToBase58()).Addresses.size(), 16u);
  EXPECT_EQ(d.Peers.at(p.ToBase58()).Addresses[0], "/ip4/192.0.2.1/tcp/1");
}

TEST_F(PeerstoreTest, RemovePeerAndClear) {
  auto s = Open();
  PeerId a = RandomPeer(), b = RandomPeer();
  s->AddPeer(a, {MA("/ip4/192.0.2.1/tcp/1")});
  s->AddPeer(b, {MA("/ip4/192.0.2.2/tcp/2")});
  s->RemovePeer(a);
  // Removing a peer the store has never seen must change nothing.
  s->RemovePeer(RandomPeer());
  ASSERT_EQ(s->Count(), 1u);
  EXPECT_EQ(s->GetPeers()[0].id, b);
  s->Clear();
  EXPECT_EQ(s->Count(), 0u);
  // Removed peers leave no trace in the eviction order.
  for (int i = 0; i < 1001; i++) s->AddPeer(RandomPeer(), {MA("/ip4/192.0.2.3/tcp/3")});
  EXPECT_EQ(s->Count(), 1000u);
  ASSERT_TRUE(s->Save());
  EXPECT_EQ(nlohmann::json::parse(Read())["peers"].size(), 1000u);
}

TEST_F(PeerstoreTest, ResetMovesTheUnreadableFileAside) {
  Write("{broken");
  ASSERT_FALSE(NewPersistentPeerstore(dir_.string(), Opts()));
  auto s = ResetPersistentPeerstore(dir_.string(), Opts());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s.value()->Count(), 0u);
  // The bad text is kept unchanged under the .bad name. The main file does not exist again until
  // the first save.
  EXPECT_EQ(ReadFile(file_ + ".bad").value(), "{broken");
  EXPECT_FALSE(fs::exists(file_));
  s.value()->AddPeer(RandomPeer(), {MA("/ip4/192.0.2.1/tcp/1")});
  ASSERT_TRUE(s.value()->Save());
  auto again = Open();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Count(), 1u);
}

// Four threads share one store, and each saves at i = 0, 10, 20, 30 and 40, so up to 20 saves can
// overlap with adds and reads. No thread moves the clock.
TEST_F(PeerstoreTest, ConcurrentAddsAndSaves) {
  auto s = Open();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; i++) {
        s->AddPeer(RandomPeer(), {MA("/ip4/192.0.2.1/tcp/" + std::to_string(t * 100 + i + 1))});
        if (i % 10 == 0) {
          EXPECT_TRUE(s->Save());
        }
        (void)s->GetPeers();
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(s->Save());
  // 4 threads times 50 peers is 200, well under the limit of 1000, so eviction cannot hide a lost
  // add.
  EXPECT_EQ(Open()->Count(), 200u);
}

}  // namespace
}  // namespace qov::peerstore
