// AutoNAT v2 without sockets: the address policy, the server's decision on a request, its rate
// limits and dial-data count, the client's reading of answers and the reachability tracker.
#include <gtest/gtest.h>

#include "pkg/libp2p/crypto/keys.h"
#include "pkg/libp2p/protocol/autonat/addr_policy.h"
#include "pkg/libp2p/protocol/autonat/client_state.h"
#include "pkg/libp2p/protocol/autonat/server_state.h"

namespace qov::libp2p::autonat {
namespace {

using namespace std::chrono_literals;

// The EXPECT puts the offending text in the test output before value() is called on a failed
// result.
Multiaddr MA(const std::string& s) {
  auto m = Multiaddr::FromString(s);
  EXPECT_TRUE(m) << s;
  return m.value();
}

// A fresh key on each call gives a fresh ID, which the rate limit and tracker tests need to stand
// for distinct peers.
PeerId NewPeer() {
  auto k = crypto::Ed25519PrivateKey::Generate();
  return PeerId::FromPublicKey(k.value().GetPublic());
}

TEST(AutonatAddrPolicy, PublicTcpAddresses) {
  PeerId p = NewPeer();
  struct Case {
    std::string addr;
    bool is_public;
  } cases[] = {
      {"/ip4/1.2.3.4/tcp/4001", true},
      {"/ip4/198.18.0.7/tcp/4001", true},  // the laboratory's internet
      {"/ip4/198.19.255.1/tcp/4001", true},
      {"/ip4/1.2.3.4/tcp/4001/p2p/" + p.ToBase58(), true},
      {"/ip6/2a00:1450::1/tcp/4001", true},
      {"/ip4/1.2.3.4/tcp/0", false},
      {"/ip4/1.2.3.4/udp/4001/quic-v1", false},
      {"/ip4/1.2.3.4/tcp/4001/ws", false},
      {"/ip4/1.2.3.4/tcp/4001/p2p/" + p.ToBase58() + "/p2p-circuit", false},
      {"/dns4/example.com/tcp/4001", false},
      {"/ip4/127.0.0.1/tcp/4001", false},
      {"/ip4/10.1.2.3/tcp/4001", false},
      {"/ip4/172.16.0.1/tcp/4001", false},
      {"/ip4/172.31.255.255/tcp/4001", false},
      {"/ip4/172.32.0.1/tcp/4001", true},
      {"/ip4/192.168.1.1/tcp/4001", false},
      {"/ip4/100.64.0.1/tcp/4001", false},
      {"/ip4/169.254.1.1/tcp/4001", false},
      {"/ip4/0.0.0.0/tcp/4001", false},
      {"/ip4/224.0.0.1/tcp/4001", false},
      {"/ip4/255.255.255.255/tcp/4001", false},
      {"/ip4/192.0.2.1/tcp/4001", false},
      {"/ip4/203.0.113.9/tcp/4001", false},
      {"/ip6/::1/tcp/4001", false},
      {"/ip6/::/tcp/4001", false},
      {"/ip6/fe80::1/tcp/4001", false},
      {"/ip6/fd00::1/tcp/4001", false},
      {"/ip6/ff02::1/tcp/4001", false},
      {"/ip6/2001:db8::1/tcp/4001", false},
      {"/ip6/::ffff:10.0.0.1/tcp/4001", false},
      {"/ip6/::ffff:1.2.3.4/tcp/4001", true},
  };
  AddrPolicy policy;
  for (const auto& c : cases) {
    EXPECT_EQ(policy.IsPublicTcp(MA(c.addr)), c.is_public) << c.addr;
  }
}

TEST(AutonatAddrPolicy, TestsMarkRangesPublic) {
  auto loop = IpRange::Parse("127.0.0.0/8");
  ASSERT_TRUE(loop);
  AddrPolicy policy({loop.value()});
  EXPECT_TRUE(policy.IsPublicTcp(MA("/ip4/127.0.0.1/tcp/1")));
  EXPECT_TRUE(policy.IsPublicTcp(MA("/ip4/127.9.9.9/tcp/1")));
  EXPECT_FALSE(policy.IsPublicTcp(MA("/ip4/10.0.0.1/tcp/1")));
  EXPECT_FALSE(policy.IsPublicTcp(MA("/ip6/::1/tcp/1")));

  // A range needs a complete address, a slash and a prefix length that fits the family, at most 32
  // or 128, with nothing after it. So "/33" and "/129" fail by one, and "/8x" fails on the
  // trailing letter.
  struct Case {
    std::string text;
    bool ok;
  } ranges[] = {{"10.0.0.0/8", true},   {"198.18.0.0/15", true}, {"::1/128", true},
                {"10.0.0.0", false},    {"10.0.0.0/33", false},  {"10.0.0/8", false},
                {"10.0.0.0/-1", false}, {"10.0.0.0/8x", false},  {"fc00::/129", false},
                {"/8", false}};
  for (const auto& c : ranges) EXPECT_EQ(IpRange::Parse(c.text).has_value(), c.ok) << c.text;

  // A /15 leaves the lowest bit of the second octet free: 18 and 19 differ in that bit alone and
  // are inside, 20 is outside. An IPv6 address does not match an IPv4 range.
  auto r = IpRange::Parse("198.18.0.0/15").value();
  EXPECT_TRUE(r.Contains(IpOf(MA("/ip4/198.19.1.1/tcp/1")).value()));
  EXPECT_FALSE(r.Contains(IpOf(MA("/ip4/198.20.0.1/tcp/1")).value()));
  EXPECT_FALSE(r.Contains(IpOf(MA("/ip6/::1/tcp/1")).value()));
}

// Takes raw bytes, not Multiaddr, so that a case can send bytes that do not parse. Setting the
// nonce creates the dialrequest field even for an empty list, so Request({}) is still a request,
// one with no addresses.
pb::Message Request(const std::vector<Bytes>& addrs, uint64_t nonce = 7) {
  pb::Message m;
  for (const auto& a : addrs) m.mutable_dialrequest()->add_addrs(std::string(a.begin(), a.end()));
  m.mutable_dialrequest()->set_nonce(nonce);
  return m;
}

struct DecideFixture {
  PeerId requester = NewPeer();
  PeerId other = NewPeer();
  ServerConfig cfg;
  RateLimiter limiter{60, 12, std::chrono::minutes(1)};
  Multiaddr observed = MA("/ip4/1.2.3.4/tcp/5555");

  Result<Decision> Decide(const pb::Message& m) {
    // The midpoint stands in for a random amount between the bounds, which makes the dial data
    // exact: the 65'000 expected further down is half of a lower and upper bound that sum to
    // 130'000.
    return autonat::Decide(m, requester, observed, cfg, limiter, Clock::now(),
                           [](uint64_t lo, uint64_t hi) { return (lo + hi) / 2; });
  }
};

// A refusal is a successful Result holding a Refusal, because the requester still gets an answer
// with a status. With several bad addresses the reason counts the rest: two private ones give
// "(and 1 more refused)".
TEST(AutonatServerDecide, BadRequestsAreRefused) {
  DecideFixture f;
  std::string other = f.other.ToBase58();
  struct Case {
    std::string name;
    std::vector<Bytes> addrs;
    std::string reason;  // part of the refusal's reason
  } cases[] = {
      {"private", {MA("/ip4/10.0.0.1/tcp/1").bytes()}, "not a public TCP address"},
      {"loopback", {MA("/ip4/127.0.0.1/tcp/1").bytes()}, "not a public TCP address"},
      {"link-local", {MA("/ip4/169.254.0.1/tcp/1").bytes()}, "not a public TCP address"},
      {"rfc1918-172", {MA("/ip4/172.20.0.1/tcp/1").bytes()}, "not a public TCP address"},
      {"ipv6 ula", {MA("/ip6/fd00::1/tcp/1").bytes()}, "not a public TCP address"},
      {"dns name", {MA("/dns4/example.com/tcp/1").bytes()}, "not a public TCP address"},
      {"relayed",
       {MA("/ip4/1.2.3.4/tcp/1/p2p/" + other + "/p2p-circuit").bytes()},
       "not a public TCP address"},
      {"third party", {MA("/ip4/1.2.3.4/tcp/1/p2p/" + other).bytes()}, "names another peer"},
      {"garbage", {Bytes{0xff, 0xff, 0xff}}, "does not parse"},
      {"several",
       {MA("/ip4/10.0.0.1/tcp/1").bytes(), MA("/ip4/192.168.0.1/tcp/1").bytes()},
       "(and 1 more refused)"},
  };
  // The cases share one fixture, so the limiter check after the loop covers all of these requests
  // together.
  for (const auto& c : cases) {
    auto d = f.Decide(Request(c.addrs));
    ASSERT_TRUE(d) << c.name;
    // get_if gives null if the decision was to dial, so the ASSERT must come before the pointer is
    // used.
    auto* refusal = std::get_if<Refusal>(&d.value());
    ASSERT_NE(refusal, nullptr) << c.name;
    EXPECT_EQ(refusal->status, pb::DialResponse::E_DIAL_REFUSED) << c.name;
    EXPECT_NE(refusal->reason.find(c.reason), std::string::npos)
        << c.name << ": " << refusal->reason;
  }
  // Nothing was counted against the rate limit.
  EXPECT_EQ(f.limiter.TrackedPeers(), 0u);
}

// Here Decide returns an error, not a Refusal, so there is no status to send back. Nine addresses
// are over the limit on a request and are told apart from protocol errors by kLimit.
TEST(AutonatServerDecide, MalformedRequestsAreErrors) {
  DecideFixture f;
  pb::Message response;
  response.mutable_dialresponse()->set_status(pb::DialResponse::OK);
  std::vector<Bytes> many(9, MA("/ip4/1.2.3.4/tcp/1").bytes());
  struct Case {
    std::string name;
    pb::Message msg;
    ErrorKind kind;
  } cases[] = {
      {"not a request", response, ErrorKind::kProtocol},
      {"no addresses", Request({}), ErrorKind::kProtocol},
      {"too many addresses", Request(many), ErrorKind::kLimit},
  };
  for (const auto& c : cases) {
    auto d = f.Decide(c.msg);
    ASSERT_FALSE(d) << c.name;
    EXPECT_TRUE(is(d.error(), c.kind)) << c.name << ": " << d.error().message();
  }
}

TEST(AutonatServerDecide, PicksFirstUsableAddressAndPricesOtherIPs) {
  DecideFixture f;
  struct Case {
    std::string name;
    std::vector<std::string> addrs;
    uint32_t idx;
    uint64_t dial_data;
  } cases[] = {
      {"observed ip", {"/ip4/1.2.3.4/tcp/4001"}, 0, 0},
      {"own id", {"/ip4/1.2.3.4/tcp/4001/p2p/" + f.requester.ToBase58()}, 0, 0},
      {"other ip", {"/ip4/5.6.7.8/tcp/4001"}, 0, 65'000},
      {"after a private one", {"/ip4/10.0.0.1/tcp/1", "/ip4/1.2.3.4/tcp/9"}, 1, 0},
      {"first of two", {"/ip4/5.6.7.8/tcp/1", "/ip4/1.2.3.4/tcp/9"}, 0, 65'000},
  };
  for (const auto& c : cases) {
    std::vector<Bytes> addrs;
    for (const auto& a : c.addrs) addrs.push_back(MA(a).bytes());
    // 99 differs from Request's default nonce, so the check on the plan shows that the nonce came
    // from this message.
    auto d = f.Decide(Request(addrs, 99));
    ASSERT_TRUE(d) << c.name;
    auto* plan = std::get_if<DialPlan>(&d.value());
    ASSERT_NE(plan, nullptr) << c.name;
    // The index counts positions in the request, skipped addresses included: after the private one
    // at 0, the usable one is 1. The client needs it to match the answer to its own list.
    EXPECT_EQ(plan->idx, c.idx) << c.name;
    EXPECT_EQ(plan->addr, MA(c.addrs[c.idx])) << c.name;
    EXPECT_EQ(plan->nonce, 99u) << c.name;
    EXPECT_EQ(plan->dial_data, c.dial_data) << c.name;
  }
}

TEST(AutonatServerDecide, RateLimitsPerPeerAndOverall) {
  DecideFixture f;
  // Five requests overall and two per peer in a minute. These are low enough that the third
  // request from the same requester is refused by the per-peer limit while the overall limit still
  // has room.
  f.limiter = RateLimiter(5, 2, std::chrono::minutes(1));
  auto req = Request({MA("/ip4/1.2.3.4/tcp/4001").bytes()});
  auto status = [&](Result<Decision> d) {
    EXPECT_TRUE(d);
    // Folds both kinds of decision into one number: a Refusal gives its own status, a DialPlan
    // counts as OK.
    if (auto* r = std::get_if<Refusal>(&d.value())) return static_cast<int>(r->status);
    return static_cast<int>(pb::DialResponse::OK);
  };
  EXPECT_EQ(status(f.Decide(req)), pb::DialResponse::OK);
  EXPECT_EQ(status(f.Decide(req)), pb::DialResponse::OK);
  EXPECT_EQ(status(f.Decide(req)), pb::DialResponse::E_REQUEST_REJECTED);  // per peer

  // A second limiter, driven with explicit times so that the window's edge can be tested without
  // waiting.
  RateLimiter overall(5, 2, std::chrono::minutes(1));
  auto t0 = Clock::now();
  std::vector<PeerId> peers;
  // Eight peers ask once each, so the per-peer limit of two cannot be what stops them: five get
  // through and the last three meet the overall limit.
  for (int i = 0; i < 8; ++i) peers.push_back(NewPeer());
  int allowed = 0;
  for (const auto& p : peers) allowed += overall.Allow(p, t0) ? 1 : 0;
  EXPECT_EQ(allowed, 5);
  // Refused peers must not gain an entry, or a stream of new IDs would grow the table without
  // bound.
  EXPECT_LE(overall.TrackedPeers(), 5u);
  // At 59s the five slots are still taken, even for a peer not seen before. At exactly 60s they
  // have expired, so the edge of the window counts as outside.
  EXPECT_FALSE(overall.Allow(NewPeer(), t0 + 59s));
  // The window slides: a minute later every slot is free again and old peers are forgotten.
  EXPECT_TRUE(overall.Allow(peers[7], t0 + 60s));
  // The peers from t0 have been dropped, which leaves peers[7], refused the first time and let in
  // just now.
  EXPECT_EQ(overall.TrackedPeers(), 1u);
}

TEST(AutonatServerDialData, CountsUntilEnough) {
  auto data = [](size_t n) {
    pb::Message m;
    m.mutable_dialdataresponse()->set_data(std::string(n, 'x'));
    return m;
  };
  // Two messages of 4096 make 8192, short of 10'000; the third brings 12'288 and Feed returns
  // true. The total may overshoot, as the sender need not hit the amount exactly.
  DialDataCounter c(10'000);
  for (int i = 0; i < 2; ++i) {
    auto r = c.Feed(data(4096));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r.value());
  }
  auto last = c.Feed(data(4096));
  ASSERT_TRUE(last);
  EXPECT_TRUE(last.value());

  // A message of another kind in the middle of the data is a protocol error, not zero bytes of
  // progress.
  DialDataCounter wrong(10'000);
  auto r = wrong.Feed(Request({MA("/ip4/1.2.3.4/tcp/1").bytes()}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrorKind::kProtocol));

  // Dribbling the data one byte at a time is cut off long before the bytes are all there.
  DialDataCounter dribble(30'000);
  int fed = 0;
  // The loop has no bound of its own. It ends when Feed returns an error, or at the ASSERT should
  // the counter ever report enough data.
  for (;; ++fed) {
    auto d = dribble.Feed(data(1));
    if (!d) {
      EXPECT_TRUE(is(d.error(), ErrorKind::kLimit));
      break;
    }
    ASSERT_FALSE(d.value());
  }
  // One byte at a time would take 30'000 messages; the counter must give up before the thousandth.
  EXPECT_LT(fed, 1000);
}

// Takes plain ints so that the cases can pass numbers with no enumerator, such as status 250 or
// dial status 150, as a newer or faulty server might send.
pb::Message Response(int status, uint32_t idx, int dial_status) {
  pb::Message m;
  m.mutable_dialresponse()->set_status(static_cast<pb::DialResponse::ResponseStatus>(status));
  m.mutable_dialresponse()->set_addridx(idx);
  m.mutable_dialresponse()->set_dialstatus(static_cast<pb::DialStatus>(dial_status));
  return m;
}

// kReachable needs two things to agree: the server says OK and our nonce came back. A server's
// word alone proves nothing, so OK without the nonce is inconclusive. E_DIAL_ERROR is the one
// answer here that counts as unreachable; unknown values decide nothing.
TEST(AutonatClientRequest, ReadsAnswers) {
  struct Case {
    std::string name;
    pb::Message msg;
    bool nonce_seen;
    Outcome outcome;
  } cases[] = {
      {"reachable", Response(pb::DialResponse::OK, 0, pb::OK), true, Outcome::kReachable},
      {"ok without our nonce", Response(pb::DialResponse::OK, 0, pb::OK), false,
       Outcome::kInconclusive},
      {"dial error", Response(pb::DialResponse::OK, 0, pb::E_DIAL_ERROR), false,
       Outcome::kUnreachable},
      {"dial-back error", Response(pb::DialResponse::OK, 0, pb::E_DIAL_BACK_ERROR), true,
       Outcome::kInconclusive},
      {"unused dial status", Response(pb::DialResponse::OK, 0, pb::UNUSED), true,
       Outcome::kInconclusive},
      {"unknown dial status", Response(pb::DialResponse::OK, 0, 150), true, Outcome::kInconclusive},
      {"refused", Response(pb::DialResponse::E_DIAL_REFUSED, 0, 0), false, Outcome::kRefused},
      {"rejected", Response(pb::DialResponse::E_REQUEST_REJECTED, 0, 0), false, Outcome::kRefused},
      {"internal error", Response(pb::DialResponse::E_INTERNAL_ERROR, 0, 0), false,
       Outcome::kInconclusive},
      {"unknown status", Response(250, 0, pb::OK), true, Outcome::kInconclusive},
  };
  for (const auto& c : cases) {
    ClientRequest req(MA("/ip4/1.2.3.4/tcp/1"), 5, 100'000);
    // The outcome is settled when the answer is read, so a nonce that arrived has to be reported
    // before OnMessage.
    if (c.nonce_seen) req.NonceSeen();
    auto step = req.OnMessage(c.msg);
    ASSERT_TRUE(step) << c.name;
    auto* answer = std::get_if<ClientRequest::Answer>(&step.value());
    ASSERT_NE(answer, nullptr) << c.name;
    EXPECT_EQ(answer->outcome, c.outcome) << c.name << ": " << answer->detail;
  }
}

// The request asks about one address, with nonce 5, and agrees to pay at most 100'000 bytes. Any
// index but 0 is therefore wrong, and a server may ask for dial data once, up to that amount.
TEST(AutonatClientRequest, BadAnswersAreErrors) {
  pb::Message data_req;
  data_req.mutable_dialdatarequest()->set_addridx(0);
  data_req.mutable_dialdatarequest()->set_numbytes(50'000);
  pb::Message big = data_req;
  // One byte over what the client is willing to pay, so this tests the exact limit.
  big.mutable_dialdatarequest()->set_numbytes(100'001);
  pb::Message wrong_idx = data_req;
  wrong_idx.mutable_dialdatarequest()->set_addridx(3);
  pb::Message dial_back_data;
  dial_back_data.mutable_dialdataresponse()->set_data("x");

  struct Case {
    std::string name;
    std::vector<pb::Message> msgs;  // all but the last are accepted
    ErrorKind kind;
  } cases[] = {
      {"too much dial data", {big}, ErrorKind::kLimit},
      {"dial data for another address", {wrong_idx}, ErrorKind::kProtocol},
      {"dial data twice", {data_req, data_req}, ErrorKind::kProtocol},
      {"answer for another address",
       {Response(pb::DialResponse::OK, 1, pb::OK)},
       ErrorKind::kProtocol},
      {"a request back", {Request({MA("/ip4/1.2.3.4/tcp/1").bytes()})}, ErrorKind::kProtocol},
      {"data from the server", {dial_back_data}, ErrorKind::kProtocol},
  };
  for (const auto& c : cases) {
    // OnMessage changes the request's state, as "dial data twice" shows: the same message is
    // accepted first and refused the second time. Each case therefore starts with a new request.
    ClientRequest req(MA("/ip4/1.2.3.4/tcp/1"), 5, 100'000);
    // Writing i + 1 < size() stops before the last message without subtracting from an unsigned
    // size.
    for (size_t i = 0; i + 1 < c.msgs.size(); ++i) ASSERT_TRUE(req.OnMessage(c.msgs[i])) << c.name;
    auto step = req.OnMessage(c.msgs.back());
    ASSERT_FALSE(step) << c.name;
    EXPECT_TRUE(is(step.error(), c.kind)) << c.name << ": " << step.error().message();
  }

  // The accepted path, for contrast: 50'000 is within the 100'000 allowed, so the step tells the
  // caller to send exactly that many bytes.
  ClientRequest ok(MA("/ip4/1.2.3.4/tcp/1"), 5, 100'000);
  auto step = ok.OnMessage(data_req);
  ASSERT_TRUE(step);
  ASSERT_TRUE(std::holds_alternative<ClientRequest::SendData>(step.value()));
  EXPECT_EQ(std::get<ClientRequest::SendData>(step.value()).bytes, 50'000u);
  EXPECT_EQ(ok.Request().dialrequest().nonce(), 5u);
  ASSERT_EQ(ok.Request().dialrequest().addrs_size(), 1);
}

// A tracker that wants three agreeing servers and rechecks after ten minutes, with address a as
// its sole candidate. Time is a fixed point passed in by the tests, so ages are exact. Six servers
// leave some unasked after a decision has been reached.
struct TrackerFixture {
  Multiaddr a = MA("/ip4/1.2.3.4/tcp/1");
  Multiaddr b = MA("/ip4/5.6.7.8/tcp/1");
  std::vector<PeerId> servers;
  Tracker t{TrackerConfig{3, 10min}};
  Clock::time_point now = Clock::now();
  TrackerFixture() {
    for (int i = 0; i < 6; ++i) servers.push_back(NewPeer());
    t.SetCandidates({a});
  }
};

TEST(AutonatTracker, DistinctServersDecide) {
  TrackerFixture f;
  EXPECT_EQ(f.t.Current(true), Reachability::kUnknown);
  // One server saying yes again and again is one voice.
  for (int i = 0; i < 5; ++i) f.t.Record(f.a, f.servers[0], Outcome::kReachable, f.now);
  f.t.Record(f.a, f.servers[1], Outcome::kReachable, f.now);
  // Six answers so far but two distinct servers, one short of the three needed.
  EXPECT_EQ(f.t.StatusOf(f.a), Tracker::Status::kUnknown);
  // Refusals and inconclusive answers are not votes.
  f.t.Record(f.a, f.servers[2], Outcome::kRefused, f.now);
  f.t.Record(f.a, f.servers[3], Outcome::kInconclusive, f.now);
  EXPECT_EQ(f.t.Current(true), Reachability::kUnknown);
  // Server 4 is the third distinct yes, after servers 0 and 1; the refusal and the inconclusive
  // answer in between neither helped nor reset the count.
  f.t.Record(f.a, f.servers[4], Outcome::kReachable, f.now);
  EXPECT_EQ(f.t.StatusOf(f.a), Tracker::Status::kReachable);
  EXPECT_EQ(f.t.Current(true), Reachability::kPublic);

  // Two servers now say no: still public (one side must be confirmed to change it) ...
  f.t.Record(f.a, f.servers[0], Outcome::kUnreachable, f.now);
  // A server's new answer takes the place of its old one, so the tally is now one yes, from server
  // 4, against two no.
  f.t.Record(f.a, f.servers[1], Outcome::kUnreachable, f.now);
  EXPECT_EQ(f.t.Current(true), Reachability::kPublic);
  // ... and the address is up for more tests, by servers not yet asked.
  EXPECT_FALSE(f.t.NextFor(f.servers[0], f.now));
  // Server 5 has not been asked about this address, while server 0 answered just now and would
  // have nothing new to say.
  EXPECT_EQ(f.t.NextFor(f.servers[5], f.now), f.a);
  // A third and a fourth "no" outweigh the one remaining "yes".
  f.t.Record(f.a, f.servers[4], Outcome::kUnreachable, f.now);
  // Server 4 was the last yes, so the four servers with a vote, 0, 1, 4 and 5, now all say no.
  f.t.Record(f.a, f.servers[5], Outcome::kUnreachable, f.now);
  EXPECT_EQ(f.t.StatusOf(f.a), Tracker::Status::kUnreachable);
  EXPECT_EQ(f.t.Current(true), Reachability::kPrivate);
}

TEST(AutonatTracker, SchedulesTestsAndRechecks) {
  TrackerFixture f;
  // The order given here is the order of asking: a is offered before b while both are open.
  f.t.SetCandidates({f.a, f.b});
  EXPECT_EQ(f.t.NextFor(f.servers[0], f.now), f.a);
  // A refusal is no vote, yet it counts as having asked, so that the same server is not asked
  // again at once.
  f.t.Record(f.a, f.servers[0], Outcome::kRefused, f.now);
  // Asked about a lately: b is next for this server; a is still open for the others.
  EXPECT_EQ(f.t.NextFor(f.servers[0], f.now), f.b);
  EXPECT_EQ(f.t.NextFor(f.servers[1], f.now), f.a);
  // Servers 1 to 3 give each address its three votes, a for yes and b for no. Server 0's refusal
  // is not needed for either.
  for (int i = 1; i <= 3; ++i) f.t.Record(f.a, f.servers[i], Outcome::kReachable, f.now);
  for (int i = 1; i <= 3; ++i) f.t.Record(f.b, f.servers[i], Outcome::kUnreachable, f.now);
  // Both decided: nothing to do until the recheck is due.
  for (const auto& s : f.servers) EXPECT_FALSE(f.t.NextFor(s, f.now + 5min));
  // One reachable address is enough to be public, even with b confirmed unreachable.
  EXPECT_EQ(f.t.Current(true), Reachability::kPublic);
  // Eleven minutes is past the ten-minute interval, so a comes up again even for a server that has
  // already answered about it.
  EXPECT_EQ(f.t.NextFor(f.servers[2], f.now + 11min), f.a);

  // An address that goes away takes its answers with it; it starts from nothing if it returns.
  f.t.SetCandidates({f.b});
  // With a gone, the remaining candidate b is known to be unreachable, and that alone decides.
  EXPECT_EQ(f.t.Current(true), Reachability::kPrivate);
  f.t.SetCandidates({f.a, f.b});
  EXPECT_EQ(f.t.StatusOf(f.a), Tracker::Status::kUnknown);
  // Answers about addresses that are not candidates are ignored.
  f.t.Record(MA("/ip4/9.9.9.9/tcp/1"), f.servers[0], Outcome::kReachable, f.now);
  // Recording an answer must not add its address, or a late answer could bring back one we no
  // longer have.
  EXPECT_EQ(f.t.Candidates().size(), 2u);
}

TEST(AutonatTracker, CandidatesAndAnswersAreBounded) {
  TrackerFixture f;
  std::vector<Multiaddr> many;
  for (int i = 0; i < 20; ++i) many.push_back(MA("/ip4/1.2.3." + std::to_string(i) + "/tcp/1"));
  many.push_back(many[0]);
  f.t.SetCandidates(many);
  // Of the 21 entries no more than kMaxCandidates are kept. many[0] is among them, which the votes
  // below depend on.
  EXPECT_EQ(f.t.Candidates().size(), kMaxCandidates);
  // Many servers saying no, then three saying yes: the oldest answers are forgotten first, but
  // "no" still outweighs "yes".
  for (int i = 0; i < 40; ++i) {
    // The answers are a second apart, from +0s to +39s, so there is a clear oldest one to forget.
    // The three yes answers at +60s are the newest and must not push out enough of the no votes to
    // turn the result.
    f.t.Record(many[0], NewPeer(), Outcome::kUnreachable, f.now + std::chrono::seconds(i));
  }
  EXPECT_EQ(f.t.StatusOf(many[0]), Tracker::Status::kUnreachable);
  for (int i = 0; i < 3; ++i) f.t.Record(many[0], NewPeer(), Outcome::kReachable, f.now + 1min);
  EXPECT_EQ(f.t.StatusOf(many[0]), Tracker::Status::kUnreachable);
}

// When fewer than three servers are connected, waiting for three votes would never end.
// SettleExhausted decides on the votes there are, provided the connected servers have all been
// asked lately and the votes agree. One yes and one no settle nothing, and refusals alone are no
// evidence.
TEST(AutonatTracker, FewerServersThanConfidence) {
  struct Case {
    std::string name;
    std::vector<Outcome> answers;  // from servers 0, 1, ...
    size_t connected;              // servers connected now (the first ones)
    Tracker::Status want;
  } cases[] = {
      {"all asked, all say no",
       {Outcome::kUnreachable, Outcome::kUnreachable},
       2,
       Tracker::Status::kUnreachable},
      {"all asked, one says no, one refused",
       {Outcome::kUnreachable, Outcome::kRefused},
       2,
       Tracker::Status::kUnreachable},
      {"all asked, one dialled back",
       {Outcome::kReachable, Outcome::kInconclusive},
       2,
       Tracker::Status::kReachable},
      {"all asked, they disagree",
       {Outcome::kReachable, Outcome::kUnreachable},
       2,
       Tracker::Status::kUnknown},
      {"all asked, nothing said",
       {Outcome::kRefused, Outcome::kInconclusive},
       2,
       Tracker::Status::kUnknown},
      {"a server not yet asked",
       {Outcome::kUnreachable, Outcome::kUnreachable},
       3,
       Tracker::Status::kUnknown},
  };
  for (const auto& c : cases) {
    TrackerFixture f;
    for (size_t i = 0; i < c.answers.size(); ++i)
      f.t.Record(f.a, f.servers[i], c.answers[i], f.now);
    // In the last case three servers are connected but two have answered. Server 2 could still be
    // asked, so the two no votes must wait for it.
    std::vector<PeerId> connected(f.servers.begin(), f.servers.begin() + c.connected);
    f.t.SettleExhausted(connected, f.now + 1s);
    EXPECT_EQ(f.t.StatusOf(f.a), c.want) << c.name;
    // Answers older than the recheck interval are not "asked lately": nothing is settled.
    TrackerFixture old;
    for (size_t i = 0; i < c.answers.size(); ++i)
      old.t.Record(old.a, old.servers[i], c.answers[i], old.now);
    // Eleven minutes makes the same answers older than the ten-minute interval, so these servers
    // can be asked again and nothing is exhausted.
    old.t.SettleExhausted(connected, old.now + 11min);
    EXPECT_EQ(old.t.StatusOf(old.a), Tracker::Status::kUnknown) << c.name;
  }
  // A decision on fewer answers than the confidence stays open to a new server, whose
  // contradicting answer alone does not overturn it.
  TrackerFixture f;
  f.t.Record(f.a, f.servers[0], Outcome::kUnreachable, f.now);
  // One connected server, already asked, is enough to settle on its single no.
  f.t.SettleExhausted({f.servers[0]}, f.now);
  EXPECT_EQ(f.t.Current(true), Reachability::kPrivate);
  // An address with three votes would be left alone until its recheck. This one has a single vote
  // and is offered to the next server straight away.
  EXPECT_EQ(f.t.NextFor(f.servers[1], f.now), f.a);
  f.t.Record(f.a, f.servers[1], Outcome::kReachable, f.now);
  // The tally is now one against one, which confirms neither side, so the earlier decision stands.
  EXPECT_EQ(f.t.Current(true), Reachability::kPrivate);
}

TEST(AutonatTracker, NoPublicAddress) {
  Tracker t{TrackerConfig{}};
  t.SetCandidates({});
  // The argument says whether there are servers to ask. With no candidates it alone separates "we
  // cannot know" from "there is nothing to dial".
  EXPECT_EQ(t.Current(false), Reachability::kUnknown);  // nobody to ask: no evidence
  EXPECT_EQ(t.Current(true), Reachability::kPrivate);   // nothing a peer could dial
  // With an empty candidate list there is no address to test, so no server gets a request.
  EXPECT_FALSE(t.NextFor(NewPeer(), Clock::now()));
}

}  // namespace
}  // namespace qov::libp2p::autonat
