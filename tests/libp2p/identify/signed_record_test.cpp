// Signed peer records in identify: ours goes out in every answer and push; a peer's own record
// certifies its addresses; any other record is refused with one log line.
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "pkg/libp2p/protocol/identify/identify.h"
#include "pkg/libp2p/record/peer_record.h"
#include "pkg/util/log.h"
#include "tests/libp2p/identify/fake_host.h"
#include "tests/support/async.h"

namespace qov::libp2p::identify {
namespace {

using test::FakeHost;
using namespace std::chrono_literals;

Multiaddr Addr(std::string_view s) { return Multiaddr::FromString(s).value(); }

// send_signed_peer_record keeps its default, which sends the record; RecordIsOptional turns it
// off.
Config TestConfig() {
  Config c;
  c.push_delay = 20ms;
  c.timeout = 5s;
  return c;
}

// Builds the wire bytes of a sealed envelope. Nothing here checks that key belongs to rec.peer_id,
// so a test can seal a record under a foreign key, domain or payload type and still get a
// well-formed envelope.
Bytes SealRecord(const crypto::Ed25519PrivateKey& key, const record::PeerRecord& rec,
                 std::string_view domain = record::kPeerRecordDomain,
                 BytesView type = record::kPeerRecordPayloadType) {
  return record::Seal(domain, type, rec.Marshal(), key).Marshal();
}

// a and b run real services, while c has just a handler that sends answer_, and so can say things
// a Service would not. The handler reads answer_ through this when a stream arrives, so a test may
// change it after SetUp and the next identify sees the change.
class SignedRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = std::make_unique<FakeHost>(ioc_, 1, "/ip4/198.18.0.1/tcp/4001");
    b_ = std::make_unique<FakeHost>(ioc_, 2, "/ip4/198.18.0.2/tcp/4002");
    c_ = std::make_unique<FakeHost>(ioc_, 3, "/ip4/198.18.0.3/tcp/4003");
    sa_ = Service::New(*a_, TestConfig());
    sb_ = Service::New(*b_, TestConfig());
    // c answers identify with whatever the test puts in answer_.
    c_->SetStreamHandler(std::string(kProtocolID),
                         [this](std::shared_ptr<Stream> s) -> asio::awaitable<void> {
                           (void)co_await s->Write(EncodeMessage(answer_));
                         });
    answer_.public_key = c_->PublicKey();
    answer_.listen_addrs = {c_->Addr()};
    // The 20ms push delay runs out here while no peer is linked, so setup pushes do not add to
    // later event counts.
    test::RunFor(ioc_, 50ms);
  }
  void TearDown() override {
    sa_->Close();
    sb_->Close();
    test::RunFor(ioc_, 20ms);
  }
  bool Identified(FakeHost& h, const PeerId& p, size_t n = 1) {
    return test::RunUntil(ioc_, [&] { return h.CountEvents(HostEvent::kIdentified, p) >= n; });
  }
  // c pushes info to a.
  void PushFromC(const LocalInfo& info) {
    auto send = [&]() -> Task<void> {
      std::vector<std::string> protocols{std::string(kPushProtocolID)};
      QOV_CO_TRY(auto s, co_await c_->NewStream(Context::Background(), a_->ID(), protocols));
      QOV_CO_TRY(co_await s->Write(EncodeMessage(info)));
      co_return co_await s->CloseWrite();
    };
    // A failed ASSERT_TRUE returns from this helper alone; the calling test goes on to its next
    // line.
    ASSERT_TRUE(qov::test::Run(ioc_, send()));
  }

  boost::asio::io_context ioc_;
  std::unique_ptr<FakeHost> a_, b_, c_;
  std::shared_ptr<Service> sa_, sb_;
  LocalInfo answer_;
};

TEST_F(SignedRecordTest, OwnRecordsCertifyAddressesBothWays) {
  b_->SetAddrs({b_->Addr(), Addr("/ip4/198.18.7.7/tcp/4002")});
  FakeHost::Link(*a_, *b_);
  ASSERT_TRUE(Identified(*a_, b_->ID()));
  ASSERT_TRUE(Identified(*b_, a_->ID()));
  for (auto [me, peer] : {std::pair{a_.get(), b_.get()}, std::pair{b_.get(), a_.get()}}) {
    auto& ps = me->Store();
    const PeerId& p = peer->ID();
    EXPECT_EQ(ps.CertifiedAddrs(p), peer->Addrs());
    // The store keeps the envelope itself beside the addresses taken from it, and both must give
    // the same list.
    auto rec = record::OpenPeerRecord(ps.PeerRecordEnvelope(p));
    ASSERT_TRUE(rec) << rec.error().message();
    EXPECT_EQ(rec.value().record.peer_id, p);
    EXPECT_EQ(rec.value().record.addrs, peer->Addrs());
  }
  // New addresses: a new record, with a higher seq, goes out with the push and replaces the old.
  uint64_t seq =
      record::OpenPeerRecord(a_->Store().PeerRecordEnvelope(b_->ID())).value().record.seq;
  std::vector<Multiaddr> moved = {Addr("/ip4/198.18.9.9/tcp/4002")};
  b_->SetAddrs(moved);
  // Waits on the content and not on an event count, because the SetAddrs made before the link may
  // still cause a push of its own. Equality also shows that the two earlier addresses are no
  // longer certified.
  ASSERT_TRUE(test::RunUntil(ioc_, [&] { return a_->Store().CertifiedAddrs(b_->ID()) == moved; }));
  auto rec = record::OpenPeerRecord(a_->Store().PeerRecordEnvelope(b_->ID()));
  ASSERT_TRUE(rec);
  EXPECT_GT(rec.value().record.seq, seq);
}

TEST_F(SignedRecordTest, RecordIsOptional) {
  Config quiet = TestConfig();
  quiet.send_signed_peer_record = false;
  // The fixture's service has to go first, as both would serve the same protocols on b. Keeping
  // the new one in sb_ leaves its closing to TearDown.
  sb_->Close();
  sb_ = Service::New(*b_, quiet);
  EXPECT_TRUE(sb_->Local(nullptr).signed_peer_record.empty());
  EXPECT_FALSE(sa_->Local(nullptr).signed_peer_record.empty());
  FakeHost::Link(*a_, *b_);
  ASSERT_TRUE(Identified(*a_, b_->ID()));
  // Without a record the addresses still arrive as plain listen addresses; they are just not
  // certified.
  EXPECT_TRUE(a_->Store().CertifiedAddrs(b_->ID()).empty());
  EXPECT_EQ(a_->Store().Addrs(b_->ID()), b_->Addrs());
}

TEST_F(SignedRecordTest, BadRecordsAreRefusedWithOneLogLineAndListenAddrsStay) {
  // b's own key, rebuilt from the number 2 that SetUp gave b_: the seed is 32 bytes of 2.
  auto b_key = crypto::Ed25519PrivateKey::FromSeed(Bytes(32, 2)).value();
  const auto& c_key = c_->PrivateKey();
  // Both records carry an address that c does not put in listen_addrs, so it would show up in the
  // store if a refused record were used.
  record::PeerRecord of_c{c_->ID(), 5, {Addr("/ip4/198.18.3.3/tcp/1")}};
  record::PeerRecord of_b{b_->ID(), 5, {Addr("/ip4/198.18.3.3/tcp/1")}};
  Bytes tampered = SealRecord(c_key, of_c);
  tampered[tampered.size() - 70] ^= 1;
  record::PeerRecord crowded{c_->ID(), 5, {}};
  // An address here takes about 34 bytes in binary form, so 500 of them make over 17,000 bytes.
  // The record is correctly signed by c; its size is what gets it refused.
  for (size_t i = 0; i < 500; ++i) {
    crowded.addrs.push_back(
        Addr("/dns4/a-rather-long-name-" + std::to_string(i) + ".example/tcp/1"));
  }
  struct Case {
    std::string name;
    Bytes record;
    std::string why;
  };
  // why is a piece of the log text naming the check that should refuse the record. The first two
  // cases differ: of_b is validly signed by its own subject but arrives from c, while the second
  // names c and is signed by b.
  std::vector<Case> cases = {
      {"another peer's own record", SealRecord(b_key, of_b), "peer record of another peer"},
      {"record of c signed by b", SealRecord(b_key, of_c), "peer record signed by another peer"},
      {"wrong domain", SealRecord(c_key, of_c, "libp2p-routing-state"),
       "invalid envelope signature"},
      {"wrong payload type", SealRecord(c_key, of_c, record::kPeerRecordDomain, Bytes{0x03, 0x02}),
       "unexpected envelope payload type"},
      {"tampered payload", tampered, "invalid envelope signature"},
      {"oversize", SealRecord(c_key, crowded), "envelope too large"},
      {"not an envelope", Bytes{0x0a, 0xff, 0x01}, "malformed envelope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Opened inside the loop and before Link, so the counts below cover this case alone, the
    // link's own identify included.
    LogCapture log;
    answer_.signed_peer_record = c.record;
    FakeHost::Link(*a_, *c_);
    auto r = qov::test::Run(ioc_, sa_->IdentifyPeer(Context::Background(), c_->ID()));
    // A refused record does not fail the identify; the rest of the answer is still used.
    ASSERT_TRUE(r) << r.error().message();
    // A second time (the connection's own identify, or a push): still one line.
    ASSERT_TRUE(qov::test::Run(ioc_, sa_->IdentifyPeer(Context::Background(), c_->ID())));
    EXPECT_TRUE(a_->Store().CertifiedAddrs(c_->ID()).empty());
    EXPECT_TRUE(a_->Store().PeerRecordEnvelope(c_->ID()).empty());
    EXPECT_EQ(a_->Store().Addrs(c_->ID()), std::vector<Multiaddr>{c_->Addr()});
    EXPECT_EQ(log.Count("refusing signed peer record"), 1u);
    EXPECT_EQ(log.Count(c.why), 1u);
    FakeHost::Unlink(*a_, *c_);
    // A fresh service, so that each case gets its own log line.
    sa_->Close();
    sa_ = Service::New(*a_, TestConfig());
    // Addresses outlive Unlink, so they are cleared to make the next case's comparison depend on
    // its own answer.
    a_->Store().ClearAddrs(c_->ID());
  }
}

TEST_F(SignedRecordTest, OnlyNewerRecordsReplaceTheHeldOne) {
  const auto& key = c_->PrivateKey();
  auto at = [](int port) { return Addr("/ip4/198.18.3.3/tcp/" + std::to_string(port)); };
  answer_.signed_peer_record = SealRecord(key, {c_->ID(), 10, {at(10)}});
  FakeHost::Link(*a_, *c_);
  ASSERT_TRUE(Identified(*a_, c_->ID()));
  ASSERT_EQ(a_->Store().CertifiedAddrs(c_->ID()), std::vector<Multiaddr>{at(10)});

  struct Step {
    uint64_t seq;
    int port;
    int certified_port;  // what a holds as certified afterwards
  };
  std::vector<Step> steps = {
      {9, 9, 10},    // older: refused, the held record's addresses stay
      {10, 11, 10},  // same seq, other content: refused
      {12, 12, 12},  // newer: replaces
      {12, 12, 12},  // the same record again (a push repeats it): its addresses stay certified
  };
  // The link's identify was event 1, so the four steps wait for events 2 to 5. A step whose record
  // is refused still produces its event.
  size_t n = 1;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.seq);
    LocalInfo push;
    push.public_key = c_->PublicKey();
    // The push lists no listen addresses, so the one c gave on connecting stays known; the last
    // check relies on that.
    push.signed_peer_record = SealRecord(key, {c_->ID(), s.seq, {at(s.port)}});
    PushFromC(push);
    ASSERT_TRUE(Identified(*a_, c_->ID(), ++n));
    EXPECT_EQ(a_->Store().CertifiedAddrs(c_->ID()), std::vector<Multiaddr>{at(s.certified_port)});
    // A refused record must leave the envelope alone as well: after step {10, 11, 10} the held one
    // still lists port 10.
    auto held = record::OpenPeerRecord(a_->Store().PeerRecordEnvelope(c_->ID()));
    ASSERT_TRUE(held);
    EXPECT_EQ(held.value().record.addrs, std::vector<Multiaddr>{at(s.certified_port)});
  }
  // Certified addresses come first; the plain listen address and the address of the replaced
  // record are still known.
  EXPECT_EQ(a_->Store().Addrs(c_->ID()), (std::vector<Multiaddr>{at(12), c_->Addr(), at(10)}));
}

}  // namespace
}  // namespace qov::libp2p::identify
