// Auto-relay against relays of our own in one process: reservations while private, on two
// relays, renewed before they expire, replaced when a relay goes away or refuses, relayed
// addresses advertised and withdrawn, candidates found through identify.
#include "pkg/libp2p/relay/auto_relay.h"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "pkg/libp2p/protocol/identify/identify.h"
#include "pkg/libp2p/transport/tcp/tcp.h"
#include "pkg/util/log.h"
#include "tests/libp2p/relay/test_relay.h"
#include "tests/support/async.h"

namespace qov::libp2p::relay {
namespace {

using namespace std::chrono_literals;
using test::TestRelay;
using test::TestRelayOptions;

// Runs the event loop in slices of at most 10 ms and tests the condition between them, until it
// holds or the limit passes. The last evaluation decides the result, so a change made by the final
// handler still counts. With a condition that is constantly false, it simply lets the given time
// pass.
bool RunUntil(asio::io_context& io, const std::function<bool()>& cond,
              std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond() && std::chrono::steady_clock::now() < until) {
    // An io_context that runs out of work stops, and later run calls return at once until it is
    // restarted. Without this the loop would spin without running handlers.
    if (io.stopped()) io.restart();
    io.run_one_for(10ms);
  }
  return cond();
}

// Builds hosts and relays on one io_context, so everything runs on the test's thread and
// progresses only while the loop is run.
class AutoRelayTest : public ::testing::Test {
 protected:
  std::shared_ptr<host::BasicHost> NewHost() {
    auto circuit = std::make_shared<Transport>(io_.get_executor());
    host::HostOptions opts;
    // Port 0 lets the system pick a free port, so many hosts can listen side by side.
    opts.listen = {Multiaddr::FromString("/ip4/127.0.0.1/tcp/0").value(),
                   Multiaddr::FromString("/p2p-circuit").value()};
    opts.transports = {std::make_shared<tcp::Transport>(io_.get_executor()), circuit};
    auto h = host::NewBasicHost(io_.get_executor(), opts).value();
    // The host needs the transport in its options, and the transport needs the finished host, so
    // the link back can only be made here.
    circuit->Attach(h);
    hosts_.push_back(h);
    return h;
  }
  // Holds the relay service together with its host; keep it for as long as the relay has to
  // answer.
  struct Relay {
    std::shared_ptr<host::BasicHost> h;
    std::shared_ptr<TestRelay> r;
    PeerAddrInfo Info() const { return PeerAddrInfo{h->ID(), h->Addrs()}; }
  };
  Relay NewRelay(TestRelayOptions o = {}) {
    auto h = NewHost();
    return Relay{h, TestRelay::Serve(h, std::move(o))};
  }
  // Auto-relay closes first, so that it does not look for replacements while the relays shut down.
  // The final 100 ms let handlers that are still pending finish before the members are destroyed.
  void TearDown() override {
    if (auto_) auto_->Close();
    for (auto& i : identify_) i->Close();
    for (auto& h : hosts_) h->Close();
    io_.run_for(100ms);
  }
  // Returns a set, so comparisons do not depend on the order of the reservations. auto_ must
  // already be set.
  std::set<PeerId> Reserved() const {
    std::set<PeerId> out;
    for (auto& r : auto_->Reservations()) out.insert(r.relay);
    return out;
  }
  // Rebuilds the relayed address from the relay's first address only, so the relay must have at
  // least one.
  bool Advertises(const std::shared_ptr<host::BasicHost>& h, const Relay& r) {
    auto want = RelayedAddr(r.h->Addrs()[0], r.h->ID());
    auto addrs = h->Addrs();
    return std::find(addrs.begin(), addrs.end(), want) != addrs.end();
  }

  // Declared first and therefore destroyed last, after the hosts and services that use its
  // executor.
  asio::io_context io_;
  std::vector<std::shared_ptr<host::BasicHost>> hosts_;
  std::vector<std::shared_ptr<identify::Service>> identify_;
  std::shared_ptr<AutoRelay> auto_;
  int addr_events_ = 0;
};

TEST_F(AutoRelayTest, ReservesOnTwoRelaysWhilePrivateAndReleasesWhenPublic) {
  auto r1 = NewRelay(), r2 = NewRelay(), r3 = NewRelay();
  auto a = NewHost();
  a->Subscribe([this](const HostEvent& e) {
    if (e.kind == HostEvent::kLocalAddrsUpdated) addr_events_++;
  });
  auto_ = AutoRelay::New(a, AutoRelayConfig{.static_relays = {r1.Info(), r2.Info(), r3.Info()},
                                            .tick = 200ms});
  // Unknown reachability: nothing is reserved.
  RunUntil(io_, [] { return false; }, 500ms);
  EXPECT_TRUE(auto_->Reservations().empty());
  EXPECT_EQ(r1.r->reserve_requests, 0);

  auto_->SetReachability(Reachability::kPrivate);
  ASSERT_TRUE(RunUntil(io_, [&] { return auto_->Reservations().size() == 2; }));
  // Candidates are taken in the order of the static list, which leaves r3 as the spare.
  EXPECT_EQ(Reserved(), (std::set<PeerId>{r1.h->ID(), r2.h->ID()}));
  EXPECT_TRUE(Advertises(a, r1));
  EXPECT_TRUE(Advertises(a, r2));
  EXPECT_FALSE(Advertises(a, r3));
  EXPECT_GE(addr_events_, 1);
  EXPECT_EQ(r3.r->reserve_requests, 0);

  // A relay that goes away is replaced by the next candidate.
  r1.h->Close();
  ASSERT_TRUE(RunUntil(io_, [&] { return Reserved() == std::set<PeerId>{r2.h->ID(), r3.h->ID()}; }));
  // Waits separately, since the advertised addresses may change later than the list of
  // reservations.
  ASSERT_TRUE(RunUntil(io_, [&] { return Advertises(a, r3) && !Advertises(a, r1); }));

  // Remembers the count so that the last check sees only events caused by becoming public.
  int before = addr_events_;
  auto_->SetReachability(Reachability::kPublic);
  ASSERT_TRUE(RunUntil(io_, [&] { return auto_->Reservations().empty(); }));
  EXPECT_TRUE(auto_->RelayAddrs().empty());
  for (auto& addr : a->Addrs()) EXPECT_FALSE(addr.First(multiaddr_code::kP2pCircuit)) << addr.ToString();
  EXPECT_GT(addr_events_, before);
}

TEST_F(AutoRelayTest, RenewsBeforeExpiry) {
  auto r1 = NewRelay({.ttl = 4s});
  auto a = NewHost();
  auto_ = AutoRelay::New(a, AutoRelayConfig{.static_relays = {r1.Info()}, .want = 1, .tick = 200ms});
  auto_->SetReachability(Reachability::kPrivate);
  ASSERT_TRUE(RunUntil(io_, [&] { return auto_->Reservations().size() == 1; }));
  EXPECT_EQ(r1.r->reserve_requests, 1);
  auto first = auto_->Reservations().at(0).expire;
  // Half of the 4 s lifetime left: renewed, with a later expiry.
  ASSERT_TRUE(RunUntil(io_, [&] { return r1.r->reserve_requests >= 2; }, 8s));
  // The relay counts a request before its answer reaches the client, so the new expiry needs a
  // wait of its own. Size 1 shows that the renewal replaces the old reservation.
  ASSERT_TRUE(RunUntil(io_, [&] {
    return auto_->Reservations().size() == 1 && auto_->Reservations()[0].expire > first;
  }));
}

// Relays that refuse, or answer with a reservation that is not ours, are passed over.
TEST_F(AutoRelayTest, BadRelaysPassedOver) {
  // Several failures are logged close together, and the exact counts below need each line to get
  // past the rate limit.
  SetLimitedPerSecond(1000);
  LogCapture log;
  auto refusing = NewRelay({.refuse = true});
  // Signs the voucher with a fresh key instead of the relay's own. The expiry is copied from the
  // real reservation, so it cannot be the reason for the refusal.
  auto forging = NewRelay({.tamper = [](pb::HopMessage& m, const PeerId&) {
    auto key = crypto::Ed25519PrivateKey::Generate().value();
    auto id = PeerId::FromPublicKey(key.GetPublic());
    Bytes v = SealVoucher(key, id, id, m.reservation().expire());
    m.mutable_reservation()->set_voucher(v.data(), v.size());
  }});
  auto foreign = NewRelay();
  // Set after the relay exists, because the voucher must carry this relay's own key and ID. Signer
  // and relay are then correct and only the named peer is wrong.
  foreign.r->Options().tamper = [key = foreign.h->PrivateKey(), id = foreign.h->ID(),
                                  other = refusing.h->ID()](pb::HopMessage& m, const PeerId&) {
    // A valid voucher of this relay, for another peer.
    Bytes v = SealVoucher(key, id, other, m.reservation().expire());
    m.mutable_reservation()->set_voucher(v.data(), v.size());
  };
  auto good = NewRelay();
  auto a = NewHost();
  auto_ = AutoRelay::New(a, AutoRelayConfig{
                                .static_relays = {refusing.Info(), forging.Info(), foreign.Info(), good.Info()},
                                .tick = 200ms});
  auto_->SetReachability(Reachability::kPrivate);
  ASSERT_TRUE(RunUntil(io_, [&] { return Reserved().contains(good.h->ID()); }));
  // Two more ticks pass while a second reservation is still wanted, so a bad relay without a
  // backoff would be asked again here.
  RunUntil(io_, [] { return false; }, 500ms);
  EXPECT_EQ(Reserved(), std::set<PeerId>{good.h->ID()});
  // Each bad relay was asked once, not again within the backoff.
  EXPECT_EQ(refusing.r->reserve_requests, 1);
  EXPECT_EQ(forging.r->reserve_requests, 1);
  EXPECT_EQ(foreign.r->reserve_requests, 1);
  // One line each.
  EXPECT_EQ(log.Count("failed: reservation refused: RESERVATION_REFUSED"), 1u);
  EXPECT_EQ(log.Count("failed: reservation: voucher: signed by another key"), 1u);
  EXPECT_EQ(log.Count("failed: reservation: voucher: names another peer"), 1u);
}

// A connected peer whose identify lists the hop protocol becomes a candidate.
TEST_F(AutoRelayTest, HopSpeakingPeersFoundThroughIdentify) {
  auto r1 = NewRelay();
  auto a = NewHost();
  identify_.push_back(identify::Service::New(*a));
  identify_.push_back(identify::Service::New(*r1.h));
  // There are no static relays, so r1 can only become a candidate through identify. The 10 s tick
  // is longer than the 5 s wait below, which keeps the timer from hiding a missed event.
  auto_ = AutoRelay::New(a, AutoRelayConfig{.want = 1, .tick = 10s});
  auto_->SetReachability(Reachability::kPrivate);
  RunUntil(io_, [] { return false; }, 200ms);
  EXPECT_TRUE(auto_->Reservations().empty());
  ASSERT_TRUE(qov::test::Run(io_, a->Connect(Context::Background(), r1.Info()), 10s));
  // Long before the next tick: the identify event starts the reservation.
  ASSERT_TRUE(RunUntil(io_, [&] { return Reserved() == std::set<PeerId>{r1.h->ID()}; }, 5s));
}

}  // namespace
}  // namespace qov::libp2p::relay
