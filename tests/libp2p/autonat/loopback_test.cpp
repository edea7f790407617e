// AutoNAT v2 between real hosts on loopback (TCP, Noise, yamux, identify), with 127.0.0.0/8
// marked public: a client's reachability from three servers, the dial data, the dial-back on a
// connection of its own, and a server facing requests it must refuse.
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "pkg/libp2p/host/basic_host.h"
#include "pkg/libp2p/protocol/autonat/autonat.h"
#include "pkg/libp2p/protocol/autonat/codec.h"
#include "pkg/libp2p/protocol/identify/identify.h"
#include "pkg/libp2p/transport/tcp/tcp.h"
#include "pkg/util/log.h"
#include "tests/libp2p/identify/fake_host.h"
#include "tests/support/async.h"

namespace qov::libp2p::autonat {
namespace {

using namespace std::chrono_literals;

Multiaddr MA(const std::string& s) { return Multiaddr::FromString(s).value(); }

struct Node {
  std::shared_ptr<host::BasicHost> host;
  std::shared_ptr<identify::Service> identify;
  std::shared_ptr<Service> autonat;
  std::vector<std::pair<PeerId, Multiaddr>> dialled;  // dial-backs this node did as a server
  int reach_events = 0;
};

class AutonatLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLimitedPerSecond(1000); }
  void TearDown() override {
    for (auto& n : nodes_) {
      n->autonat->Close();
      n->identify->Close();
      n->host->Close();
    }
    test::RunFor(io_, 100ms);
    SetLimitedPerSecond(kLimitedPerSecond);
  }

  Config BaseConfig() {
    Config c;
    c.policy = AddrPolicy({IpRange::Parse("127.0.0.0/8").value()});
    c.tracker = TrackerConfig{3, 10min};
    c.check_interval = 100ms;
    c.request_timeout = 10s;
    return c;
  }

  // fake_dial_back: a server's dial-back in place of the real one (which is watched otherwise).
  using FakeDialBack = std::function<asio::awaitable<pb::DialStatus>(Node&, PeerId, uint64_t)>;
  std::shared_ptr<Node> NewNode(Config cfg,
                                std::vector<std::string> listen = {"/ip4/127.0.0.1/tcp/0"},
                                FakeDialBack fake_dial_back = {}) {
    host::HostOptions opts;
    for (const auto& l : listen) opts.listen.push_back(MA(l));
    opts.transports = {std::make_shared<tcp::Transport>(io_.get_executor())};
    auto h = host::NewBasicHost(io_.get_executor(), opts);
    EXPECT_TRUE(h) << h.error().message();
    auto n = std::make_shared<Node>();
    n->host = h.value();
    n->identify = identify::Service::New(*n->host);
    // The real dial-back, watched: which peer and address each one went to.
    auto real = NewFreshConnDialBack(io_.get_executor(), n->host->PrivateKey());
    std::weak_ptr<Node> weak = n;
    cfg.dial_back = [real, weak, fake_dial_back](
                        Context c, PeerId p, Multiaddr a,
                        uint64_t nonce) -> asio::awaitable<pb::DialStatus> {
      auto node = weak.lock();
      if (node) node->dialled.emplace_back(p, a);
      if (fake_dial_back && node) co_return co_await fake_dial_back(*node, std::move(p), nonce);
      co_return co_await real(std::move(c), std::move(p), std::move(a), nonce);
    };
    n->autonat = Service::New(*n->host, std::move(cfg));
    n->host->Subscribe([weak, id = n->host->ID()](const HostEvent& e) {
      auto node = weak.lock();
      if (node && e.kind == HostEvent::kReachabilityChanged && e.peer == id) ++node->reach_events;
    });
    nodes_.push_back(n);
    return n;
  }

  void Connect(Node& a, Node& b) {
    auto r = qov::test::Run(
        io_, a.host->Connect(Context::Background(), {b.host->ID(), b.host->Addrs()}));
    ASSERT_TRUE(r) << r.error().message();
  }

  // A port on 127.0.0.1 that nobody listens on.
  uint16_t ClosedPort() {
    asio::ip::tcp::acceptor acc(io_, {asio::ip::make_address("127.0.0.1"), 0});
    return acc.local_endpoint().port();
  }

  asio::io_context io_;
  std::vector<std::shared_ptr<Node>> nodes_;
};

// A server that says it dialled back without doing so.
asio::awaitable<pb::DialStatus> ClaimOK(Node&, PeerId, uint64_t) { co_return pb::OK; }

// A server that sends the nonce over the connection the client opened, instead of dialing.
asio::awaitable<pb::DialStatus> ReuseConnection(Node& server, PeerId client, uint64_t nonce) {
  std::vector<std::string> protocols{std::string(kDialBackProtocol)};
  auto s = co_await server.host->NewStream(Context::Background(), client, std::move(protocols));
  if (!s) co_return pb::E_DIAL_ERROR;
  pb::DialBack msg;
  msg.set_nonce(nonce);
  (void)co_await s.value()->Write(Frame(msg));
  FrameReader reader(*s.value(), kMaxDialBackMessageSize);
  auto resp = co_await reader.NextAs<pb::DialBackResponse>();
  s.value()->Close();
  co_return resp ? pb::OK : pb::E_DIAL_BACK_ERROR;
}

TEST_F(AutonatLoopbackTest, ReachabilityFromThreeServers) {
  uint16_t closed = ClosedPort();
  struct Case {
    std::string name;
    // Our candidate, by the client's own listen port (0: the default, the host's addresses).
    std::string candidate_ip;
    bool closed_port;
    uint64_t max_dial_data;
    Reachability want;
    FakeDialBack servers_dial_back;  // empty: the real one
  } cases[] = {
      {"listen address", "", false, 100'000, Reachability::kPublic, {}},
      {"nobody listens there", "127.0.0.1", true, 100'000, Reachability::kPrivate, {}},
      // The servers see the client at 127.0.0.1 and must be paid before dialing 127.0.0.2.
      {"another IP, dial data paid", "127.0.0.2", false, 100'000, Reachability::kPublic, {}},
      {"another IP, dial data refused", "127.0.0.2", false, 1'000, Reachability::kUnknown, {}},
      {"servers claim a dial-back", "", false, 100'000, Reachability::kUnknown, ClaimOK},
      {"servers reuse our connection", "", false, 100'000, Reachability::kUnknown, ReuseConnection},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<Node>> servers;
    for (int i = 0; i < 3; ++i) {
      Config sc = BaseConfig();
      sc.client = false;
      servers.push_back(NewNode(sc, {"/ip4/127.0.0.1/tcp/0"}, c.servers_dial_back));
    }
    Config cc = BaseConfig();
    cc.server = false;
    cc.max_dial_data = c.max_dial_data;
    auto port = std::make_shared<uint16_t>(0);
    if (!c.candidate_ip.empty()) {
      std::string ip = c.candidate_ip;
      cc.candidates = [ip, port] {
        return std::vector<Multiaddr>{MA("/ip4/" + ip + "/tcp/" + std::to_string(*port))};
      };
    }
    auto client = NewNode(cc, {"/ip4/127.0.0.1/tcp/0", "/ip4/127.0.0.2/tcp/0"});
    *port = c.closed_port ? closed
                          : static_cast<uint16_t>(std::stoi(
                                client->host->ListenAddrs()[c.candidate_ip == "127.0.0.2" ? 1 : 0]
                                    .First(multiaddr_code::kTcp)
                                    ->ValueText()));
    EXPECT_EQ(client->autonat->Current(), Reachability::kUnknown);
    for (auto& s : servers) Connect(*client, *s);

    if (c.want != Reachability::kUnknown) {
      ASSERT_TRUE(test::RunUntil(
          io_, [&] { return client->autonat->Current() == c.want; }, 20s));
      EXPECT_EQ(client->reach_events, 1);
    } else {
      // Every server asked and answered (or was dropped), and nothing decided.
      ASSERT_TRUE(test::RunUntil(
          io_, [&] { return client->autonat->AnswersRecorded() >= 3; }, 20s));
      EXPECT_EQ(client->autonat->Current(), Reachability::kUnknown);
      EXPECT_EQ(client->reach_events, 0);
    }
    for (auto& s : servers) {
      if (c.max_dial_data < 30'000) {
        EXPECT_TRUE(s->dialled.empty());  // no dial before the data
        continue;
      }
      // Each server dialled exactly the address asked about, for the client.
      ASSERT_EQ(s->dialled.size(), 1u);
      EXPECT_EQ(s->dialled[0].first, client->host->ID());
      EXPECT_EQ(s->dialled[0].second.First(multiaddr_code::kTcp)->ValueText(),
                std::to_string(*port));
    }
    if (c.want == Reachability::kPublic) {
      // The dial-backs came on connections of their own, closed after the nonce.
      for (auto& s : servers) {
        EXPECT_TRUE(test::RunUntil(
            io_, [&] { return client->host->ConnsToPeer(s->host->ID()).size() == 1; }));
      }
    }
  }
}

// One request written by hand; the server's answer, or the stream's error.
Task<pb::Message> RawAsk(std::shared_ptr<host::BasicHost> from, PeerId server, pb::Message req) {
  std::vector<std::string> protocols{std::string(kDialRequestProtocol)};
  QOV_CO_TRY(auto s, co_await from->NewStream(Context::Background(), server, std::move(protocols)));
  QOV_CO_TRY(co_await s->Write(Frame(req)));
  FrameReader reader(*s, kMaxMessageSize);
  auto m = co_await reader.NextAs<pb::Message>();
  s->Close();
  co_return m;
}

pb::Message Request(const std::vector<Multiaddr>& addrs, uint64_t nonce = 1) {
  pb::Message m;
  for (const auto& a : addrs)
    m.mutable_dialrequest()->add_addrs(std::string(a.bytes().begin(), a.bytes().end()));
  m.mutable_dialrequest()->set_nonce(nonce);
  return m;
}

TEST_F(AutonatLoopbackTest, ServerRefusesWhatItMustNotDial) {
  Config sc = BaseConfig();
  sc.client = false;
  sc.server_config.max_dials_per_peer = 2;
  auto server = NewNode(sc);
  Config cc = BaseConfig();
  cc.server = false;
  cc.check_interval = 1h;
  cc.candidates = [] { return std::vector<Multiaddr>{}; };
  auto asker = NewNode(cc);
  auto bystander = NewNode(cc);  // a third party the asker would like us to dial
  Connect(*asker, *server);
  std::string bystander_tcp = bystander->host->Addrs()[0].ToString();
  std::string bystander_id = bystander->host->ID().ToBase58();

  LogCapture log;
  struct Case {
    std::string name;
    std::vector<Multiaddr> addrs;
    int status;  // -1: the stream is reset
    int dial_status;
    bool dials;
  } cases[] = {
      {"private range",
       {MA("/ip4/10.1.2.3/tcp/4001")},
       pb::DialResponse::E_DIAL_REFUSED,
       pb::UNUSED,
       false},
      {"link-local",
       {MA("/ip4/169.254.9.9/tcp/4001")},
       pb::DialResponse::E_DIAL_REFUSED,
       pb::UNUSED,
       false},
      {"a third party by ID",
       {MA(bystander_tcp + "/p2p/" + bystander_id)},
       pb::DialResponse::E_DIAL_REFUSED,
       pb::UNUSED,
       false},
      {"too many addresses", std::vector<Multiaddr>(9, MA("/ip4/127.0.0.1/tcp/1")), -1, 0, false},
      // The third party's address alone: dialled, but the handshake must prove the asker, so the
      // third party never gets a dial-back stream.
      {"a third party's address",
       {MA(bystander_tcp)},
       pb::DialResponse::OK,
       pb::E_DIAL_ERROR,
       true},
      {"rate limit per peer", {MA(bystander_tcp)}, pb::DialResponse::OK, pb::E_DIAL_ERROR, true},
      {"over the rate limit",
       {MA(bystander_tcp)},
       pb::DialResponse::E_REQUEST_REJECTED,
       pb::UNUSED,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t dialled = server->dialled.size();
    size_t lines = log.Count("autonat: refused dial request from");
    auto r = qov::test::Run(io_, RawAsk(asker->host, server->host->ID(), Request(c.addrs)));
    if (c.status < 0) {
      EXPECT_FALSE(r);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_TRUE(r.value().has_dialresponse());
      EXPECT_EQ(r.value().dialresponse().status(), c.status);
      EXPECT_EQ(r.value().dialresponse().dialstatus(), c.dial_status);
    }
    EXPECT_EQ(server->dialled.size(), dialled + (c.dials ? 1 : 0));
    if (c.dials) {
      EXPECT_EQ(server->dialled.back().first, asker->host->ID());
    }
    // One line per refusal, none for a request served.
    bool refused = c.status != pb::DialResponse::OK;
    EXPECT_TRUE(test::RunUntil(io_, [&] {
      return log.Count("autonat: refused dial request from") == lines + (refused ? 1 : 0);
    }));
  }
  EXPECT_EQ(bystander->host->ConnsToPeer(server->host->ID()).size(), 0u);
  EXPECT_EQ(log.Count("nonce we did not send"), 0u);
}

}  // namespace
}  // namespace qov::libp2p::autonat
