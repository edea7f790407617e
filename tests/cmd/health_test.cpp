// The health loop over real components on loopback, with its period shortened: the counters
// line, the mail line, bootstrap re-dials, peer cache writes and the ticker's timing; and the
// restoration of cached peers before pubsub and the DHT exist.
#include "cmd/qovd/health.h"

#include <filesystem>
#include <future>
#include <regex>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "cmd/qovd/peer_cache.h"
#include "pkg/libp2p/crypto/keys.h"
#include "pkg/libp2p/kad/dual.h"
#include "pkg/mailbox/persistent.h"
#include "pkg/util/file.h"
#include "pkg/util/log.h"
#include "tests/p2p/helpers.h"

namespace qov::cmd {
namespace {

using namespace std::chrono_literals;
using p2p::test::Info;
using p2p::test::NewLoopbackHost;
using p2p::test::RunFor;
using p2p::test::RunUntil;
namespace fs = std::filesystem;
namespace asio = boost::asio;

// Ten different values, so two fields printed in each other's place would change the text. For
// example, query_sent = 9 and cached = 10 must come out as "qry=9,cached=10".
TEST(HealthLine, PrintsEveryCounterInOrder) {
  HealthCounters c;
  c.peers = 1;
  c.dht_puts = 2;
  c.dht_gets = 3;
  c.topics = 4;
  c.acks = 5;
  c.groups = 6;
  c.announce_sent = 7;
  c.announce_recv = 8;
  c.query_sent = 9;
  c.cached = 10;
  EXPECT_EQ(HealthLine(c),
            "📊 Health: peers=1, DHT puts=2, gets=3, topics=4, ack=5, groups=6, "
            "gossip(ann=7/recv=8,qry=9,cached=10)");
  // TotalSize is set to 99 and must not show up in the mail line. The mailbox count is not part of
  // the stats: it comes in as the second argument, here 5.
  mailbox::Stats s;
  s.TotalMessages = 1;
  s.TotalSize = 99;
  s.StoreCount = 2;
  s.FetchCount = 3;
  s.PruneCount = 4;
  EXPECT_EQ(MailLine(s, 5), "📬 Mail: total=1, stored=2, fetched=3, pruned=4, mailboxes=5");
}

// A peer ID nobody answers for, at a loopback port where nothing listens.
libp2p::PeerAddrInfo Unreachable() {
  // Each call generates a new key, so two calls give two different peer IDs that share one
  // address. The private half is dropped on return, so no host in the tests can answer under that
  // ID.
  auto key = libp2p::crypto::Ed25519PrivateKey::Generate().value();
  return {libp2p::PeerId::FromPublicKey(key.GetPublic()),
          {libp2p::Multiaddr::FromString("/ip4/127.0.0.1/tcp/1").value()}};
}

// Builds the real components on one io_context, which moves on just while a test runs it through
// Run, RunFor or RunUntil. A test first shapes deps_ (bootstrap, mail, cache), then calls
// StartLoop, and then runs the context until the expected log lines or files appear. The captured
// log is the main thing observed, with the cache file next to it.
class HealthLoopTest : public ::testing::Test {
 protected:
  // Declared before the components that use its executor: members are destroyed in reverse order,
  // so the context outlives deps_.
  asio::io_context io_;
  // One thread, so a single blocked task holds back every cache write queued after it. The long
  // pass test depends on this.
  asio::thread_pool disk_{1};
  Context ctx_ = Context::WithCancel(Context::Background());
  // The process ID and the test name keep parallel runs and neighbouring tests out of each other's
  // files.
  fs::path dir_ =
      fs::temp_directory_path() / ("qov-health-" + std::to_string(::getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  identity::QOVIdentity id_ = identity::NewIdentity().value();
  HealthDeps deps_;
  LogCapture log_;
  // loop_done_ is set by the loop's completion handler. TearDown reads both flags to know whether
  // there is a loop to wait for.
  bool loop_started_ = false, loop_done_ = false;

  void SetUp() override {
    SetLimitedPerSecond(1000);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    deps_.host = NewLoopbackHost(io_);
    deps_.pubsub = p2p::NewPubSubService(ctx_, *deps_.host).value();
    deps_.dht = discovery::NewDHTDiscovery(ctx_, *deps_.host,
                                           discovery::DHTConfig{libp2p::kad::Mode::kServer, {}})
                    .value();
    // The ack tracker and the group manager share this one stream protocol instance.
    auto stream = p2p::NewStreamProtocolWithIdentity(deps_.host, id_);
    deps_.acks = p2p::NewAckTracker(stream, deps_.host, io_.get_executor());
    deps_.gossip =
        discovery::NewGossipDiscovery(discovery::AdaptPubSub(deps_.pubsub), deps_.host->ID());
    deps_.groups = group::NewManager(deps_.host, stream, deps_.pubsub, id_.DID);
    deps_.cache = peerstore::NewPersistentPeerstore(dir_.string()).value();
  }
  void TearDown() override {
    // The loop has to finish before the components it uses are closed. Without the loop_started_
    // check, a test that never starts the loop would spend the full 5 s waiting for a flag that
    // nobody sets.
    ctx_.Cancel();
    if (loop_started_)
      RunUntil(
          io_, [&] { return loop_done_; }, 5s);
    deps_.acks->Close();
    (void)deps_.dht->Close();
    // Close is a coroutine here, so the context must be run for it to finish, and the host it
    // works over is still open at this point.
    qov::test::Run(io_, deps_.pubsub->Close());
    (void)deps_.host->Close();
    // Gives handlers queued by the closes above a chance to run before the members are destroyed.
    RunFor(io_, 50ms);
    // Waits for cache writes already handed to the disk thread. Joining after remove_all could let
    // a late write put files back into the directory.
    disk_.join();
    fs::remove_all(dir_);
  }

  // Hands over the fields of deps_ as they stand at the call, so bootstrap, mail and cache must be
  // set before it.
  void StartLoop(std::chrono::milliseconds period) {
    HealthOptions opts;
    opts.period = period;
    opts.disk = disk_.get_executor();
    loop_started_ = true;
    asio::co_spawn(
        io_,
        healthCheckLoop(ctx_, deps_.host, deps_.dht, deps_.pubsub, deps_.acks, deps_.mail,
                        deps_.groups, deps_.bootstrap, deps_.gossip, deps_.cache, opts),
        [this](std::exception_ptr e) {
          // Set before the rethrow, so TearDown's wait ends even if the loop threw. The exception
          // then leaves through whichever call is running io_ and fails the test there.
          loop_done_ = true;
          if (e) std::rethrow_exception(e);
        });
  }
  // The tests use this as the number of passes so far, since a pass writes one such line.
  size_t HealthLines() { return log_.Count("📊 Health: "); }
  // Matches the needle anywhere in a line and keeps the log's order, so index 0 is the earliest
  // match.
  std::vector<std::string> LinesWith(const std::string& needle) {
    std::vector<std::string> out;
    for (const auto& l : log_.Lines()) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  // Creates another host on the same context. peers_ keeps it alive to the end of the test, and
  // the destructor closes it.
  std::shared_ptr<p2p::Host> Peer() {
    auto h = NewLoopbackHost(io_);
    peers_.push_back(h);
    return h;
  }
  // Runs after TearDown, when the loop and the shared components are already stopped. io_ still
  // exists here, because members are destroyed after the destructor's body.
  ~HealthLoopTest() override {
    for (auto& h : peers_) (void)h->Close();
  }
  std::vector<std::shared_ptr<p2p::Host>> peers_;
};

TEST_F(HealthLoopTest, PassLogsCountersRedialsAndWritesTheCache) {
  // One bootstrap peer connected, one reachable but not connected, one that never answers.
  auto connected = Peer(), lost = Peer();
  auto dead = Unreachable();
  p2p::test::Connect(io_, *deps_.host, *connected);
  // The dead peer is last on purpose: its failure line is what the test waits for further down,
  // and the lost peer's result is checked straight after that.
  deps_.bootstrap = {Info(*connected), Info(*lost), dead};

  // Distinct counts where the components let a test choose them.
  ASSERT_TRUE(qov::test::Run(io_, deps_.dht->RegisterIdentity(ctx_, id_)));
  // What the lookups return does not matter, they just raise the gets counter to 2. The 200 ms
  // limit keeps a lookup without an answer from holding the test.
  for (int i = 0; i < 2; i++) {
    Context c = Context::WithTimeout(ctx_, 200ms);
    (void)qov::test::Run(io_, deps_.dht->GetValue(c, "/qov/x/" + std::to_string(i)));
  }
  ASSERT_TRUE(deps_.pubsub->Subscribe(ctx_, "t1", nullptr));
  ASSERT_TRUE(deps_.pubsub->Subscribe(ctx_, "t2", nullptr));
  // Four different message IDs, m0 to m3, that nobody acknowledges, so four entries stay pending.
  for (int i = 0; i < 4; i++) {
    p2p::Envelope env;
    env.set_message_id("m" + std::to_string(i));
    deps_.acks->Register(env, connected->ID());
  }
  ASSERT_TRUE(qov::test::Run(io_, deps_.groups->CreateGroup("g")));
  // Read before the loop starts, as the reference for its first line. The number of puts is not
  // fixed by the test, so it is checked as at least 1 and then copied into the expected text.
  auto before = ReadHealthCounters(deps_);
  ASSERT_EQ(before.peers, 1u);
  ASSERT_GE(before.dht_puts, 1);
  ASSERT_EQ(before.dht_gets, 2);
  ASSERT_EQ(before.topics, 3u);  // two topics and the group's
  ASSERT_EQ(before.acks, 4u);
  ASSERT_EQ(before.groups, 1u);

  StartLoop(300ms);
  RunFor(io_, 100ms);
  EXPECT_EQ(HealthLines(), 0u) << "the first pass runs one period after the start";
  // "Reconnected to bootstrap" does not contain "Reconnect bootstrap", so this waits for the dead
  // peer's failure and is not ended early by the lost peer's success.
  ASSERT_TRUE(RunUntil(io_, [&] { return !LinesWith("Reconnect bootstrap").empty(); }));
  auto health = LinesWith("📊 Health: ");
  ASSERT_EQ(health.size(), 1u);
  // The line says peers=1 although the same pass reconnects the lost peer: the counters are read
  // before the dials.
  EXPECT_EQ(health[0], HealthLine(before));
  EXPECT_EQ(health[0],
            "📊 Health: peers=1, DHT puts=" + std::to_string(before.dht_puts) +
                ", gets=2, topics=3, ack=4, groups=1, gossip(ann=0/recv=0,qry=0,cached=0)");

  // The lost peer is dialled again, the dead one fails; the connected one is left alone.
  std::string lost_short = libp2p::ShortPeerID(lost->ID().ToBase58());
  std::string dead_short = libp2p::ShortPeerID(dead.id.ToBase58());
  EXPECT_EQ(LinesWith("🔗 Reconnected to bootstrap"),
            std::vector<std::string>{"🔗 Reconnected to bootstrap " + lost_short});
  auto failed = LinesWith("⚠️ Reconnect bootstrap");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].starts_with("⚠️ Reconnect bootstrap " + dead_short + " failed: "))
      << failed[0];
  EXPECT_TRUE(deps_.host->IsConnected(lost->ID()));

  // The cache file holds both connected peers with their addresses.
  ASSERT_TRUE(RunUntil(io_, [&] { return fs::exists(dir_ / "peerstore.json"); }));
  auto j = nlohmann::json::parse(ReadFile((dir_ / "peerstore.json").string()).value());
  EXPECT_EQ(j["peers"].size(), 2u);
  EXPECT_TRUE(j["peers"].contains(connected->ID().ToBase58()));
  EXPECT_TRUE(j["peers"].contains(lost->ID().ToBase58()));
  EXPECT_FALSE(j["peers"][lost->ID().ToBase58()]["addrs"].empty());

  // The next pass sees both peers and dials only the dead one.
  ASSERT_TRUE(RunUntil(io_, [&] { return LinesWith("⚠️ Reconnect bootstrap").size() >= 2; }));
  // Index 1 is the second pass, the first one to count the peer regained in the pass before.
  EXPECT_NE(LinesWith("📊 Health: ")[1].find("peers=2,"), std::string::npos);
  // Still one line after two passes, so the regained peer was not dialled a second time.
  EXPECT_EQ(LinesWith("🔗 Reconnected to bootstrap").size(), 1u);
  EXPECT_EQ(LinesWith("📬 Mail:").size(), 0u);  // no mail server
  EXPECT_EQ(LinesWith("Peerstore save failed").size(), 0u);
}

TEST_F(HealthLoopTest, MailLineFollowsTheHealthLineOnlyWithAMailServer) {
  auto mail = mailbox::NewPersistentMailServer(io_.get_executor(), (dir_ / "mail").string(),
                                               std::chrono::seconds(0))
                  .value();
  p2p::Envelope env;
  env.set_message_id("stored-1");
  // One message for one recipient before the loop starts, which gives total=1, stored=1 and
  // mailboxes=1 in each pass.
  ASSERT_TRUE(qov::test::Run(io_, mail->Store(ctx_, id_.DID, env)));
  deps_.mail = mail;
  StartLoop(50ms);
  ASSERT_TRUE(RunUntil(io_, [&] { return HealthLines() >= 2; }));
  auto lines = log_.Lines();
  // Looks at neighbouring lines rather than counts, so another line between the two would fail.
  // The bound check comes first because a health line at the very end of the snapshot has no
  // successor to index.
  for (size_t i = 0; i < lines.size(); i++) {
    if (!lines[i].starts_with("📊 Health: ")) continue;
    ASSERT_LT(i + 1, lines.size());
    EXPECT_EQ(lines[i + 1], "📬 Mail: total=1, stored=1, fetched=0, pruned=0, mailboxes=1");
  }
  (void)mail->Close();
}

TEST_F(HealthLoopTest, NoCacheMeansNoWrite) {
  // A peer is connected all the same, so there would be something to write. The missing file then
  // follows from the null cache and not from an empty peer list.
  deps_.cache = nullptr;
  auto peer = Peer();
  p2p::test::Connect(io_, *deps_.host, *peer);
  StartLoop(50ms);
  ASSERT_TRUE(RunUntil(io_, [&] { return HealthLines() >= 2; }));
  RunFor(io_, 50ms);
  EXPECT_FALSE(fs::exists(dir_ / "peerstore.json"));
  EXPECT_EQ(LinesWith("Peerstore save failed").size(), 0u);
}

TEST_F(HealthLoopTest, FailedWritesAreLoggedAndRetried) {
  auto peer = Peer();
  p2p::test::Connect(io_, *deps_.host, *peer);
  // A directory under the temporary file's name makes the open fail even for a privileged user,
  // which removing write permission would not.
  fs::create_directory(dir_ / "peerstore.json.tmp");  // the temporary file cannot be written
  StartLoop(50ms);
  // Two failures show that the loop goes on after the first one.
  ASSERT_TRUE(
      RunUntil(io_, [&] { return LinesWith("⚠️ Peerstore save failed: ").size() >= 2; }));
  EXPECT_EQ(LinesWith("⚠️ Peerstore save failed: ")[0],
            "⚠️ Peerstore save failed: write tmp: open " +
                (dir_ / "peerstore.json.tmp").string() + ": is a directory");
  // Nothing is restarted: the next pass of the same loop has to succeed once the name is free.
  fs::remove(dir_ / "peerstore.json.tmp");
  ASSERT_TRUE(RunUntil(io_, [&] { return fs::exists(dir_ / "peerstore.json"); }));
  auto j = nlohmann::json::parse(ReadFile((dir_ / "peerstore.json").string()).value());
  EXPECT_TRUE(j["peers"].contains(peer->ID().ToBase58()));
}

TEST_F(HealthLoopTest, PeersWithoutAddressesAreNotCached) {
  auto peer = Peer();
  p2p::test::Connect(io_, *deps_.host, *peer);
  // The connection stays open and just the known addresses go, leaving a connected peer with
  // nothing to dial later.
  deps_.host->Libp2pHost().Peers().ClearAddrs(peer->ID());
  AddConnectedPeers(*deps_.host, *deps_.cache);
  EXPECT_EQ(deps_.cache->Count(), 0u);
}

TEST_F(HealthLoopTest, CancelWhileWaitingEndsWithoutAnotherPass) {
  // The period is far longer than the 2 s allowed for the end below, so the loop can pass just by
  // having its wait interrupted.
  StartLoop(10s);
  RunFor(io_, 20ms);
  ctx_.Cancel();
  ASSERT_TRUE(RunUntil(
      io_, [&] { return loop_done_; }, 2s));
  EXPECT_EQ(HealthLines(), 0u);
}

TEST_F(HealthLoopTest, PassUnderCancelledContextStillWritesTheCache) {
  auto peer = Peer(), lost = Peer();
  p2p::test::Connect(io_, *deps_.host, *peer);
  deps_.bootstrap = {Info(*lost)};
  // Separate from ctx_, which stays live, so the components keep working and the pass alone sees a
  // cancelled context.
  Context cancelled = Context::WithCancel(Context::Background());
  cancelled.Cancel();
  qov::test::Run(io_, healthPass(cancelled, deps_, HealthOptions{}));
  auto failed = LinesWith("⚠️ Reconnect bootstrap");
  ASSERT_EQ(failed.size(), 1u);
  // The lost peer is reachable, so the error text shows that the cancelled context stopped the
  // dial.
  EXPECT_EQ(failed[0], "⚠️ Reconnect bootstrap " + libp2p::ShortPeerID(lost->ID().ToBase58()) +
                           " failed: context canceled");
  EXPECT_TRUE(fs::exists(dir_ / "peerstore.json"));
  // One entry, for the connected peer. The lost one never got a connection.
  EXPECT_EQ(deps_.cache->Count(), 1u);
}

TEST_F(HealthLoopTest, ALongPassLeavesOnePendingTickAtMost) {
  // The first pass's cache write waits behind a blocked disk for many periods.
  std::promise<void> gate;
  // The posted task holds its own copy of the shared future. Should an assertion return early,
  // destroying the promise also makes the future ready, so disk_.join() in TearDown is not left
  // hanging.
  auto opened = gate.get_future().share();
  asio::post(disk_, [opened] { opened.wait(); });
  StartLoop(50ms);
  ASSERT_TRUE(RunUntil(io_, [&] { return HealthLines() == 1; }));
  RunFor(io_, 600ms);  // a dozen ticks fall due meanwhile
  EXPECT_EQ(HealthLines(), 1u);
  gate.set_value();
  ASSERT_TRUE(RunUntil(io_, [&] { return HealthLines() >= 2; }));
  RunFor(io_, 30ms);
  // One pass before the gate opens, one for the pending tick and room for one more in the last 30
  // ms make 3. Replaying the dozen missed ticks would give far more.
  EXPECT_LE(HealthLines(), 3u) << "ticks missed during the pass are dropped";
}

// Restored connections exist before pubsub and the DHT start: both take them up.
TEST_F(HealthLoopTest, RestoredPeersJoinTopicsAndTheRoutingTable) {
  // A separate host, because SetUp has already put pubsub and a DHT on deps_.host, and this test
  // needs them to start after the connection.
  auto host = Peer();
  auto remote = Peer();
  auto remote_ps = p2p::NewPubSubService(ctx_, *remote).value();
  ASSERT_TRUE(remote_ps->Subscribe(ctx_, "qov-global", nullptr));
  libp2p::kad::DualConfig dc;
  dc.mode = libp2p::kad::Mode::kServer;
  auto remote_dht = libp2p::kad::Dual::New(remote->Libp2pHost(), dc).value();

  auto cache = peerstore::NewPersistentPeerstore((dir_ / "restore").string()).value();
  cache->AddPeer(remote->ID(), remote->Addrs());
  // Two records are announced as being restored, but just the live one may produce a "Restored"
  // line.
  cache->AddPeer(Unreachable());
  qov::test::Run(io_, RestoreCachedPeers(host, *cache, RestoreOptions{10s, 100ms}));
  EXPECT_EQ(LinesWith("🔗 Restoring 2 cached peer connections...").size(), 1u);
  ASSERT_TRUE(RunUntil(io_, [&] { return host->IsConnected(remote->ID()); }));
  ASSERT_TRUE(RunUntil(io_, [&] { return !LinesWith("🔗 Restored connection to").empty(); }));
  EXPECT_EQ(LinesWith("🔗 Restored connection to"),
            std::vector<std::string>{"🔗 Restored connection to " +
                                     libp2p::ShortPeerID(remote->ID().ToBase58())});
  RunFor(io_, 200ms);  // identify has told what the remote speaks

  // Created over a connection that is already open, so they get no new connection to react to and
  // must find the existing peer themselves.
  auto ps = p2p::NewPubSubService(ctx_, *host).value();
  ASSERT_TRUE(ps->Subscribe(ctx_, "qov-global", nullptr));
  auto dht = libp2p::kad::Dual::New(host->Libp2pHost(), dc).value();
  EXPECT_TRUE(RunUntil(io_, [&] {
    auto peers = ps->TopicPeers("qov-global");
    return std::find(peers.begin(), peers.end(), remote->ID()) != peers.end();
  }));
  EXPECT_TRUE(RunUntil(io_, [&] {
    return dht->LAN().Table().Contains(remote->ID()) || dht->WAN().Table().Contains(remote->ID());
  }));
  dht->Close();
  remote_dht->Close();
  qov::test::Run(io_, ps->Close());
  qov::test::Run(io_, remote_ps->Close());
}

TEST_F(HealthLoopTest, NoCachedRecordsNoLineNoPause) {
  auto cache = peerstore::NewPersistentPeerstore((dir_ / "empty").string()).value();
  auto started = std::chrono::steady_clock::now();
  // The 5 s pause is the second option. An empty cache that still paused would break the time
  // check below.
  qov::test::Run(io_, RestoreCachedPeers(deps_.host, *cache, RestoreOptions{10s, 5s}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(LinesWith("Restoring").size(), 0u);
}

}  // namespace
}  // namespace qov::cmd
