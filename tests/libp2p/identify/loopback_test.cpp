// Identify and identify push between two real hosts on loopback (TCP, Noise, yamux).
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "pkg/libp2p/host/basic_host.h"
#include "pkg/libp2p/protocol/identify/identify.h"
#include "pkg/libp2p/transport/tcp/tcp.h"
#include "tests/libp2p/identify/fake_host.h"
#include "tests/support/async.h"
#include "tests/libp2p/host/loopback_host.h"

namespace qov::libp2p::identify {
namespace {

using namespace std::chrono_literals;

class IdentifyLoopbackTest : public ::testing::Test {
 protected:
  // listen false: a host that only dials, and so lists no address in its identify.
  std::shared_ptr<host::BasicHost> NewHost(std::string agent, bool listen = true) {
    std::shared_ptr<host::BasicHost> host;
    if (listen) {
      host = test::NewLoopbackHost(io_);
    } else {
      host::HostOptions opts;
      opts.transports = {std::make_shared<tcp::Transport>(io_.get_executor())};
      host = host::NewBasicHost(io_.get_executor(), opts).value();
    }
    host->Subscribe([this, id = host->ID()](const HostEvent& e) {
      if (e.kind == HostEvent::kIdentified) identified_[id].push_back(e.peer);
    });
    Config c;
    c.agent_version = std::move(agent);
    c.push_delay = 20ms;
    services_.push_back(Service::New(*host, c));
    hosts_.push_back(host);
    return host;
  }
  size_t Identified(const Host& h, const PeerId& p) {
    const auto& v = identified_[h.ID()];
    return static_cast<size_t>(std::count(v.begin(), v.end(), p));
  }
  void TearDown() override {
    for (auto& s : services_) s->Close();
    for (auto& h : hosts_) h->Close();
    test::RunFor(io_, 100ms);
  }

  asio::io_context io_;
  std::vector<std::shared_ptr<host::BasicHost>> hosts_;
  std::vector<std::shared_ptr<Service>> services_;
  std::map<PeerId, std::vector<PeerId>> identified_;
};

TEST_F(IdentifyLoopbackTest, ConnectIdentifiesBothAndPushFollowsChanges) {
  auto a = NewHost("agent-a/1.0");
  auto b = NewHost("agent-b/1.0");
  auto c = qov::test::Run(io_, a->Connect(Context::Background(), {b->ID(), b->Addrs()}));
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(test::RunUntil(
      io_, [&] { return Identified(*a, b->ID()) >= 1 && Identified(*b, a->ID()) >= 1; }));

  for (auto [me, peer, agent] :
       {std::tuple{a, b, "agent-b/1.0"}, std::tuple{b, a, "agent-a/1.0"}}) {
    Peerstore& ps = me->Peers();
    EXPECT_EQ(ps.PublicKey(peer->ID()), peer->PublicKey());
    EXPECT_EQ(ps.Get(peer->ID(), "AgentVersion"), agent);
    EXPECT_EQ(
        ps.SupportsProtocols(peer->ID(), {std::string(kProtocolID), std::string(kPushProtocolID)})
            .size(),
        2u);
    for (const auto& addr : peer->Addrs()) {
      auto known = ps.Addrs(peer->ID());
      EXPECT_NE(std::find(known.begin(), known.end(), addr), known.end()) << addr.ToString();
    }
  }

  // A new handler on b reaches a by push.
  b->SetStreamHandler("/qov-test/new/1.0.0",
                      [](std::shared_ptr<Stream>) -> asio::awaitable<void> { co_return; });
  ASSERT_TRUE(test::RunUntil(io_, [&] {
    return !a->Peers().SupportsProtocols(b->ID(), {"/qov-test/new/1.0.0"}).empty();
  }));
  EXPECT_GE(Identified(*a, b->ID()), 2u);

  // Asking again on demand gives the same answer.
  auto info = qov::test::Run(io_, services_[0]->IdentifyPeer(Context::Background(), b->ID()));
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info.value().agent_version, "agent-b/1.0");
  ASSERT_TRUE(info.value().observed_addr);
  EXPECT_EQ(info.value().observed_addr->First(multiaddr_code::kIp4)->ValueText(), "127.0.0.1");
}

// What a host learned about a peer that dialled in goes with the peer's last connection when
// the peer listed no address to reach it by (a flood of fresh identities must not pile up);
// a peer that listed one stays known.
TEST_F(IdentifyLoopbackTest, APeerWithoutAddressesIsForgottenWhenItLeaves) {
  auto a = NewHost("agent-a/1.0");
  for (bool listens : {false, true}) {
    SCOPED_TRACE(listens ? "a peer that listens" : "a peer that only dials");
    auto b = NewHost("agent-b/1.0", listens);
    auto c = qov::test::Run(io_, b->Connect(Context::Background(), {a->ID(), a->Addrs()}));
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_TRUE(test::RunUntil(io_, [&] { return Identified(*a, b->ID()) >= 1; }));
    Peerstore& ps = a->Peers();
    ASSERT_EQ(ps.PublicKey(b->ID()), b->PublicKey());
    ASSERT_EQ(ps.Get(b->ID(), "AgentVersion"), "agent-b/1.0");

    b->Close();
    ASSERT_TRUE(test::RunUntil(
        io_, [&] { return a->ConnectednessTo(b->ID()) == Connectedness::kNotConnected; }));
    test::RunFor(io_, 50ms);
    if (listens) {
      EXPECT_EQ(ps.PublicKey(b->ID()), b->PublicKey());
      EXPECT_EQ(ps.Get(b->ID(), "AgentVersion"), "agent-b/1.0");
      EXPECT_FALSE(ps.Addrs(b->ID()).empty());
    } else {
      EXPECT_EQ(ps.PublicKey(b->ID()), std::nullopt);
      EXPECT_EQ(ps.Get(b->ID(), "AgentVersion"), std::nullopt);
      EXPECT_TRUE(ps.Protocols(b->ID()).empty());
      EXPECT_TRUE(ps.Addrs(b->ID()).empty());
    }
  }
}

}  // namespace
}  // namespace qov::libp2p::identify
