// Observed addresses in a real host: confirmed ones join Addrs() with kLocalAddrsUpdated and
// leave with their connections.
#include <functional>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "pkg/libp2p/host/basic_host.h"
#include "tests/libp2p/host/loopback_host.h"
#include "tests/support/async.h"

namespace qov::libp2p::host {
namespace {

using namespace std::chrono_literals;

class ObservedHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_ = test::NewLoopbackHost(io_);
    h_->Subscribe([this](const HostEvent& e) {
      if (e.kind == HostEvent::kLocalAddrsUpdated) ++updates_;
    });
    for (int i = 0; i < 3; ++i) peers_.push_back(test::NewLoopbackHost(io_));
  }
  void TearDown() override {
    h_->Close();
    for (auto& p : peers_) p->Close();
    io_.run_for(100ms);
  }
  // Connects peer i to h_ and returns h_'s view of the connection, as if the peer were at
  // 198.18.1.<i+1> (loopback gives every peer the same IP).
  ConnInfo Connect(int i) {
    auto& p = peers_[static_cast<size_t>(i)];
    EXPECT_TRUE(qov::test::Run(io_, p->Connect(Context::Background(), {h_->ID(), h_->Addrs()})));
    EXPECT_TRUE(RunUntil([&] { return !h_->ConnsToPeer(p->ID()).empty(); }));
    ConnInfo c = h_->ConnsToPeer(p->ID()).front();
    c.remote_addr =
        Multiaddr::FromString("/ip4/198.18.1." + std::to_string(i + 1) + "/tcp/5000").value();
    return c;
  }
  bool RunUntil(const std::function<bool()>& cond) {
    for (int i = 0; i < 250 && !cond(); ++i) io_.run_for(20ms);
    return cond();
  }
  bool Has(const std::vector<Multiaddr>& v, const Multiaddr& a) {
    return std::find(v.begin(), v.end(), a) != v.end();
  }

  asio::io_context io_;
  std::shared_ptr<BasicHost> h_;
  std::vector<std::shared_ptr<BasicHost>> peers_;
  int updates_ = 0;
};

TEST_F(ObservedHostTest, ConfirmedAddressComesAndGoes) {
  auto port = h_->ListenAddrs().front().First(multiaddr_code::kTcp)->ValueText();
  auto outside = Multiaddr::FromString("/ip4/198.18.0.9/tcp/" + port).value();
  auto mapped = Multiaddr::FromString("/ip4/198.18.0.9/tcp/61000").value();
  ConnInfo c0 = Connect(0), c1 = Connect(1), c2 = Connect(2);
  io_.run_for(50ms);
  int before = updates_;

  h_->AddObservedAddr(outside, c0);
  h_->AddObservedAddr(mapped, c2);
  EXPECT_FALSE(Has(h_->Addrs(), outside));
  EXPECT_EQ(updates_, before);
  h_->AddObservedAddr(outside, c1);
  EXPECT_TRUE(Has(h_->Addrs(), outside));
  EXPECT_FALSE(Has(h_->Addrs(), mapped));
  EXPECT_EQ(updates_, before + 1);
  // Both observations are offered to those who look for addresses to try.
  EXPECT_EQ(h_->ObservedAddrs(), (std::vector<Multiaddr>{outside, mapped}));

  // An observation on a connection that is gone (or never was) counts for nothing.
  ConnInfo stale = c2;
  stale.id = 999999;
  h_->AddObservedAddr(mapped, stale);
  EXPECT_EQ(h_->Observations().back().observers, 1u);

  // One of the two observers goes away: the address is no longer confirmed.
  h_->ClosePeer(peers_[1]->ID());
  ASSERT_TRUE(RunUntil([&] { return !Has(h_->Addrs(), outside); }));
  EXPECT_EQ(updates_, before + 2);
  auto left = h_->ObservedAddrs();
  EXPECT_EQ(left.size(), 2u);
  EXPECT_TRUE(Has(left, outside));
  EXPECT_TRUE(Has(left, mapped));
}

}  // namespace
}  // namespace qov::libp2p::host
