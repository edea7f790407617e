// The hole punching exchange: the state machine with explicit times, the address filter, and
// the driver over an in-memory pipe against a well-behaved and a misbehaving peer.
#include "pkg/libp2p/protocol/dcutr/punch.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "pkg/libp2p/crypto/keys.h"
#include "pkg/libp2p/io/pipe.h"
#include "pkg/libp2p/multiformats/varint.h"
#include "pkg/libp2p/protocol/dcutr/exchange.h"
#include "pkg/libp2p/protocol/dcutr/pb/holepunch.pb.h"
#include "tests/support/async.h"

namespace qov::libp2p::dcutr {
namespace {

using namespace std::chrono_literals;

// Feeds Punch messages and dial results and compares the Step each call returns: bodies to send,
// addresses and a time for dialing, success or failure. Tests that call Punch directly pass in
// invented times, so they never wait. The pipe tests run RunExchange on one io_context, where
// coroutine results land in optional slots and RunUntil turns the loop until they are filled.
// Punch handles bare message bodies, while bytes written to the pipe by hand need the length
// prefix that Frame adds.
Multiaddr MA(std::string_view text) {
  auto m = Multiaddr::FromString(text);
  EXPECT_TRUE(m) << text;
  return m ? m.value() : Multiaddr();
}

// Every call makes a new key, so two calls give two different peers.
PeerId NewPeer() {
  auto k = crypto::Ed25519PrivateKey::Generate();
  return PeerId::FromPublicKey(k.value().GetPublic());
}

// A body that does not decode yields an empty Message, so the caller's own checks still run and
// report. The error is read only when the expectation fails, since gtest evaluates the streamed
// part in that case alone.
Message Decoded(const Bytes& body) {
  auto m = DecodeMessage(body);
  EXPECT_TRUE(m) << m.error().message();
  return m ? m.value() : Message{};
}

Bytes ConnectWith(const std::vector<std::string>& addrs) {
  Message m{Message::kConnect, {}};
  for (auto& a : addrs) m.addrs.push_back(MA(a).bytes());
  return EncodeMessage(m);
}

// The offset keeps test times away from the clock's epoch, so a time point left at its default
// cannot pass for a computed one.
const Clock::time_point kT0 = Clock::time_point() + 1000s;

TEST(PunchTest, InitiatorMeasuresTheRoundTripAndDialsHalfOfItAfterSync) {
  PeerId peer = NewPeer();
  Punch p(Punch::Role::kInitiator, peer, {MA("/ip4/198.18.0.1/tcp/4001")});
  Step s = p.Start(kT0);
  ASSERT_EQ(s.send.size(), 1u);
  Message connect = Decoded(s.send[0]);
  EXPECT_EQ(connect.type, Message::kConnect);
  ASSERT_EQ(connect.addrs.size(), 1u);
  EXPECT_EQ(connect.addrs[0], MA("/ip4/198.18.0.1/tcp/4001").bytes());

  // The second address is private and must be missing from the dial list below.
  s = p.OnMessage(ConnectWith({"/ip4/198.18.0.2/tcp/4002", "/ip4/10.0.0.2/tcp/4002"}), kT0 + 80ms);
  EXPECT_EQ(p.rtt(), 80ms);
  ASSERT_EQ(s.send.size(), 1u);
  EXPECT_EQ(Decoded(s.send[0]).type, Message::kSync);
  ASSERT_TRUE(s.dial);
  EXPECT_EQ(*s.dial, std::vector<Multiaddr>{MA("/ip4/198.18.0.2/tcp/4002")});
  // SYNC needs about half a round trip to reach the responder, which dials on receipt. Waiting 80
  // / 2 = 40 ms after sending it makes both dials start at nearly the same moment.
  EXPECT_EQ(s.dial_at, kT0 + 80ms + 40ms);
  EXPECT_FALSE(s.done);
  EXPECT_FALSE(s.failed);

  s = p.DialResult(true, kT0 + 200ms);
  EXPECT_TRUE(s.done);
  EXPECT_EQ(p.state(), Punch::State::kDone);
  EXPECT_EQ(p.attempt(), 1);
}

TEST(PunchTest, InitiatorRetriesOnTheSameExchangeThenGivesUpAfterThreeAttempts) {
  PeerId peer = NewPeer();
  Punch p(Punch::Role::kInitiator, peer, {MA("/ip4/198.18.0.1/tcp/4001")});
  Clock::time_point t = kT0;
  Step s = p.Start(t);
  // On entry s is the step that opened this attempt: from Start on the first pass, from the failed
  // DialResult on later ones. That is why a new CONNECT is expected in it each time.
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    ASSERT_EQ(p.attempt(), attempt);
    ASSERT_EQ(s.send.size(), 1u) << attempt;
    EXPECT_EQ(Decoded(s.send[0]).type, Message::kConnect);
    // Each attempt measures its own round trip: 10 ms, 20 ms, 30 ms.
    auto rtt = std::chrono::milliseconds(10 * attempt);
    s = p.OnMessage(ConnectWith({"/ip4/198.18.0.2/tcp/4002"}), t + rtt);
    EXPECT_EQ(p.rtt(), rtt);
    ASSERT_TRUE(s.dial);
    // In the second attempt t is kT0 + 5 s and the round trip 20 ms, so the dial is due at kT0 +
    // 5.030 s.
    EXPECT_EQ(s.dial_at, t + rtt + rtt / 2);
    // The long gap exposes a round trip measured from the wrong CONNECT: counted from the first
    // one, the second attempt would show 5020 ms and not 20.
    t += 5s;
    s = p.DialResult(false, t, "connection refused");
    if (attempt < kMaxAttempts) {
      EXPECT_FALSE(s.failed) << attempt;
    }
  }
  ASSERT_TRUE(s.failed);
  EXPECT_EQ(s.failed->message(), "all 3 attempts failed, the last: connection refused");
  EXPECT_EQ(p.state(), Punch::State::kFailed);
}

TEST(PunchTest, ResponderAnswersConnectAndDialsOnSync) {
  PeerId peer = NewPeer();
  Punch p(Punch::Role::kResponder, peer, {MA("/ip4/198.18.0.1/tcp/4001")});
  Step s = p.Start(kT0);
  EXPECT_TRUE(s.send.empty());
  EXPECT_FALSE(s.dial);
  // The responder sends its own CONNECT in answer to the initiator's, but gets nothing to dial
  // until SYNC arrives.
  for (int round = 1; round <= kMaxAttempts; ++round) {
    s = p.OnMessage(ConnectWith({"/ip4/198.18.0.2/tcp/4002"}), kT0);
    ASSERT_EQ(s.send.size(), 1u) << round;
    EXPECT_EQ(Decoded(s.send[0]).addrs.size(), 1u);
    EXPECT_FALSE(s.dial);
    s = p.OnMessage(EncodeMessage({Message::kSync, {}}), kT0 + 1s);
    ASSERT_TRUE(s.dial) << round;
    EXPECT_EQ(s.dial_at, kT0 + 1s);  // at once
    s = p.DialResult(false, kT0 + 2s);
    // Even the third failed dial leaves the responder waiting for another CONNECT. It does not
    // give up by itself; whether there is another round is up to the initiator.
    EXPECT_FALSE(s.failed);
    EXPECT_EQ(p.state(), Punch::State::kAwaitConnect);
  }
  // A fourth round is more than the protocol allows.
  s = p.OnMessage(ConnectWith({"/ip4/198.18.0.2/tcp/4002"}), kT0 + 3s);
  ASSERT_TRUE(s.failed);
  EXPECT_TRUE(is(*s.failed, ErrorKind::kLimit)) << s.failed->message();
}

// The initiator has to send its addresses first, so it fails in Start. The responder's failure is
// checked once a CONNECT arrives, when it would have to answer with addresses it does not have.
TEST(PunchTest, NothingToOfferFailsBeforeSending) {
  PeerId peer = NewPeer();
  Punch initiator(Punch::Role::kInitiator, peer, {});
  Step s = initiator.Start(kT0);
  EXPECT_TRUE(s.send.empty());
  ASSERT_TRUE(s.failed);
  Punch responder(Punch::Role::kResponder, peer, {});
  responder.Start(kT0);
  s = responder.OnMessage(ConnectWith({"/ip4/198.18.0.2/tcp/4002"}), kT0);
  EXPECT_TRUE(s.send.empty());
  ASSERT_TRUE(s.failed);
}

TEST(PunchTest, AddressPolicy) {
  PeerId peer = NewPeer();
  PeerId other = NewPeer();
  struct Case {
    std::string addr;
    bool punchable;
    bool with_loopback;  // when loopback is accepted
  };
  std::vector<Case> cases = {
      {"/ip4/198.18.0.1/tcp/4001", true, true},  // benchmarking range: public for us
      {"/ip4/198.19.255.1/tcp/4001", true, true},
      {"/ip4/8.8.8.8/tcp/1", true, true},
      {"/ip4/10.1.2.3/tcp/4001", false, false},
      {"/ip4/172.16.0.1/tcp/4001", false, false},
      {"/ip4/172.31.255.1/tcp/4001", false, false},
      {"/ip4/172.32.0.1/tcp/4001", true, true},
      {"/ip4/192.168.1.1/tcp/4001", false, false},
      {"/ip4/100.64.0.1/tcp/4001", false, false},
      {"/ip4/169.254.1.1/tcp/4001", false, false},
      {"/ip4/127.0.0.1/tcp/4001", false, true},
      {"/ip4/0.0.0.0/tcp/4001", false, false},
      {"/ip4/224.0.0.1/tcp/4001", false, false},
      {"/ip4/255.255.255.255/tcp/4001", false, false},
      {"/ip6/2001:db8::1/tcp/4001", true, true},
      {"/ip6/::1/tcp/4001", false, true},
      {"/ip6/::/tcp/4001", false, false},
      {"/ip6/fe80::1/tcp/4001", false, false},
      {"/ip6/fd00::1/tcp/4001", false, false},
      {"/ip6/ff02::1/tcp/4001", false, false},
      {"/ip6/::ffff:10.0.0.1/tcp/4001", false, false},
      {"/ip6/::ffff:198.18.0.1/tcp/4001", true, true},
      {"/ip4/198.18.0.1/tcp/0", false, false},
      {"/ip4/198.18.0.1/udp/4001/quic-v1", false, false},
      {"/ip4/198.18.0.1/tcp/4001/ws", false, false},
      {"/dns4/example.com/tcp/4001", false, false},
      {"/ip4/198.18.0.1/tcp/4001/p2p/" + peer.ToBase58(), true, true},
      {"/ip4/198.18.0.1/tcp/4001/p2p/" + other.ToBase58(), false, false},
      {"/ip4/198.18.0.1/tcp/4001/p2p/" + other.ToBase58() + "/p2p-circuit/p2p/" + peer.ToBase58(),
       false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AddrPolicy{}.Punchable(MA(c.addr), peer), c.punchable) << c.addr;
    EXPECT_EQ(AddrPolicy{.accept_loopback = true}.Punchable(MA(c.addr), peer), c.with_loopback)
        << c.addr;
  }
}

TEST(PunchTest, OfferedAddressesAreDeduplicatedBoundedAndStrippedOfThePeerId) {
  PeerId peer = NewPeer();
  // The entries are, in order: bytes that are no multiaddr, a private address, a good one with the
  // peer ID attached, and the same one without it. The last two become equal once the ID is
  // stripped.
  std::vector<Bytes> raw = {Bytes{0xff, 0x01, 0x02}, MA("/ip4/10.0.0.1/tcp/1").bytes(),
                            MA("/ip4/198.18.0.1/tcp/1/p2p/" + peer.ToBase58()).bytes(),
                            MA("/ip4/198.18.0.1/tcp/1").bytes()};
  for (int i = 2; i < 20; ++i) raw.push_back(MA("/ip4/198.18.0.1/tcp/" + std::to_string(i)).bytes());
  Offered o = FilterOffered(raw, peer, {});
  ASSERT_EQ(o.addrs.size(), kMaxDialAddrs);
  EXPECT_EQ(o.addrs[0], MA("/ip4/198.18.0.1/tcp/1"));
  EXPECT_EQ(o.addrs[1], MA("/ip4/198.18.0.1/tcp/2"));
  // The undecodable and the private entry make 2, and the duplicate is not counted. Of the 18
  // further ports, kMaxDialAddrs - 1 fit beside the first address and the rest are dropped; a cap
  // of 8, for example, would give 2 + (18 - 7) = 13.
  EXPECT_EQ(o.dropped, 2u + (18u - (kMaxDialAddrs - 1)));
}

// --- the driver over a pipe ------------------------------------------------------------------

Bytes Frame(const Bytes& body) {
  // The length goes in front as a varint, so a body of 300 bytes starts with the two bytes 0xAC
  // 0x02.
  Bytes f = multiformats::EncodeUvarint(body.size());
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// Fills the protobuf directly instead of using EncodeMessage, which makes it possible to leave the
// type out or give it a number the decoder does not know.
Bytes RawMessage(std::optional<int> type, size_t addrs) {
  pb::HolePunch m;
  if (type) m.set_type(static_cast<pb::HolePunch::Type>(*type));
  Bytes a = MA("/ip4/198.18.0.9/tcp/4001").bytes();
  // One address takes 8 bytes plus 2 for tag and length, so 300 of them come to about 3000 bytes.
  // That stays below the 4096-byte message limit, and the refusal must come from the address
  // count.
  for (size_t i = 0; i < addrs; ++i) m.add_obsaddrs(a.data(), a.size());
  std::string s = m.SerializeAsString();
  return Bytes(s.begin(), s.end());
}

class PunchPipeTest : public ::testing::Test {
 protected:
  template <class T>
  std::shared_ptr<std::optional<T>> Spawn(asio::awaitable<T> aw) {
    // The slot is shared, so it outlives whichever ends first, the coroutine or a test that
    // returns early from a failed ASSERT.
    auto slot = std::make_shared<std::optional<T>>();
    // The wrapper takes its inputs as parameters because those are moved into the coroutine frame.
    // Captures would stay in the lambda object, which is gone once Spawn returns.
    auto wrapper = [](asio::awaitable<T> a, std::shared_ptr<std::optional<T>> out) -> asio::awaitable<void> {
      out->emplace(co_await std::move(a));
    };
    asio::co_spawn(ioc_, wrapper(std::move(aw), slot), [](std::exception_ptr e) {
      // Rethrowing lets an exception escape from run_one_for into the test; otherwise the slot
      // would stay empty and RunUntil would just time out.
      if (e) std::rethrow_exception(e);
    });
    return slot;
  }
  bool RunUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
    auto until = Clock::now() + limit;
    while (!cond() && Clock::now() < until) {
      // An io_context that has run out of work is stopped and would return at once without running
      // handlers posted later.
      if (ioc_.stopped()) ioc_.restart();
      // The short limit brings control back to the condition and the deadline even when no handler
      // is ready.
      ioc_.run_one_for(10ms);
    }
    return cond();
  }

  asio::io_context ioc_;
  PeerId a_ = NewPeer(), b_ = NewPeer();
};

// Runs an exchange to its end and hands back its outcome.
Task<void> Exchange(std::shared_ptr<ByteStream> s, std::shared_ptr<Punch> p, DialFn dial,
                    ExchangeOptions opts = {}) {
  // RunExchange works on references, so the shared pointers held in this coroutine's frame keep
  // the stream and the Punch alive until it finishes.
  co_return co_await RunExchange(*s, *p, std::move(dial), opts);
}

TEST_F(PunchPipeTest, BothSidesDialEachRoundUntilOneConnects) {
  auto [bs, as] = io::MakePipe(ioc_.get_executor());
  // b accepted the relayed connection: it initiates.
  auto b = std::make_shared<Punch>(Punch::Role::kInitiator, a_,
                                   std::vector<Multiaddr>{MA("/ip4/198.18.2.1/tcp/4002")});
  auto a = std::make_shared<Punch>(Punch::Role::kResponder, b_,
                                   std::vector<Multiaddr>{MA("/ip4/198.18.1.1/tcp/4001"),
                                                          MA("/ip4/192.168.1.5/tcp/4001")});
  struct Log {
    std::vector<std::pair<char, std::vector<Multiaddr>>> dials;
  };
  auto log = std::make_shared<Log>();
  // Round one fails on both sides; in round two a's dial connects, and b learns of the
  // connection from its own dial (which in the host returns once any direct connection is up).
  auto dialer = [log](char who) -> DialFn {
    // log and who are captures, which the coroutine reads from the closure while it runs, so the
    // DialFn has to stay alive until its dial has finished.
    return [log, who](std::vector<Multiaddr> addrs) -> Task<void> {
      log->dials.emplace_back(who, addrs);
      size_t round = 0;
      // The current dial is already in the log, so a side's first call counts 1 and is refused,
      // and its second counts 2 and succeeds.
      for (auto& d : log->dials) round += d.first == who;
      if (round >= 2) co_return Ok();
      co_return Error("connection refused", ErrorKind::kIo);
    };
  };
  auto rb = Spawn(Exchange(bs, b, dialer('b')));
  auto ra = Spawn(Exchange(as, a, dialer('a')));
  ASSERT_TRUE(RunUntil([&] { return rb->has_value() && ra->has_value(); }));
  ASSERT_TRUE(**rb) << (**rb).error().message();
  ASSERT_TRUE(**ra) << (**ra).error().message();
  EXPECT_EQ(b->attempt(), 2);
  EXPECT_EQ(a->attempt(), 2);
  // Two rounds with one dial per side. The order of the sides within a round is not fixed, so the
  // loop below goes by the recorded letter.
  ASSERT_EQ(log->dials.size(), 4u);
  for (auto& [who, addrs] : log->dials) {
    // Each side dials what the other offered; the private address never travels far.
    if (who == 'b') {
      EXPECT_EQ(addrs, std::vector<Multiaddr>{MA("/ip4/198.18.1.1/tcp/4001")});
    } else {
      EXPECT_EQ(addrs, std::vector<Multiaddr>{MA("/ip4/198.18.2.1/tcp/4002")});
    }
  }
}

TEST_F(PunchPipeTest, BadAnswersEndTheExchangeWithTheirReason) {
  // error is compared with the whole message, so changing the wording of a reason in the driver or
  // the state machine means changing it here too.
  struct Case {
    std::string name;
    Punch::Role role;  // ours
    Bytes peer_sends;  // raw bytes, framing included
    std::string error;
    bool close_after = false;
  };
  Bytes sync = EncodeMessage({Message::kSync, {}});
  Bytes connect = ConnectWith({"/ip4/198.18.0.9/tcp/4001"});
  // Only the prefix is sent, with no body after it. The length alone must end the exchange; a
  // driver that waited for the 4097 bytes would report the read timeout instead.
  Bytes huge_prefix = multiformats::EncodeUvarint(kMaxMessageSize + 1);
  // The first CONNECT is valid and gets its answer; the second arrives where only SYNC is allowed.
  Bytes two_connects = Frame(connect);
  {
    Bytes again = Frame(connect);
    two_connects.insert(two_connects.end(), again.begin(), again.end());
  }
  // The garbage row opens a length-delimited field whose length varint never ends, so it fails in
  // the protobuf parser. The private-address row sends four addresses, each refused for its own
  // reason, which gives the count of 4 in the message.
  std::vector<Case> cases = {
      {"oversized", Punch::Role::kInitiator, huge_prefix, "message too large (4097 bytes)"},
      {"garbage", Punch::Role::kInitiator, Frame(Bytes{0x0a, 0xff, 0xff}), "malformed message"},
      {"no type", Punch::Role::kInitiator, Frame(RawMessage(std::nullopt, 1)),
       "message without a known type"},
      {"unknown type", Punch::Role::kInitiator, Frame(RawMessage(200, 1)),
       "message without a known type"},
      {"sync first", Punch::Role::kInitiator, Frame(sync), "unexpected SYNC"},
      {"hundreds of addresses", Punch::Role::kInitiator, Frame(RawMessage(100, 300)),
       "too many addresses (300)"},
      {"only private addresses", Punch::Role::kInitiator,
       Frame(ConnectWith({"/ip4/10.0.0.1/tcp/1", "/ip4/127.0.0.1/tcp/1", "/ip4/0.0.0.0/tcp/1",
                          "/ip4/198.18.0.1/tcp/1/p2p/" + b_.ToBase58() + "/p2p-circuit"})),
       "no usable address in CONNECT (4 dropped)"},
      {"no addresses", Punch::Role::kInitiator, Frame(ConnectWith({})),
       "no usable address in CONNECT (0 dropped)"},
      {"ends the stream", Punch::Role::kInitiator, {}, "the peer ended the stream", true},
      {"silent", Punch::Role::kInitiator, {}, "no message within 300 ms"},
      {"responder gets sync first", Punch::Role::kResponder, Frame(sync), "unexpected SYNC"},
      {"responder gets connect twice", Punch::Role::kResponder, two_connects, "unexpected CONNECT"},
      {"responder gets hundreds", Punch::Role::kResponder, Frame(RawMessage(100, 300)),
       "too many addresses (300)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ours, theirs] = io::MakePipe(ioc_.get_executor());
    auto p = std::make_shared<Punch>(c.role, b_,
                                     std::vector<Multiaddr>{MA("/ip4/198.18.1.1/tcp/4001")});
    bool dialed = false;
    DialFn dial = [&dialed](std::vector<Multiaddr>) -> Task<void> {
      // The dial would succeed if it were called, so an exchange that wrongly goes ahead shows up
      // both in this flag and as a successful result.
      dialed = true;
      co_return Ok();
    };
    // The short timeout produces the error of the silent case and keeps that row from waiting
    // long.
    auto r = Spawn(Exchange(ours, p, dial, {.read_timeout = 300ms}));
    auto peer = [](std::shared_ptr<ByteStream> s, Bytes data, bool close) -> Task<void> {
      if (!data.empty()) {
        QOV_CO_TRY(co_await s->Write(data));
      }
      if (close) {
        QOV_CO_TRY(co_await s->CloseWrite());
      }
      co_return Ok();
    };
    auto w = Spawn(peer(theirs, c.peer_sends, c.close_after));
    // Waiting for the writer as well means no coroutine of this case is still running when the
    // next one starts.
    ASSERT_TRUE(RunUntil([&] { return r->has_value() && w->has_value(); }));
    ASSERT_FALSE(**r);
    EXPECT_EQ((**r).error().message(), c.error);
    EXPECT_FALSE(dialed);
    // Framing faults end the exchange in the driver, before the state machine sees a message.
    bool framing = c.name == "oversized" || c.name == "ends the stream" || c.name == "silent";
    // For the three framing cases the initiator has sent its CONNECT and is still waiting for the
    // answer. In the other rows a complete body reached Punch, which moved itself to kFailed.
    EXPECT_EQ(p->state(), framing ? Punch::State::kAwaitConnect : Punch::State::kFailed);
  }
}

}  // namespace
}  // namespace qov::libp2p::dcutr
