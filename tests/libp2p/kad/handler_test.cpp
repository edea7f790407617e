// The server side: answers to each request type, and the stream driver over the in-memory pipe,
// including a fault at every operation in turn.
#include "pkg/libp2p/kad/handler.h"

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "pkg/libp2p/host/peerstore.h"
#include "pkg/libp2p/io/pipe.h"
#include "pkg/libp2p/kad/ipns.h"
#include "pkg/libp2p/kad/network.h"
#include "tests/support/async.h"

namespace qov::libp2p::kad {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// The seed is 32 copies of n, so a number stands for the same key and peer ID in each run. Tests
// can therefore name a peer again by its number, as in IdOf(7), without keeping the ID.
crypto::Ed25519PrivateKey KeyFromSeed(uint8_t n) {
  return crypto::Ed25519PrivateKey::FromSeed(Bytes(32, n)).value();
}
PeerId IdOf(uint8_t n) { return PeerId::FromPublicKey(KeyFromSeed(n).GetPublic()); }
Multiaddr Addr(const std::string& text) { return Multiaddr::FromString(text).value(); }

// The handler gets raw pointers to peers_, table_, store_ and the validator, so handler_ is
// declared after them and is destroyed first. self_ comes before table_ because the table is built
// from it. Keep this order when adding members.
class HandlerTest : public ::testing::Test {
 protected:
  HandlerTest() : self_(IdOf(0)), table_(self_, 20), validator_(NewStandardValidator()) {
    Handler::Deps d;
    d.self = self_;
    d.self_addrs = [] { return std::vector<Multiaddr>{Addr("/ip4/127.0.0.1/tcp/5000")}; };
    d.peers = &peers_;
    d.table = &table_;
    d.store = &store_;
    d.validator = validator_.get();
    d.filter = AddrFilter{AddrFilter::kLocal, false};
    handler_ = std::make_unique<Handler>(std::move(d));
    // Peers 1..30 in the table; 1..29 with a loopback address, 30 with a public one only.
    for (uint8_t n = 1; n <= 30; n++) {
      // self_ is IdOf(0) and is not added, so the answer about our own ID has to come from
      // somewhere other than the table.
      table_.Add(IdOf(n), {});
      std::string ip = n == 30 ? "8.8.8.8" : "127.0.0.1";
      peers_.AddAddrs(IdOf(n), {Addr("/ip4/" + ip + "/tcp/" + std::to_string(6000 + n))}, 1h);
    }
  }

  // A result has three outcomes: an error when the request is refused, an empty optional when
  // there is nothing to send back, or a reply. That is why tests check both r and r.value(). The
  // time is passed in from now_, so a test ages records by moving that member instead of sleeping.
  Result<std::optional<Message>> Ask(const PeerId& from, Message m) {
    return handler_->Handle(from, m, now_);
  }

  PeerId self_;
  host::MemoryPeerstore peers_;
  RoutingTable table_;
  RecordStore store_;
  std::shared_ptr<NamespacedValidator> validator_;
  std::unique_ptr<Handler> handler_;
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
};

TEST_F(HandlerTest, FindNode) {
  PeerId asker = IdOf(1);
  // A stranger's key: the 20 closest we can give addresses for, never the asker nor peer 30.
  auto r = Ask(asker, Message{MessageType::kFindNode, IdOf(200).bytes(), {}, {}, {}});
  ASSERT_TRUE(r && r.value());
  const auto& closer = r.value()->closer;
  // Of the 30 peers, leaving out the asker and peer 30 still leaves 28 to choose from, so a full
  // answer of 20 is possible.
  EXPECT_EQ(closer.size(), 20u);
  for (const auto& p : closer) {
    EXPECT_NE(p.id, asker);
    EXPECT_NE(p.id, IdOf(30));
    EXPECT_EQ(p.addrs.size(), 1u);
  }
  // A known peer comes first; our own ID gives just us.
  r = Ask(asker, Message{MessageType::kFindNode, IdOf(7).bytes(), {}, {}, {}});
  ASSERT_TRUE(r && r.value());
  // A key is at distance zero from itself, so no other peer can sort before the one asked for.
  EXPECT_EQ(r.value()->closer.front().id, IdOf(7));
  r = Ask(asker, Message{MessageType::kFindNode, self_.bytes(), {}, {}, {}});
  ASSERT_TRUE(r && r.value());
  ASSERT_EQ(r.value()->closer.size(), 1u);
  // This address can only come from the self_addrs callback, since the fixture never puts our own
  // ID in the peerstore.
  EXPECT_EQ(r.value()->closer[0], (PeerInfo{self_, {Addr("/ip4/127.0.0.1/tcp/5000")}}));
}

TEST_F(HandlerTest, PutAndGetValues) {
  auto key = KeyFromSeed(50);
  PeerId id = PeerId::FromPublicKey(key.GetPublic());
  Bytes pk_key = ToBytes("/pk/" + ToString(id.bytes()));
  Bytes pk = key.GetPublic().Marshal();
  Bytes ipns_key = ToBytes("/ipns/" + ToString(id.bytes()));
  auto eol = FromSystemTime(now_ + 1h);
  // Both records have the same key and the same expiry, so the sequence number, 1 against 2, is
  // what ranks them.
  Bytes v1 = NewIPNSRecord(key, AsBytes("/ipfs/a"), 1, eol, 1),
        v2 = NewIPNSRecord(key, AsBytes("/ipfs/b"), 2, eol, 1);
  // The message key and the key inside the record are separate arguments so that one case can make
  // them disagree.
  auto put = [&](Bytes k, Bytes v, Bytes record_key) {
    return Ask(IdOf(1), Message{MessageType::kPutValue, k, Record{record_key, v, {}}, {}, {}});
  };
  struct Case {
    const char* name;
    Result<std::optional<Message>> r;
    bool ok;
  };
  // Each put runs while its case is being added, not in the loop below, so the order of these
  // lines matters: sequence 2 has to be stored before sequence 1 is offered.
  std::vector<Case> cases;
  cases.push_back({"pk", put(pk_key, pk, pk_key), true});
  cases.push_back({"ipns 2", put(ipns_key, v2, ipns_key), true});
  cases.push_back({"ipns 1 after 2", put(ipns_key, v1, ipns_key), false});
  cases.push_back({"record key differs", put(pk_key, pk, ToBytes("/pk/x")), false});
  // Both keys agree here, so the refusal is due to the namespace and not to a mismatch.
  cases.push_back(
      {"qov key", put(ToBytes("/qov/peer/x"), ToBytes("{}"), ToBytes("/qov/peer/x")), false});
  cases.push_back(
      {"no record", Ask(IdOf(1), Message{MessageType::kPutValue, pk_key, {}, {}, {}}), false});
  for (auto& c : cases) {
    EXPECT_EQ(bool(c.r), c.ok) << c.name;
    // An accepted put is echoed.
    if (c.r) {
      EXPECT_EQ(c.r.value()->type, MessageType::kPutValue) << c.name;
    }
  }
  // The lambda returns a value, so it can't use the ASSERT macros, which need a function returning
  // void.
  auto get = [&](Bytes k) {
    auto r = Ask(IdOf(2), Message{MessageType::kGetValue, k, {}, {}, {}});
    EXPECT_TRUE(r && r.value());
    return std::move(r.value()).value();
  };
  EXPECT_EQ(get(pk_key).record->value, pk);
  // Getting sequence 2 back also shows that the refused put of sequence 1 did not replace it.
  EXPECT_EQ(get(ipns_key).record->value, v2);
  // A key without a record is not an error: the reply has no record but still lists closer peers,
  // so the asker can go on with its lookup.
  auto none = get(ToBytes("/qov/peer/x"));
  EXPECT_FALSE(none.record);
  EXPECT_EQ(none.closer.size(), 20u);
  // Public keys of peers we know are served without a record.
  peers_.SetPublicKey(IdOf(3), KeyFromSeed(3).GetPublic());
  // No record was put under this key, since the only "pk" put above was for seed 50. The value has
  // to come from the key just given to the peerstore.
  EXPECT_EQ(get(ToBytes("/pk/" + ToString(IdOf(3).bytes()))).record->value,
            KeyFromSeed(3).GetPublic().Marshal());
  // An IPNS record that expired while held is no longer given out.
  now_ += 2h;
  // The record expires one hour after the original now_, and now_ has moved on by two.
  EXPECT_FALSE(get(ipns_key).record);
}

TEST_F(HandlerTest, Providers) {
  // The second byte is the digest length, 3, and matches the three letters after it.
  Bytes key = {0x12, 0x03, 'a', 'b', 'c'};  // a multihash
  PeerInfo one{IdOf(1), {Addr("/ip4/127.0.0.1/tcp/7001")}};
  PeerInfo two{IdOf(2), {Addr("/ip4/127.0.0.1/tcp/7002")}};
  // Only the sender may announce itself.
  auto r = Ask(IdOf(1), Message{MessageType::kAddProvider, key, {}, {}, {one, two}});
  ASSERT_TRUE(r);
  // Success with an empty optional: an announcement gets no reply. Peer 2's entry doesn't make the
  // request fail either; it is left out, as the single provider below shows.
  EXPECT_FALSE(r.value());
  EXPECT_FALSE(
      Ask(IdOf(1), Message{MessageType::kAddProvider, ToBytes("not a multihash"), {}, {}, {one}}));
  auto got = Ask(IdOf(5), Message{MessageType::kGetProviders, key, {}, {}, {}});
  ASSERT_TRUE(got && got.value());
  ASSERT_EQ(got.value()->providers.size(), 1u);
  EXPECT_EQ(got.value()->providers[0].id, IdOf(1));
  // The address is searched for, not compared as a whole list, because the peerstore already holds
  // port 6001 for peer 1 and the answer may carry both.
  EXPECT_NE(std::find(got.value()->providers[0].addrs.begin(),
                      got.value()->providers[0].addrs.end(), Addr("/ip4/127.0.0.1/tcp/7001")),
            got.value()->providers[0].addrs.end());
  EXPECT_FALSE(got.value()->closer.empty());
  auto ping = Ask(IdOf(5), Message{MessageType::kPing, {}, {}, {}, {}});
  ASSERT_TRUE(ping && ping.value());
  EXPECT_EQ(ping.value()->type, MessageType::kPing);
}

// Client: two requests on one stream, then the end. Server: ServeStream.
Task<std::vector<Message>> TwoRequests(std::shared_ptr<ByteStream> s) {
  // Writes and reads alternate, so the second request goes out only after the first answer has
  // been read in full.
  std::vector<Message> out;
  for (int i = 0; i < 2; i++) {
    // IDs 100 and 101 are outside the table's 1 to 30, so both requests are about strangers.
    Message req{MessageType::kFindNode, IdOf(static_cast<uint8_t>(100 + i)).bytes(), {}, {}, {}};
    QOV_CO_TRY(co_await s->Write(EncodeFrame(req)));
    QOV_CO_TRY(auto resp, co_await ReadMessage(*s, Limits{}));
    out.push_back(std::move(resp));
  }
  // Ending the write side tells the server that no third request will come. Without it ServeStream
  // would go on waiting until its timeout.
  QOV_CO_TRY(co_await s->CloseWrite());
  co_return out;
}

TEST_F(HandlerTest, StreamServesRequestsUntilTheEnd) {
  asio::io_context io;
  auto [client, server] = io::MakePipe(io.get_executor());
  auto both = [&]() -> asio::awaitable<std::tuple<Result<std::vector<Message>>, Result<void>>> {
    // The two sides must run at the same time, as each waits for the other's bytes. The operator
    // waits for both. A failed Result is an ordinary value and not an exception, so it doesn't
    // cancel the other side.
    co_return co_await (TwoRequests(client) &&
                        ServeStream(*server, IdOf(1), *handler_, Limits{}, 5s));
  };
  auto [c, s] = test::Run(io, both());
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(c.value().size(), 2u);
  EXPECT_EQ(c.value()[1].closer.size(), 20u);
}

TEST_F(HandlerTest, StreamRefusesBadFramesAndIdlePeers) {
  struct Case {
    const char* name;
    Bytes sent;
    ErrorKind kind;
  };
  Limits small;
  small.max_message = 64;
  // The small limit of 64 matters for the first case: as a varint, 0x80 0x08 is 8 * 128 = 1024, so
  // the length alone is enough to refuse the frame. The put has to fit under 64 to reach the
  // handler. The last case announces 0x20 = 32 bytes and sends one.
  std::vector<Case> cases = {
      {"oversized frame", Bytes{0x80, 0x08}, ErrorKind::kLimit},
      {"garbage body", Bytes{0x03, 0xff, 0xff, 0xff}, ErrorKind::kProtocol},
      {"refused put",
       EncodeFrame(Message{MessageType::kPutValue,
                           ToBytes("/qov/x"),
                           Record{ToBytes("/qov/x"), ToBytes("v"), {}},
                           {},
                           {}}),
       ErrorKind::kInvalidArgument},
      {"half a frame, then silence", Bytes{0x20, 0x08}, ErrorKind::kDeadlineExceeded},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto [client, server] = io::MakePipe(io.get_executor());
    // The bytes are written before the server starts, so one coroutine is enough. The client end
    // stays open throughout, so the server sees silence after half a frame, not an end of stream,
    // and the 200ms timeout has to end it.
    auto run = [&]() -> Task<void> {
      QOV_CO_TRY(co_await client->Write(c.sent));
      co_return co_await ServeStream(*server, IdOf(1), *handler_, small, 200ms);
    };
    auto r = test::Run(io, run());
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(is(r.error(), c.kind)) << c.name << ": " << r.error().message();
  }
}

TEST_F(HandlerTest, AFaultAtEveryOperationEndsCleanly) {
  // Fail the n-th pipe operation for every n until the exchange goes through.
  bool succeeded = false;
  int faults = 0;
  for (int n = 0; n < 100 && !succeeded; n++) {
    // Each round gets a new pipe, so n counts operations from the start of the exchange.
    asio::io_context io;
    auto [client, server] = io::MakePipe(io.get_executor(), io::PipeOptions{1 << 20, n});
    auto both = [&]() -> asio::awaitable<std::tuple<Result<std::vector<Message>>, Result<void>>> {
      // When a fault stops the client, its end of the pipe is still held here and the server may
      // be left waiting. The one-second timeout bounds that wait in each round.
      co_return co_await (TwoRequests(client) &&
                          ServeStream(*server, IdOf(1), *handler_, Limits{}, 1s));
    };
    auto [c, s] = test::Run(io, both());
    // Whatever failed, a client that finished got both answers whole.
    if (c) {
      EXPECT_EQ(c.value().size(), 2u) << "fault at " << n;
    }
    // Both sides have to succeed: a client can have its two answers while the server still fails
    // at the end of the stream.
    succeeded = c && s;
    faults += succeeded ? 0 : 1;
  }
  EXPECT_TRUE(succeeded);
  EXPECT_GE(faults, 6);  // two requests and answers, and the end: at least that many operations
}

}  // namespace
}  // namespace qov::libp2p::kad
