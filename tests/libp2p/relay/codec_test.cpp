// Hop and stop exchanges over an in-memory pipe: the reservation checks (vouchers, peers,
// expiry, addresses), bounded reads, and relays that cut streams or answer out of turn.
#include "pkg/libp2p/relay/codec.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "pkg/libp2p/io/pipe.h"
#include "pkg/libp2p/multiformats/varint.h"
#include "pkg/libp2p/record/envelope.h"
#include "pkg/libp2p/relay/voucher.h"
#include "tests/support/async.h"

namespace qov::libp2p::relay {
namespace {

using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;

// The ID is derived from the key's own public half, so a voucher signed with key can be checked
// against id. Two calls to Make give two unrelated identities.
struct Keys {
  crypto::Ed25519PrivateKey key;
  PeerId id;
  static Keys Make() {
    auto k = crypto::Ed25519PrivateKey::Generate().value();
    return Keys{k, PeerId::FromPublicKey(k.GetPublic())};
  }
};

// Whole seconds since the epoch, the unit in which a reservation and its voucher give their
// expiration.
uint64_t UnixNow() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(SysClock::now().time_since_epoch()).count());
}

// Builds the bytes one message takes on the wire: the body's length as an unsigned varint, then
// the body. A body under 128 bytes gets a one-byte prefix; one of 300 bytes would get 0xac 0x02.
Bytes Frame(const google::protobuf::MessageLite& m) {
  std::string body = m.SerializeAsString();
  Bytes out = multiformats::EncodeUvarint(body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Googletest builds a new fixture for each test, so keys and expiration are not shared between
// tests but stay fixed within one.
class RelayCodecTest : public ::testing::Test {
 protected:
  // relay_ issues and signs, self_ is the peer that asked, and other_ serves wherever a case needs
  // a wrong signer, relay or peer, or just a target to connect to.
  Keys relay_ = Keys::Make(), self_ = Keys::Make(), other_ = Keys::Make();
  // Read from the clock once, because the reservation and its voucher must carry the same second
  // and two separate UnixNow calls could fall on either side of a tick.
  uint64_t expire_ = UnixNow() + 3600;

  // Returns a fresh, acceptable answer by value, so a test can spoil one part of it and know that
  // this part caused the refusal.
  pb::HopMessage GoodAnswer() {
    pb::HopMessage m;
    m.set_type(pb::HopMessage::STATUS);
    m.set_status(pb::OK);
    auto* r = m.mutable_reservation();
    r->set_expire(expire_);
    auto a = Multiaddr::FromString("/ip4/127.0.0.1/tcp/4001").value();
    r->add_addrs(a.bytes().data(), a.bytes().size());
    Bytes v = SealVoucher(relay_.key, relay_.id, self_.id, expire_);
    r->set_voucher(v.data(), v.size());
    m.mutable_limit()->set_duration(120);
    m.mutable_limit()->set_data(1 << 17);
    return m;
  }
};

TEST_F(RelayCodecTest, ReservationAcceptedWithItsVoucherAddressesAndLimit) {
  auto r = CheckReservation(GoodAnswer(), self_.id, relay_.id, SysClock::now());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r.value().relay, relay_.id);
  ASSERT_EQ(r.value().addrs.size(), 1u);
  // The answer carried this address without a peer ID; the check adds the relay's own, so the
  // result says whom to expect there.
  EXPECT_EQ(r.value().addrs[0].ToString(), "/ip4/127.0.0.1/tcp/4001/p2p/" + relay_.id.ToBase58());
  ASSERT_TRUE(r.value().limit);
  EXPECT_EQ(r.value().limit->duration, 120s);
  EXPECT_EQ(r.value().limit->data, uint64_t(1) << 17);
  EXPECT_FALSE(r.value().voucher.empty());
}

// Every fault a reservation answer can carry, and the error it is refused with.
TEST_F(RelayCodecTest, BadReservationsRefused) {
  struct Case {
    const char* name;
    std::function<void(pb::HopMessage&)> tamper;
    const char* error;
  };
  // Swaps the voucher only. The reservation keeps its own expire, which is why a voucher made with
  // expire_ + 1 is a mismatch, by a single second.
  auto voucher = [](pb::HopMessage& m, Bytes v) { m.mutable_reservation()->set_voucher(v.data(), v.size()); };
  // The expired case really has two faults, as its voucher still says expire_: the expiry is the
  // one that must be reported. A cleared status reads as 0, which has no name to print, so the
  // number appears in the error instead.
  std::vector<Case> cases = {
      {"refused", [](pb::HopMessage& m) { m.set_status(pb::RESERVATION_REFUSED); },
       "reservation refused: RESERVATION_REFUSED"},
      {"unknown status", [](pb::HopMessage& m) { m.clear_status(); }, "reservation refused: status 0"},
      {"not a status", [](pb::HopMessage& m) { m.set_type(pb::HopMessage::CONNECT); },
       "unexpected message type"},
      {"no reservation", [](pb::HopMessage& m) { m.clear_reservation(); }, "no reservation in answer"},
      {"expired", [](pb::HopMessage& m) { m.mutable_reservation()->set_expire(UnixNow() - 10); },
       "already expired"},
      {"voucher signed by another key",
       [&](pb::HopMessage& m) { voucher(m, SealVoucher(other_.key, relay_.id, self_.id, expire_)); },
       "voucher: signed by another key"},
      {"voucher for another peer",
       [&](pb::HopMessage& m) { voucher(m, SealVoucher(relay_.key, relay_.id, other_.id, expire_)); },
       "voucher: names another peer"},
      {"voucher naming another relay",
       [&](pb::HopMessage& m) { voucher(m, SealVoucher(relay_.key, other_.id, self_.id, expire_)); },
       "voucher: names another relay"},
      {"voucher with another expiration",
       [&](pb::HopMessage& m) { voucher(m, SealVoucher(relay_.key, relay_.id, self_.id, expire_ + 1)); },
       "voucher: expiration differs"},
      {"voucher signature broken",
       [&](pb::HopMessage& m) {
         Bytes v = SealVoucher(relay_.key, relay_.id, self_.id, expire_);
         // One flipped bit leaves the envelope's length and fields intact, so it still parses and
         // fails only when the signature is verified.
         v[v.size() - 1] ^= 1;  // the signature is the envelope's last field
         voucher(m, v);
       },
       "voucher: invalid envelope signature"},
      {"voucher for another domain",
       [&](pb::HopMessage& m) {
         pb::Voucher p;
         p.set_relay(relay_.id.bytes().data(), relay_.id.bytes().size());
         p.set_peer(self_.id.bytes().data(), self_.id.bytes().size());
         p.set_expiration(expire_);
         std::string payload = p.SerializeAsString();
         // Payload, payload type and key are those of a good voucher; only the domain differs. The
         // domain is part of what an envelope signs, so a signature made for another use does not
         // verify as a voucher.
         voucher(m, record::Seal("libp2p-routing-state", BytesView(kVoucherPayloadType),
                                 AsBytes(payload), relay_.key)
                        .Marshal());
       },
       "voucher: invalid envelope signature"},
      {"voucher that is not an envelope", [&](pb::HopMessage& m) { voucher(m, Bytes{1, 2, 3}); },
       "voucher:"},
  };
  for (auto& c : cases) {
    auto m = GoodAnswer();
    c.tamper(m);
    auto r = CheckReservation(m, self_.id, relay_.id, SysClock::now());
    ASSERT_FALSE(r) << c.name;
    // Matched as a substring, since the message may say more around it. For the bytes that are no
    // envelope, only the voucher: part is pinned down.
    EXPECT_NE(r.error().message().find(c.error), std::string::npos)
        << c.name << ": " << r.error().message();
  }
}

// Unusable addresses are dropped without failing the reservation, and the rest is capped. Of the
// 104 offered here, the other peer's, the circuit and the garbage go, which leaves 101 candidates
// to be cut down to kMaxReservationAddrs.
TEST_F(RelayCodecTest, ReservationAddressesFilteredAndBounded) {
  auto m = GoodAnswer();
  auto* r = m.mutable_reservation();
  r->clear_addrs();
  auto add = [&](const std::string& s) {
    auto a = Multiaddr::FromString(s).value();
    r->add_addrs(a.bytes().data(), a.bytes().size());
  };
  add("/ip4/1.2.3.4/tcp/1/p2p/" + other_.id.ToBase58());           // another peer's
  add("/ip4/1.2.3.4/tcp/2/p2p/" + relay_.id.ToBase58());           // kept as is
  add("/ip4/1.2.3.4/tcp/3/p2p/" + relay_.id.ToBase58() + "/p2p-circuit");  // a circuit
  // Added as raw bytes, because the add helper takes only text that parses as a multiaddr.
  r->add_addrs("\xff\xff garbage");
  for (int i = 0; i < 100; i++) add("/ip4/5.6.7.8/tcp/" + std::to_string(1000 + i));
  auto out = CheckReservation(m, self_.id, relay_.id, SysClock::now());
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out.value().addrs.size(), kMaxReservationAddrs);
  EXPECT_EQ(out.value().addrs[0].ToString(), "/ip4/1.2.3.4/tcp/2/p2p/" + relay_.id.ToBase58());
  for (auto& a : out.value().addrs) EXPECT_EQ(a.TrailingPeerId(), relay_.id) << a.ToString();
}

// What the far end of a hop or stop stream writes, and what the exchange then says.
TEST_F(RelayCodecTest, StreamFaultsEndTheExchange) {
  pb::HopMessage ok;
  ok.set_type(pb::HopMessage::STATUS);
  ok.set_status(pb::OK);
  Bytes full = Frame(ok);
  // close_after ends the far side's writing once sent is out. Where it is false the stream stays
  // open and silent, so the exchange must reach its result from the bytes it already has, or the
  // run meets its 10 second bound.
  struct Case {
    const char* name;
    Bytes sent;
    bool close_after;
    const char* error;  // nullptr: success
  };
  // Only a length is sent, with no body behind it, so the refusal has to come from the prefix
  // alone. The 4097 in the expected text is this value, one over a limit of 4096.
  Bytes oversized = multiformats::EncodeUvarint(kMaxMessageSize + 1);
  Bytes huge = multiformats::EncodeUvarint(uint64_t(1) << 50);
  // The overlong prefix is ten bytes that all have the continuation bit set, while a 64-bit varint
  // must end by its tenth. In the garbage body the length 3 is right, but three 0xff bytes are a
  // field tag that never ends, so protobuf cannot parse it.
  std::vector<Case> cases = {
      {"ok", full, false, nullptr},
      {"cut in the length", Bytes{0x80}, true, "EOF"},
      {"cut in the body", Bytes(full.begin(), full.end() - 1), true, "EOF"},
      {"nothing, then end", Bytes{}, true, "EOF"},
      {"oversized", oversized, false, "message too large (4097 bytes)"},
      {"huge length", huge, false, "message too large"},
      {"overlong varint", Bytes(10, 0x80), false, "bad message length prefix"},
      {"garbage body", Bytes{3, 0xff, 0xff, 0xff}, false, "malformed message"},
      {"refused", Frame([] {
         pb::HopMessage m;
         m.set_type(pb::HopMessage::STATUS);
         m.set_status(pb::NO_RESERVATION);
         return m;
       }()),
       false, "relay refused: NO_RESERVATION"},
  };
  for (auto& c : cases) {
    // A separate context for each case, so a coroutine still pending from one cannot run during
    // the next.
    asio::io_context io;
    auto [a, b] = io::MakePipe(io.get_executor());
    // Stream and bytes are parameters, not captures: a coroutine's frame keeps its own copies of
    // parameters, but reaches captures through the lambda object.
    auto far = [](std::shared_ptr<ByteStream> b, Bytes sent, bool close) -> asio::awaitable<void> {
      // Waits for the request first, so that the answer or the end of the stream comes as a reply
      // to it.
      auto req = co_await ReadMessage(*b);  // the CONNECT
      if (!sent.empty()) (void)co_await b->Write(sent);
      if (close) (void)co_await b->CloseWrite();
    };
    // This only queues the far side; it makes progress when Run drives io, in turns with
    // ConnectOn.
    asio::co_spawn(io, far(b, c.sent, c.close_after), asio::detached);
    auto r = qov::test::Run(io, ConnectOn(*a, other_.id), 10s);
    if (!c.error) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos)
        << c.name << ": " << r.error().message();
  }
}

// The relayed connection's first bytes may arrive with the relay's OK: they stay in the stream.
TEST_F(RelayCodecTest, ConnectLeavesTheCircuitBytesInTheStream) {
  asio::io_context io;
  auto [a, b] = io::MakePipe(io.get_executor());
  pb::HopMessage ok;
  ok.set_type(pb::HopMessage::STATUS);
  ok.set_status(pb::OK);
  ok.mutable_limit()->set_duration(60);
  // The status frame and the first circuit bytes go out in one Write, so both can be waiting when
  // ConnectOn reads. If it took more than its own frame, the circuit's user would never see those
  // bytes.
  Bytes sent = Frame(ok);
  // Going through string_view leaves out the literal's closing NUL, which gives exactly the 19
  // bytes read back below.
  for (uint8_t c : std::string_view("/multistream/1.0.0\n")) sent.push_back(c);
  auto far = [](std::shared_ptr<ByteStream> b, Bytes sent) -> asio::awaitable<void> {
    (void)co_await ReadMessage(*b);
    (void)co_await b->Write(sent);
  };
  asio::co_spawn(io, far(b, sent), asio::detached);
  auto r = qov::test::Run(io, ConnectOn(*a, other_.id), 10s);
  ASSERT_TRUE(r) << r.error().message();
  // r says whether the connect succeeded, and its value whether the relay announced a limit. Only
  // the duration was set, so data reads as 0.
  ASSERT_TRUE(r.value());
  EXPECT_EQ(r.value()->duration, 60s);
  EXPECT_EQ(r.value()->data, 0u);
  Bytes rest(19);
  auto read = qov::test::Run(io, ReadExact(*a, rest), 10s);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(ToString(rest), "/multistream/1.0.0\n");
}

// A relay's stop CONNECT: the answer we give to each kind of request.
TEST_F(RelayCodecTest, StopRequestsAnswered) {
  struct Case {
    const char* name;
    Bytes sent;
    int answer;  // the status we write back, 0 for none
    const char* error;
  };
  pb::StopMessage good;
  good.set_type(pb::StopMessage::CONNECT);
  good.mutable_peer()->set_id(other_.id.bytes().data(), other_.id.bytes().size());
  good.mutable_limit()->set_data(1000);
  // The bad requests are copies of the finished good one with one change each, so that the change
  // decides the answer.
  pb::StopMessage status = good;
  status.set_type(pb::StopMessage::STATUS);
  pb::StopMessage nopeer = good;
  nopeer.clear_peer();
  pb::StopMessage badpeer = good;
  badpeer.mutable_peer()->set_id("not a multihash");
  // An accepted request gets no status here: ReadStopConnect leaves that to its caller. Wrong or
  // unparsable content is answered before the error is returned, but an oversized length ends the
  // exchange without a word.
  std::vector<Case> cases = {
      {"connect", Frame(good), 0, nullptr},
      {"status instead", Frame(status), pb::UNEXPECTED_MESSAGE, "stop: unexpected message type"},
      {"no peer", Frame(nopeer), pb::MALFORMED_MESSAGE, "stop: no peer"},
      {"bad peer", Frame(badpeer), pb::MALFORMED_MESSAGE, "stop: invalid peer ID"},
      {"garbage", Bytes{2, 0xff, 0xff}, pb::MALFORMED_MESSAGE, "stop: malformed message"},
      {"oversized", multiformats::EncodeUvarint(100000), 0, "message too large"},
  };
  for (auto& c : cases) {
    asio::io_context io;
    auto [a, b] = io::MakePipe(io.get_executor());
    auto r = qov::test::Run(io, [](std::shared_ptr<ByteStream> a, std::shared_ptr<ByteStream> b,
                                   Bytes sent) -> Task<StopRequest> {
      // The same coroutine writes and then reads, so the pipe has to hold the whole request until
      // ReadStopConnect takes it.
      QOV_CO_TRY(co_await b->Write(sent));
      // The result is kept, not returned at once, so that a's writing side is closed after a
      // failure too. Without that close the read on b would wait for an answer that some cases
      // never send.
      auto req = co_await ReadStopConnect(*a);
      (void)co_await a->CloseWrite();
      co_return req;
    }(a, b, c.sent), 10s);
    Bytes back(64);
    auto n = qov::test::Run(io, b->ReadSome(back), 10s);
    if (c.answer == 0) {
      EXPECT_FALSE(n) << c.name << ": nothing is answered";
    } else {
      ASSERT_TRUE(n) << c.name;
      pb::StopMessage ans;
      // Skips the length prefix, which is one byte because a bare status is far shorter than 128
      // bytes; the remaining n - 1 bytes are the message.
      ASSERT_TRUE(ans.ParseFromArray(back.data() + 1, static_cast<int>(n.value() - 1))) << c.name;
      EXPECT_EQ(ans.type(), pb::StopMessage::STATUS) << c.name;
      EXPECT_EQ(ans.status(), c.answer) << c.name;
    }
    if (!c.error) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(r.value().initiator, other_.id);
      ASSERT_TRUE(r.value().limit);
      EXPECT_EQ(r.value().limit->data, 1000u);
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos)
        << c.name << ": " << r.error().message();
  }
}

TEST(CircuitAddrTest, Parsed) {
  auto relay = PeerId::FromPublicKey(crypto::Ed25519PrivateKey::Generate().value().GetPublic());
  auto target = PeerId::FromPublicKey(crypto::Ed25519PrivateKey::Generate().value().GetPublic());
  std::string r = relay.ToBase58(), t = target.ToBase58();
  struct Case {
    std::string addr;
    bool ok;
    std::string relay_addr;
    bool has_target;
  };
  // These are all valid multiaddrs, so a refusal is ParseCircuitAddr's own. A relay ID must stand
  // before /p2p-circuit, and only a target's /p2p may follow it. The relay's transport part may be
  // missing, which leaves relay_addr empty, and so may the target.
  std::vector<Case> cases = {
      {"/ip4/1.2.3.4/tcp/5/p2p/" + r + "/p2p-circuit/p2p/" + t, true, "/ip4/1.2.3.4/tcp/5", true},
      {"/ip4/1.2.3.4/tcp/5/p2p/" + r + "/p2p-circuit", true, "/ip4/1.2.3.4/tcp/5", false},
      {"/p2p/" + r + "/p2p-circuit/p2p/" + t, true, "", true},
      {"/ip4/1.2.3.4/tcp/5/p2p-circuit/p2p/" + t, false, "", false},
      {"/ip4/1.2.3.4/tcp/5/p2p/" + r, false, "", false},
      {"/p2p-circuit", false, "", false},
      {"/p2p/" + r + "/p2p-circuit/ip4/1.2.3.4", false, "", false},
  };
  for (auto& c : cases) {
    auto parsed = ParseCircuitAddr(Multiaddr::FromString(c.addr).value());
    ASSERT_EQ(parsed.has_value(), c.ok) << c.addr;
    if (!c.ok) continue;
    EXPECT_EQ(parsed.value().relay, relay) << c.addr;
    // An empty relay_addr is compared as an empty string, without depending on how an empty
    // multiaddr prints.
    EXPECT_EQ(parsed.value().relay_addr.empty() ? "" : parsed.value().relay_addr.ToString(), c.relay_addr);
    EXPECT_EQ(parsed.value().target.has_value(), c.has_target) << c.addr;
    if (c.has_target) {
      EXPECT_EQ(*parsed.value().target, target);
    }
  }
  // The relay's ID is added only when the address does not already end in it, so both inputs give
  // the same text and no doubled /p2p part.
  EXPECT_EQ(RelayedAddr(Multiaddr::FromString("/ip4/1.2.3.4/tcp/5").value(), relay).ToString(),
            "/ip4/1.2.3.4/tcp/5/p2p/" + r + "/p2p-circuit");
  EXPECT_EQ(RelayedAddr(Multiaddr::FromString("/ip4/1.2.3.4/tcp/5/p2p/" + r).value(), relay).ToString(),
            "/ip4/1.2.3.4/tcp/5/p2p/" + r + "/p2p-circuit");
}

}  // namespace
}  // namespace qov::libp2p::relay
