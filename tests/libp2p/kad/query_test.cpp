// The lookup state machine without sockets: a simulated network of a few hundred peers, each
// answering from its own routing table, driven by hand with a fake clock.
#include "pkg/libp2p/kad/query.h"

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "pkg/libp2p/kad/routing_table.h"

namespace qov::libp2p::kad {
namespace {

using namespace std::chrono_literals;
using Clock = Query::Clock;

// The four bytes of n, lowest first, are hashed into the digest of a multihash; n = 300 gives the
// bytes 44, 1, 0, 0. The hash spreads neighbouring numbers over the key space, and no private key
// stands behind these IDs.
PeerId PeerN(uint32_t n) {
  Bytes mh = {0x12, 0x20};
  Bytes seed(4);
  for (int i = 0; i < 4; i++) seed[i] = static_cast<uint8_t>(n >> (8 * i));
  KadKey h = KeyFor(seed);
  mh.insert(mh.end(), h.begin(), h.end());
  return PeerId::FromBytes(mh).value();
}

// Every peer's routing table is filled from the network in a random order, so that, as in a real
// network, its near buckets hold every peer there is and its far ones a random 20; it answers
// with its k closest to the target.
class SimNetwork {
 public:
  // One generator serves all the tables, so each peer gets its own order of arrival. The order
  // decides which peers a full bucket of 20 keeps. When known_per_peer equals n, as in these
  // tests, each table is offered the whole network.
  SimNetwork(size_t n, size_t known_per_peer, uint32_t seed) {
    std::mt19937 rng(seed);
    for (uint32_t i = 0; i < n; i++) peers_.push_back(PeerN(i));
    for (const auto& p : peers_) {
      auto table = std::make_unique<RoutingTable>(p, 20);
      std::vector<PeerId> shuffled = peers_;
      std::shuffle(shuffled.begin(), shuffled.end(), rng);
      for (size_t i = 0; i < known_per_peer && i < shuffled.size(); i++) {
        table->Add(shuffled[i], Clock::time_point{});
      }
      tables_.emplace(p, std::move(table));
    }
  }

  std::vector<PeerId> Answer(const PeerId& p, const KadKey& target) const {
    // at() throws for an ID outside the network, so a lookup that contacts a peer nobody simulated
    // fails loudly.
    return tables_.at(p)->NearestPeers(target, 20);
  }
  // The reference answer: it sorts the whole network by distance to the target, using no routing
  // table. The peer doing the lookup is excluded because it doesn't belong in its own result.
  std::vector<PeerId> TrueClosest(const KadKey& target, size_t n, const PeerId& exclude) const {
    std::vector<PeerId> all;
    for (const auto& p : peers_) {
      if (p != exclude) all.push_back(p);
    }
    std::sort(all.begin(), all.end(), [&](const PeerId& a, const PeerId& b) {
      return Closer(KeyForPeer(a), KeyForPeer(b), target);
    });
    // The min keeps resize from padding the list when fewer than n peers are left.
    all.resize(std::min(n, all.size()));
    return all;
  }
  const std::vector<PeerId>& Peers() const { return peers_; }

 private:
  std::vector<PeerId> peers_;
  std::map<PeerId, std::unique_ptr<RoutingTable>> tables_;
};

// Runs q to its end: every contacted peer answers `delay` later, unless `behave` says otherwise.
struct Driver {
  // kFail is reported to the query at once. kSilent is never reported, so the query has to give up
  // on that peer by its own timeout.
  enum Behaviour { kAnswer, kSilent, kFail };
  std::function<Behaviour(const PeerId&)> behave = [](const PeerId&) { return kAnswer; };
  // There is no default: a test in which peers answer must set this before Run, or the call
  // throws.
  std::function<std::vector<PeerId>(const PeerId&)> answer;
  Clock::duration delay = 10ms;
  size_t max_in_flight = 0;
  size_t contacted = 0;

  // Time is a plain variable that moves only when the query asks to wait, so timeouts of seconds
  // or hours cost no real time.
  void Run(Query& q, Clock::time_point start) {
    Clock::time_point now = start;
    // Ordered by due time, so begin() is the next answer; a multimap because peers contacted
    // together are due at the same instant.
    std::multimap<Clock::time_point, PeerId> pending;
    for (int turn = 0; turn < 100000; turn++) {
      auto act = q.Next(now);
      if (act.kind == Query::Action::kDone) return;
      if (act.kind == Query::Action::kContact) {
        for (const auto& p : act.peers) {
          contacted++;
          switch (behave(p)) {
            case kAnswer:
              pending.emplace(now + delay, p);
              break;
            case kFail:
              q.OnFailure(p);
              break;
            case kSilent:
              break;
          }
        }
        max_in_flight = std::max(max_in_flight, q.Waiting());
        // The query is asked again at the same instant, since it may have more peers to contact or
        // may have ended after the failures just reported.
        continue;
      }
      // Wait: the next answer or the query's wake-up, whichever comes first.
      Clock::time_point next = *act.wake_at;
      // With contacts made at 0, a delay of 10ms and a wake-up at 1s, the clock jumps to 10ms. If
      // the wake-up comes first, no answer is delivered and the query gets its turn to handle
      // timeouts.
      if (!pending.empty() && pending.begin()->first < next) next = pending.begin()->first;
      now = next;
      while (!pending.empty() && pending.begin()->first <= now) {
        PeerId p = pending.begin()->second;
        pending.erase(pending.begin());
        q.OnSuccess(p, answer(p), now);
      }
    }
    // The cap on turns makes a query that never ends a test failure and not a hang.
    FAIL() << "query never ended";
  }
};

TEST(QueryTest, ConvergesToTheTrueClosestInASimulatedNetwork) {
  SimNetwork net(300, 300, 7);
  std::mt19937 rng(11);
  for (int round = 0; round < 10; round++) {
    // The searching peer is itself a member of the network, which is why TrueClosest is told to
    // leave it out.
    const PeerId& self = net.Peers()[rng() % net.Peers().size()];
    KadKey target = KeyFor(AsBytes("target-" + std::to_string(round)));
    Driver d;
    d.answer = [&](const PeerId& p) { return net.Answer(p, target); };
    RoutingTable own(self, 20);
    for (const auto& p : net.Answer(self, target)) own.Add(p, {});
    Query q(target, self, own.NearestPeers(target, 20), QueryConfig{}, Clock::time_point{});
    d.Run(q, Clock::time_point{});
    EXPECT_EQ(q.Ending(), Query::End::kConverged);
    // Order counts as well as membership: the lists must match from nearest to farthest.
    EXPECT_EQ(q.Closest(20), net.TrueClosest(target, 20, self)) << "round " << round;
    EXPECT_LE(d.max_in_flight, 10u);
    // 150 is half of the 300 peers.
    EXPECT_LT(d.contacted, 150u);  // a lookup, not a flood
  }
}

TEST(QueryTest, FailedAndSilentPeersAreLeftOutAndTheLookupGoesOn) {
  SimNetwork net(200, 200, 3);
  KadKey target = KeyFor(AsBytes("x"));
  const PeerId& self = net.Peers()[0];
  // Forty is more than enough: 20 expected peers plus the 4 left out need only the first 24.
  auto closest = net.TrueClosest(target, 40, self);
  std::set<PeerId> bad{closest[0], closest[3]};
  std::set<PeerId> silent{closest[1], closest[5]};
  Driver d;
  d.answer = [&](const PeerId& p) { return net.Answer(p, target); };
  d.behave = [&](const PeerId& p) {
    if (bad.contains(p)) return Driver::kFail;
    if (silent.contains(p)) return Driver::kSilent;
    return Driver::kAnswer;
  };
  QueryConfig cfg;
  // Well above the driver's 10ms delay, so only the silent peers run into it.
  cfg.peer_timeout = 1s;
  Query q(target, self, net.Answer(self, target), cfg, Clock::time_point{});
  d.Run(q, Clock::time_point{});
  EXPECT_EQ(q.Ending(), Query::End::kConverged);
  std::vector<PeerId> expected;
  for (const auto& p : closest) {
    if (!bad.contains(p) && !silent.contains(p) && expected.size() < 20) expected.push_back(p);
  }
  // With indexes 0, 1, 3 and 5 left out, the expected peers are closest[2], closest[4] and
  // closest[6] to closest[23], which makes 20.
  EXPECT_EQ(q.Closest(20), expected);
  EXPECT_EQ(q.State(closest[1]), Query::PeerState::kFailed);  // timed out
  EXPECT_EQ(q.State(closest[0]), Query::PeerState::kFailed);
}

TEST(QueryTest, EndsHowItShould) {
  SimNetwork net(100, 100, 5);
  KadKey target = KeyFor(AsBytes("y"));
  const PeerId& self = net.Peers()[0];
  struct Case {
    const char* name;
    std::function<void(QueryConfig&, Driver&, std::vector<PeerId>&)> setup;
    Query::End want;
  };
  std::vector<Case> cases = {
      {"no seeds", [](QueryConfig&, Driver&, std::vector<PeerId>& seeds) { seeds.clear(); },
       Query::End::kStarved},
      {"every peer fails",
       [](QueryConfig&, Driver& d, std::vector<PeerId>&) {
         // Only the seeds are ever known, since failures bring no new peers, so the query runs out
         // of candidates.
         d.behave = [](const PeerId&) { return Driver::kFail; };
       },
       Query::End::kStarved},
      {"everyone silent past the overall timeout",
       [](QueryConfig& c, Driver& d, std::vector<PeerId>&) {
         // An hour per peer puts that timeout out of reach, so the overall 5s has to end the
         // lookup.
         c.peer_timeout = 1h;
         c.timeout = 5s;
         d.behave = [](const PeerId&) { return Driver::kSilent; };
       },
       Query::End::kTimeout},
      {"slow peers past the overall timeout",
       [](QueryConfig& c, Driver& d, std::vector<PeerId>&) {
         c.timeout = 100ms;
         // Peers asked at 0 answer at 60ms, and those asked then would answer at 120ms. The limit
         // of 100ms falls between the two rounds.
         d.delay = 60ms;
       },
       Query::End::kTimeout},
  };
  for (auto& c : cases) {
    QueryConfig cfg;
    Driver d;
    d.answer = [&](const PeerId& p) { return net.Answer(p, target); };
    auto seeds = net.Answer(self, target);
    // This has to run before the query is built, because the config and the seeds are handed to
    // its constructor.
    c.setup(cfg, d, seeds);
    Query q(target, self, seeds, cfg, Clock::time_point{});
    d.Run(q, Clock::time_point{});
    EXPECT_EQ(q.Ending(), c.want) << c.name;
  }
}

TEST(QueryTest, QuorumOfValuesEndsTheLookupEarly) {
  SimNetwork net(100, 100, 9);
  KadKey target = KeyFor(AsBytes("v"));
  const PeerId& self = net.Peers()[0];
  QueryConfig cfg;
  cfg.quorum = 3;
  Query q(target, self, net.Answer(self, target), cfg, Clock::time_point{});
  auto now = Clock::time_point{};
  auto act = q.Next(now);
  ASSERT_EQ(act.kind, Query::Action::kContact);
  ASSERT_GE(act.peers.size(), 3u);
  q.OnSuccess(act.peers[0], {}, now, true);
  q.OnSuccess(act.peers[1], {}, now, false);
  q.OnSuccess(act.peers[2], {}, now, true);
  // Three answers are in but only two carried a value, so the quorum of 3 isn't met: the count is
  // of values, not of answers.
  EXPECT_FALSE(q.Done());
  q.OnSuccess(act.peers[3], {}, now, true);
  EXPECT_EQ(q.Ending(), Query::End::kQuorum);
  EXPECT_EQ(q.Next(now).kind, Query::Action::kDone);
}

TEST(QueryTest, HostileAnswersCostBoundedWork) {
  KadKey target = KeyFor(AsBytes("z"));
  PeerId self = PeerN(100000);
  PeerId liar = PeerN(1);
  QueryConfig cfg;
  cfg.max_peers = 50;
  Query q(target, self, {liar, PeerN(2)}, cfg, Clock::time_point{});
  auto now = Clock::time_point{};
  auto act = q.Next(now);
  ASSERT_EQ(act.peers.size(), 2u);
  // One answers with itself and us, the other with a flood of strangers.
  q.OnSuccess(liar, {liar, self, liar}, now);
  std::vector<PeerId> flood;
  // 500 strangers, ten times the bound of 50 set above.
  for (uint32_t i = 1000; i < 1500; i++) flood.push_back(PeerN(i));
  q.OnSuccess(PeerN(2), flood, now);
  // An empty state means the query never took us in as a candidate, although the liar named us.
  EXPECT_FALSE(q.State(self).has_value());
  // Asking a peer again, or peers beyond the bound, never happens.
  size_t asked = 0;
  // The turn limit only stops a runaway loop; the check on Done() below tells whether the query
  // really ended.
  for (int turn = 0; turn < 1000 && !q.Done(); turn++) {
    act = q.Next(now);
    for (const auto& p : act.peers) {
      asked++;
      EXPECT_NE(p, liar);
      // Each peer names only the liar and itself, so nothing new is learned and the candidates
      // must run out. The clock stands still, so no timeout can end the query instead.
      q.OnSuccess(p, {liar, p}, now);
    }
  }
  EXPECT_TRUE(q.Done());
  // The two seeds were contacted before the count began, so they are not part of it.
  EXPECT_LE(asked, cfg.max_peers);
  // A late or repeated answer changes nothing.
  q.OnSuccess(liar, flood, now);
  // Each peer that was asked has answered, so the result holds as many peers as were asked, up to
  // the 100 requested.
  EXPECT_EQ(q.Closest(100).size(), std::min<size_t>(100, q.Asked()));
}

TEST(QueryTest, DepthCountsAnswersFromTheSeeds) {
  KadKey target = KeyFor(AsBytes("d"));
  PeerId self = PeerN(9999), a = PeerN(1), b = PeerN(2), c = PeerN(3);
  Query q(target, self, {a}, QueryConfig{}, Clock::time_point{});
  auto now = Clock::time_point{};
  // Next is called before each answer so that the peer has been handed out for contact by the time
  // its answer is reported.
  q.Next(now);
  q.OnSuccess(a, {b}, now);
  q.Next(now);
  q.OnSuccess(b, {c}, now);
  // A seed has depth 1, not 0, and a peer is one deeper than the one that named it. That leaves 0
  // to mean an unknown peer, as the last check shows. c has its depth from being named by b,
  // without having answered.
  EXPECT_EQ(q.Depth(a), 1);
  EXPECT_EQ(q.Depth(b), 2);
  EXPECT_EQ(q.Depth(c), 3);
  EXPECT_EQ(q.Depth(PeerN(77)), 0);
}

}  // namespace
}  // namespace qov::libp2p::kad
