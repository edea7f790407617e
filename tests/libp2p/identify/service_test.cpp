/*
 * Runs two identify services on fake hosts that share one io_context and checks what one host's
 * peerstore ends up holding about the other. A typical test links the hosts, runs the loop until a
 * kIdentified event has been counted, and then reads the store, because that event signals that an
 * answer or a push has been applied. Other tests change handlers to provoke a push, write a push
 * by hand, answer with a wrong key, or break a stream at a chosen operation. Changes made while
 * the loop is not running fall into the same push delay.
 */
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "pkg/libp2p/multiformats/varint.h"
#include "pkg/libp2p/protocol/identify/identify.h"
#include "pkg/libp2p/protocol/identify/pb/identify.pb.h"
#include "pkg/util/log.h"
#include "tests/libp2p/identify/fake_host.h"
#include "tests/support/async.h"

namespace qov::libp2p::identify {
namespace {

using test::FakeHost;
using namespace std::chrono_literals;

Multiaddr Addr(std::string_view s) { return Multiaddr::FromString(s).value(); }

// push_delay has to stay well below the fixed waits that rely on it: 50ms in SetUp and 100ms in
// the push test.
Config TestConfig() {
  Config c;
  c.agent_version = "test-agent/2.0";
  c.push_delay = 20ms;
  c.timeout = 5s;
  return c;
}

class IdentifyServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = std::make_unique<FakeHost>(ioc_, 1, "/ip4/10.0.0.1/tcp/4001");
    b_ = std::make_unique<FakeHost>(ioc_, 2, "/ip4/10.0.0.2/tcp/4002");
    sa_ = Service::New(*a_, TestConfig());
    sb_ = Service::New(*b_, TestConfig());
    test::RunFor(ioc_, 50ms);  // the pushes the handlers' registration scheduled find no peer
  }
  void TearDown() override {
    sa_->Close();
    sb_->Close();
    // Lets work that Close interrupted finish while the hosts still exist.
    test::RunFor(ioc_, 20ms);
  }
  // The count is cumulative, so a test that waits for a second identify passes n = 2; with n = 1
  // it would return at once on the old event.
  bool Identified(FakeHost& h, const PeerId& p, size_t n = 1) {
    return test::RunUntil(ioc_, [&] { return h.CountEvents(HostEvent::kIdentified, p) >= n; });
  }

  // Declared first so that it is destroyed last: members go in reverse order, the services before
  // the hosts they were given by reference, and the hosts before the loop they run on.
  boost::asio::io_context ioc_;
  std::unique_ptr<FakeHost> a_, b_;
  std::shared_ptr<Service> sa_, sb_;
};

TEST_F(IdentifyServiceTest, ConnectingIdentifiesBothWays) {
  FakeHost::Link(*a_, *b_);
  ASSERT_TRUE(Identified(*a_, b_->ID()));
  ASSERT_TRUE(Identified(*b_, a_->ID()));
  for (auto [me, peer] : {std::pair{a_.get(), b_.get()}, std::pair{b_.get(), a_.get()}}) {
    auto& ps = me->Store();
    const PeerId& p = peer->ID();
    EXPECT_EQ(ps.PublicKey(p), peer->PublicKey());
    EXPECT_EQ(ps.Protocols(p), peer->Protocols());
    EXPECT_EQ(ps.SupportsProtocols(p, {std::string(kPushProtocolID)}).size(), 1u);
    EXPECT_EQ(ps.Addrs(p), peer->Addrs());
    EXPECT_EQ(ps.TTL(p, peer->Addr()), Peerstore::kConnectedAddrTTL);
    EXPECT_EQ(ps.Get(p, "AgentVersion"), "test-agent/2.0");
    EXPECT_EQ(ps.Get(p, "ProtocolVersion"), "ipfs/0.1.0");
    // The peer saw us at our own address on this connection.
    EXPECT_EQ(me->Observed(), std::vector<Multiaddr>{me->Addr()});
  }
}

TEST_F(IdentifyServiceTest, ListenAddrsReplaceEarlierOnes) {
  const PeerId& pb = b_->ID();
  auto stale = Addr("/ip4/10.9.9.9/tcp/1");
  auto recent = Addr("/ip4/10.9.9.8/tcp/1");
  auto configured = Addr("/dns4/b.example/tcp/4002");
  // Identify drops addresses held with the connected or recently connected TTL and puts the peer's
  // current list in their place; a permanent one survives.
  a_->Peers().AddAddrs(pb, {stale}, Peerstore::kConnectedAddrTTL);
  a_->Peers().AddAddrs(pb, {recent}, Peerstore::kRecentlyConnectedAddrTTL);
  a_->Peers().AddAddrs(pb, {configured}, Peerstore::kPermanentAddrTTL);
  FakeHost::Link(*a_, *b_);
  ASSERT_TRUE(Identified(*a_, pb));
  auto& ps = a_->Store();
  EXPECT_FALSE(ps.TTL(pb, stale));
  EXPECT_FALSE(ps.TTL(pb, recent));
  EXPECT_EQ(ps.TTL(pb, configured), Peerstore::kPermanentAddrTTL);
  EXPECT_EQ(ps.TTL(pb, b_->Addr()), Peerstore::kConnectedAddrTTL);

  FakeHost::Unlink(*a_, *b_);
  // Read without running the loop after Unlink, so the step down to the recently connected TTL has
  // to happen during the disconnect itself.
  EXPECT_EQ(ps.TTL(pb, b_->Addr()), Peerstore::kRecentlyConnectedAddrTTL);
  EXPECT_EQ(ps.TTL(pb, configured), Peerstore::kPermanentAddrTTL);
}

TEST_F(IdentifyServiceTest, ChangesArePushedOnceAfterTheDelay) {
  FakeHost::Link(*a_, *b_);
  ASSERT_TRUE(Identified(*a_, b_->ID()));
  ASSERT_TRUE(Identified(*b_, a_->ID()));
  // Three changes in a row: one push carries all of them.
  auto noop = [](std::shared_ptr<Stream>) -> asio::awaitable<void> { co_return; };
  // The loop does not run between these three calls, so they land inside one 20ms delay.
  b_->SetStreamHandler("/x/1", noop);
  b_->SetStreamHandler("/x/2", noop);
  b_->SetAddrs({b_->Addr(), Addr("/ip4/192.0.2.7/tcp/4002")});
  ASSERT_TRUE(Identified(*a_, b_->ID(), 2));
  // Five times the push delay, so a second push would have been sent and counted by now.
  test::RunFor(ioc_, 100ms);
  EXPECT_EQ(b_->Opened(std::string(kPushProtocolID)), 1);
  EXPECT_EQ(a_->Store().SupportsProtocols(b_->ID(), {"/x/1", "/x/2"}).size(), 2u);
  EXPECT_EQ(a_->Store().TTL(b_->ID(), Addr("/ip4/192.0.2.7/tcp/4002")),
            Peerstore::kConnectedAddrTTL);
  // Taking in b's push must not set off a push in return.
  EXPECT_EQ(a_->Opened(std::string(kPushProtocolID)), 0);
}

TEST_F(IdentifyServiceTest, PushWithoutAFieldLeavesItAlone) {
  FakeHost::Link(*a_, *b_);
  ASSERT_TRUE(Identified(*a_, b_->ID()));
  auto before = a_->Store().Addrs(b_->ID());
  // b pushes only a protocol list.
  pb::Identify m;
  m.add_protocols("/only/1");
  std::string body = m.SerializeAsString();
  // A frame is a uvarint length followed by the body. The body here is 9 bytes (tag, length, seven
  // characters), so the prefix is the single byte 9.
  Bytes wire = multiformats::EncodeUvarint(body.size());
  wire.insert(wire.end(), body.begin(), body.end());
  auto send = [&]() -> Task<void> {
    std::vector<std::string> protocols{std::string(kPushProtocolID)};
    QOV_CO_TRY(auto s, co_await b_->NewStream(Context::Background(), a_->ID(), protocols));
    QOV_CO_TRY(co_await s->Write(wire));
    co_return co_await s->CloseWrite();
  };
  ASSERT_TRUE(qov::test::Run(ioc_, send()));
  ASSERT_TRUE(Identified(*a_, b_->ID(), 2));
  // A field that is present replaces the stored one instead of adding to it: the protocols b
  // listed on connecting are gone, while its addresses and key, absent from the push, stay.
  EXPECT_EQ(a_->Store().Protocols(b_->ID()), std::vector<std::string>{"/only/1"});
  EXPECT_EQ(a_->Store().Addrs(b_->ID()), before);
  EXPECT_EQ(a_->Store().PublicKey(b_->ID()), b_->PublicKey());
}

TEST_F(IdentifyServiceTest, AnswersWithAnotherKeyAreIgnoredAndLoggedOnce) {
  // c claims b's identity keys in its answers: the connection proves c, so they are refused.
  FakeHost c(ioc_, 3, "/ip4/10.0.0.3/tcp/4003");
  c.SetStreamHandler(std::string(kProtocolID),
                     [&](std::shared_ptr<Stream> s) -> asio::awaitable<void> {
                       LocalInfo li;
                       li.public_key = b_->PublicKey();
                       li.protocols = {"/evil/1"};
                       li.listen_addrs = {Addr("/ip4/6.6.6.6/tcp/6")};
                       (void)co_await s->Write(EncodeMessage(li));
                     });
  // Has to exist before Link, since the identify that the link starts may be the one that logs.
  LogCapture log;
  FakeHost::Link(*a_, c);
  for (int i = 0; i < 2; ++i) {
    auto r = qov::test::Run(ioc_, sa_->IdentifyPeer(Context::Background(), c.ID()));
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrorKind::kPeerIDMismatch)) << r.error().message();
  }
  test::RunFor(ioc_, 50ms);  // the identify the connection started
  EXPECT_FALSE(a_->Store().PublicKey(c.ID()));
  EXPECT_TRUE(a_->Store().Protocols(c.ID()).empty());
  EXPECT_TRUE(a_->Store().Addrs(c.ID()).empty());
  EXPECT_EQ(a_->CountEvents(HostEvent::kIdentified, c.ID()), 0u);
  EXPECT_EQ(log.Count("public key does not match peer id"), 1u);
}

TEST_F(IdentifyServiceTest, FailureAtEveryStepStoresNothingUntilItSucceeds) {
  FakeHost::Link(*a_, *b_);
  ASSERT_TRUE(Identified(*a_, b_->ID()));
  FakeHost c(ioc_, 3, "/ip4/10.0.0.3/tcp/4003");
  auto sc = Service::New(c, TestConfig());
  // The pipe of the next identify stream fails its n-th operation, for n = 0, 1, ...
  int n = 0;
  // With n = 0 the first stream operation fails and the ask returns an error. n grows until it
  // passes the number of operations an identify needs; then nothing is left to fail, r holds a
  // value and the loop stops.
  for (; n < 50; ++n) {
    SCOPED_TRACE(n);
    a_->FailNextStreamAt(n);
    auto r = qov::test::Run(ioc_, sa_->IdentifyPeer(Context::Background(), b_->ID()));
    if (r) break;
    // Still the one event from the link: a broken exchange must not announce the peer as
    // identified.
    EXPECT_EQ(a_->CountEvents(HostEvent::kIdentified, b_->ID()), 1u);
  }
  // Above 0 shows that the injected failure took effect at least once; below 50 shows that the
  // loop ended by a success and not by its bound.
  EXPECT_GT(n, 0);
  EXPECT_LT(n, 50);
  EXPECT_EQ(a_->CountEvents(HostEvent::kIdentified, b_->ID()), 2u);
  sc->Close();
}

TEST_F(IdentifyServiceTest, ClosedServiceStopsAnswering) {
  // Closed before Link, so b has nothing to answer with when a asks. TearDown closes sb_ again, so
  // Close has to accept a repeated call.
  sb_->Close();
  FakeHost::Link(*a_, *b_);
  test::RunFor(ioc_, 50ms);
  EXPECT_EQ(a_->CountEvents(HostEvent::kIdentified, b_->ID()), 0u);
  EXPECT_EQ(b_->CountEvents(HostEvent::kIdentified, a_->ID()), 0u);  // b asks nobody either
  auto r = qov::test::Run(ioc_, sa_->IdentifyPeer(Context::Background(), b_->ID()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrorKind::kNotSupported)) << r.error().message();
}

TEST_F(IdentifyServiceTest, LocalInfoIsWhatTheHostHas) {
  ConnInfo conn;
  conn.remote_addr = Addr("/ip4/198.51.100.1/tcp/9");
  // No link is needed: observed_addr comes from the ConnInfo passed in, the other values from the
  // host and the config.
  LocalInfo li = sa_->Local(&conn);
  EXPECT_EQ(li.public_key, a_->PublicKey());
  EXPECT_EQ(li.listen_addrs, a_->Addrs());
  EXPECT_EQ(li.protocols, a_->Protocols());
  EXPECT_EQ(li.observed_addr, conn.remote_addr);
  EXPECT_EQ(li.agent_version, "test-agent/2.0");
}

}  // namespace
}  // namespace qov::libp2p::identify
