// Three of our hosts in one process: a relay (the test relay), a host reachable only through it
// and a host that dials it there. Limited connections, the opt-in of protocols, the relay's
// limits and relays that cut circuits or lie about who is connecting.
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "pkg/libp2p/relay/relay.h"
#include "pkg/libp2p/transport/tcp/tcp.h"
#include "pkg/util/log.h"
#include "tests/libp2p/relay/test_relay.h"
#include "tests/support/async.h"

namespace qov::libp2p::relay {
namespace {

using namespace std::chrono_literals;
using test::TestRelay;
using test::TestRelayOptions;

constexpr const char* kEcho = "/relay-test/echo/1.0.0";
constexpr const char* kPlain = "/relay-test/plain/1.0.0";

asio::awaitable<void> Echo(std::shared_ptr<Stream> s) {
  std::vector<uint8_t> buf(16 * 1024);
  for (;;) {
    auto n = co_await s->ReadSome(buf);
    if (!n) break;
    if (!co_await s->Write(BytesView(buf.data(), n.value()))) co_return;
  }
  (void)co_await s->CloseWrite();
}

bool RunUntil(asio::io_context& io, const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond() && std::chrono::steady_clock::now() < until) {
    if (io.stopped()) io.restart();
    io.run_one_for(10ms);
  }
  return cond();
}

// Writes size bytes on a new stream and reads them back.
Task<void> RoundTrip(host::BasicHost& from, PeerId to, std::string protocol, size_t size,
                     bool allow_limited) {
  std::vector<std::string> protocols = {protocol};
  QOV_CO_TRY(auto s, co_await from.NewStream(Context::WithTimeout(Context::Background(), 10s), to,
                                             std::move(protocols), host::NewStreamOptions{allow_limited}));
  Bytes out(size);
  for (size_t i = 0; i < size; i++) out[i] = static_cast<uint8_t>(i * 13 + 5);
  QOV_CO_TRY(co_await s->Write(out));
  QOV_CO_TRY(co_await s->CloseWrite());
  Bytes back(size);
  QOV_CO_TRY(co_await ReadExact(*s, back));
  if (back != out) co_return Error("echo differs", ErrorKind::kProtocol);
  co_return Ok();
}

class CircuitTest : public ::testing::Test {
 protected:
  struct Node {
    std::shared_ptr<host::BasicHost> h;
    std::shared_ptr<Transport> circuit;
  };

  Node NewNode() {
    Node n;
    n.circuit = std::make_shared<Transport>(io_.get_executor(), TransportConfig{.timeout = 5s});
    host::HostOptions opts;
    opts.listen = {Multiaddr::FromString("/ip4/127.0.0.1/tcp/0").value(),
                   Multiaddr::FromString("/p2p-circuit").value()};
    opts.transports = {std::make_shared<tcp::Transport>(io_.get_executor()), n.circuit};
    auto h = host::NewBasicHost(io_.get_executor(), opts);
    EXPECT_TRUE(h) << h.error().message();
    n.h = h.value();
    n.circuit->Attach(n.h);
    n.h->SetStreamHandler(kEcho, Echo, host::StreamHandlerOptions{.allow_limited = true});
    n.h->SetStreamHandler(kPlain, Echo);
    n.h->SetStreamHandler("/ipfs/ping/1.0.0", Echo);  // accepts limited connections by default
    nodes_.push_back(n);
    return n;
  }

  void SetUp() override {
    relay_ = NewNode();
    a_ = NewNode();
    b_ = NewNode();
  }
  void TearDown() override {
    for (auto& n : nodes_) n.h->Close();
    io_.run_for(100ms);
  }

  std::shared_ptr<TestRelay> ServeRelay(TestRelayOptions o = {}) {
    relays_.push_back(TestRelay::Serve(relay_.h, std::move(o)));
    return relays_.back();
  }

  // A reserves on the relay; returns A's circuit address there.
  Multiaddr ReserveA() {
    a_.h->Peers().AddAddrs(relay_.h->ID(), relay_.h->Addrs(), Peerstore::kTempAddrTTL);
    auto r = qov::test::Run(io_, Reserve(*a_.h, Context::Background(), relay_.h->ID()), 20s);
    EXPECT_TRUE(r) << r.error().message();
    return RelayedAddr(relay_.h->Addrs()[0], relay_.h->ID());
  }

  Result<void> ConnectBToA(const Multiaddr& circuit) {
    return qov::test::Run(io_, b_.h->Connect(Context::Background(), PeerAddrInfo{a_.h->ID(), {circuit}}), 20s);
  }

  asio::io_context io_;
  std::vector<Node> nodes_;
  std::vector<std::shared_ptr<TestRelay>> relays_;  // the handler holds only a weak reference
  Node relay_, a_, b_;
};

TEST_F(CircuitTest, DialThroughRelayGivesLimitedConnectionsOnBothSides) {
  ServeRelay();
  auto circuit = ReserveA();
  ASSERT_TRUE(ConnectBToA(circuit));
  ASSERT_TRUE(RunUntil(io_, [&] { return a_.h->ConnectednessTo(b_.h->ID()) == Connectedness::kConnected; }));
  auto ba = b_.h->ConnsToPeer(a_.h->ID());
  auto ab = a_.h->ConnsToPeer(b_.h->ID());
  ASSERT_EQ(ba.size(), 1u);
  ASSERT_EQ(ab.size(), 1u);
  EXPECT_TRUE(ba[0].limited);
  EXPECT_TRUE(ab[0].limited);
  EXPECT_TRUE(ba[0].outbound);
  EXPECT_FALSE(ab[0].outbound);
  EXPECT_EQ(ba[0].remote_addr.ToString(), circuit.ToString());
  EXPECT_TRUE(ab[0].remote_addr.First(multiaddr_code::kP2pCircuit).has_value());
  // The connections to the relay itself are direct.
  for (auto& c : a_.h->ConnsToPeer(relay_.h->ID())) EXPECT_FALSE(c.limited);
}

// Which streams run over a limited connection: the handler's opt-in on the accepting side,
// the caller's opt-in (or a protocol that accepts limited connections) on the opening side.
TEST_F(CircuitTest, StreamsOnLimitedConnectionsNeedAnOptIn) {
  ServeRelay();
  ASSERT_TRUE(ConnectBToA(ReserveA()));
  struct Case {
    const char* protocol;
    bool caller_opts_in;
    bool ok;
  };
  std::vector<Case> cases = {
      {kEcho, true, true},
      {kEcho, false, true},  // its handler here accepts limited connections: so may its callers
      {kPlain, false, false},  // refused before a stream is opened
      {kPlain, true, false},   // the handler on A does not accept it: not negotiated
      {"/ipfs/ping/1.0.0", false, true},
  };
  for (auto& c : cases) {
    auto r = qov::test::Run(io_, RoundTrip(*b_.h, a_.h->ID(), c.protocol, 1000, c.caller_opts_in), 20s);
    EXPECT_EQ(r.has_value(), c.ok) << c.protocol << " opt-in " << c.caller_opts_in << ": "
                                   << (r ? "" : r.error().message());
    if (!c.ok && !c.caller_opts_in) {
      EXPECT_TRUE(r.error().Is(ErrorKind::kNotSupported));
    }
  }
  // Once the peer's direct addresses are known, a protocol that does not accept limited
  // connections gets a direct one, which every later stream prefers.
  b_.h->Peers().AddAddrs(a_.h->ID(), a_.h->Addrs(), Peerstore::kTempAddrTTL);
  auto r = qov::test::Run(io_, RoundTrip(*b_.h, a_.h->ID(), kPlain, 1000, false), 20s);
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_EQ(b_.h->ConnsToPeer(a_.h->ID()).size(), 2u);
  std::vector<std::string> protocols = {kEcho};
  auto s = qov::test::Run(io_, b_.h->NewStream(Context::Background(), a_.h->ID(), protocols,
                                               host::NewStreamOptions{.allow_limited = true}), 20s);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_FALSE(s.value()->Conn().limited);
}

// The relay's data limit and a relay that cuts a circuit it called unlimited: the connection
// ends on both sides, the stream fails instead of hanging.
TEST_F(CircuitTest, DataLimitsAndCutCircuitsEndTheConnection) {
  struct Case {
    const char* name;
    std::optional<Limit> limit;
    uint64_t cut_after;
  };
  std::vector<Case> cases = {
      {"data limit", Limit{0s, 32 * 1024}, 0},
      {"relay cuts an unlimited circuit", std::nullopt, 32 * 1024},
      {"relay cuts before its own limit", Limit{0s, 1 << 20}, 32 * 1024},
  };
  auto relay = ServeRelay();
  for (auto& c : cases) {
    relay->Options().limit = c.limit;
    relay->Options().cut_after = c.cut_after;
    ASSERT_TRUE(ConnectBToA(ReserveA())) << c.name;
    // Within the limit the circuit works.
    auto small = qov::test::Run(io_, RoundTrip(*b_.h, a_.h->ID(), kEcho, 1000, true), 30s);
    ASSERT_TRUE(small) << c.name << ": " << small.error().message();
    auto r = qov::test::Run(io_, RoundTrip(*b_.h, a_.h->ID(), kEcho, 256 * 1024, true), 30s);
    EXPECT_FALSE(r) << c.name;
    EXPECT_TRUE(RunUntil(io_, [&] {
      return b_.h->ConnectednessTo(a_.h->ID()) == Connectedness::kNotConnected &&
             a_.h->ConnectednessTo(b_.h->ID()) == Connectedness::kNotConnected;
    })) << c.name;
  }
}

TEST_F(CircuitTest, DurationLimitEndsTheConnection) {
  TestRelayOptions o;
  o.limit = Limit{1s, 0};
  auto relay = ServeRelay(o);
  ASSERT_TRUE(ConnectBToA(ReserveA()));
  ASSERT_EQ(b_.h->ConnectednessTo(a_.h->ID()), Connectedness::kConnected);
  EXPECT_TRUE(RunUntil(io_, [&] {
    return b_.h->ConnectednessTo(a_.h->ID()) == Connectedness::kNotConnected &&
           a_.h->ConnectednessTo(b_.h->ID()) == Connectedness::kNotConnected;
  }, 10s));
}

// A relay that names someone else as the circuit's initiator: the handshake proves who it is,
// and the connection is refused with one log line.
TEST_F(CircuitTest, CircuitFromAPeerOtherThanAnnouncedIsRefused) {
  SetLimitedPerSecond(1000);
  LogCapture log;
  auto relay = ServeRelay();
  auto circuit = ReserveA();
  relay->Options().lie_initiator = relay_.h->ID();
  (void)ConnectBToA(circuit);
  RunUntil(io_, [&] { return log.Contains("was announced as"); }, 5s);
  EXPECT_EQ(log.Count("was announced as " + relay_.h->ID().ToBase58()), 1u);
  EXPECT_TRUE(RunUntil(io_, [&] { return a_.h->ConnectednessTo(b_.h->ID()) == Connectedness::kNotConnected; }));
}

// Dials that cannot succeed fail with the relay's reason.
TEST_F(CircuitTest, DialsRefusedByTheRelay) {
  ServeRelay();
  // A has no reservation.
  auto circuit = RelayedAddr(relay_.h->Addrs()[0], relay_.h->ID());
  auto r = ConnectBToA(circuit);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("relay refused: NO_RESERVATION"), std::string::npos)
      << r.error().message();
}

}  // namespace
}  // namespace qov::libp2p::relay
