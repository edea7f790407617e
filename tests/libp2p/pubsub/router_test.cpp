// The router over in-process hosts whose streams are in-memory pipes: delivery through a small
// mesh, raw streams that inject forged and malformed traffic, the handle API's edge cases and
// faults at every pipe operation.
#include "pkg/libp2p/pubsub/pubsub.h"

#include <gtest/gtest.h>
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include "pkg/libp2p/multiformats/varint.h"
#include "tests/libp2p/identify/fake_host.h"
#include "tests/libp2p/pubsub/helpers.h"
#include "tests/support/async.h"

namespace qov::libp2p::pubsub {
namespace {

using namespace std::chrono_literals;
using libp2p::test::FakeHost;
using libp2p::test::RunFor;
using libp2p::test::RunUntil;

struct Received {
  std::string data;
  PeerId from;
  PeerId received_from;
};

class RouterTest : public ::testing::Test {
 protected:
  struct Node {
    std::unique_ptr<FakeHost> host;
    std::shared_ptr<Router> router;
    std::shared_ptr<Topic> topic;
    std::shared_ptr<Subscription> sub;
    std::vector<Received> got;
  };

  ~RouterTest() override {
    for (auto& n : nodes_) {
      if (n->router) n->router->Close();
    }
    RunFor(io_, 50ms);
    pool_.join();
  }

  Node& AddNode(bool pool_verify = false, const std::function<void(Options&)>& tweak = {}) {
    auto n = std::make_unique<Node>();
    n->host =
        std::make_unique<FakeHost>(io_, static_cast<uint8_t>(nodes_.size() + 1),
                                   "/ip4/127.0.0.1/tcp/" + std::to_string(4000 + nodes_.size()));
    Options o;
    o.signing_key = n->host->PrivateKey();
    o.seed = nodes_.size() + 1;
    o.config.heartbeat_interval = 100ms;
    if (pool_verify) o.verify_executor = pool_.get_executor();
    if (tweak) tweak(o);
    auto r = Router::New(*n->host, Context::Background(), o);
    EXPECT_TRUE(r) << r.error().message();
    n->router = r.value();
    nodes_.push_back(std::move(n));
    return *nodes_.back();
  }

  // Joins and subscribes to "t"; a reader task records what arrives.
  void Subscribe(Node& n, const std::string& topic = "t") {
    n.topic = n.router->Join(topic).value();
    n.sub = n.topic->Subscribe().value();
    asio::co_spawn(io_, Collect(n.sub, &n.got), asio::detached);
  }
  static asio::awaitable<void> Collect(std::shared_ptr<Subscription> sub,
                                       std::vector<Received>* out) {
    for (;;) {
      auto m = co_await sub->Next(Context::Background());
      if (!m) co_return;
      out->push_back(Received{ToString(m.value().Data()), m.value().from, m.value().received_from});
    }
  }
  void Publish(Node& n, const std::string& data) {
    auto r = qov::test::Run(io_, n.topic->Publish(Context::Background(), ToBytes(data)));
    ASSERT_TRUE(r) << r.error().message();
  }
  static size_t Count(const Node& n, const std::string& data) {
    return std::count_if(n.got.begin(), n.got.end(),
                         [&](const Received& r) { return r.data == data; });
  }

  asio::io_context io_;
  asio::thread_pool pool_{1};
  std::vector<std::unique_ptr<Node>> nodes_;
};

class RouterDeliveryTest : public RouterTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RouterDeliveryTest, ALineOfThreeDeliversEveryMessageOnce) {
  Node& a = AddNode(GetParam());
  Node& b = AddNode(GetParam());
  Node& c = AddNode(GetParam());
  for (Node* n : {&a, &b, &c}) Subscribe(*n);
  FakeHost::Link(*a.host, *b.host);
  FakeHost::Link(*b.host, *c.host);
  ASSERT_TRUE(RunUntil(io_, [&] {
    return b.router->ListPeers("t").size() == 2 && a.router->ListPeers("t").size() == 1 &&
           c.router->ListPeers("t").size() == 1 && b.router->State().MeshPeers("t").size() == 2;
  }));
  Publish(a, "from a");
  Publish(b, "from b");
  Publish(c, "from c");
  ASSERT_TRUE(
      RunUntil(io_, [&] { return a.got.size() == 3 && b.got.size() == 3 && c.got.size() == 3; }));
  RunFor(io_, 300ms);  // room for duplicates to show up
  for (Node* n : {&a, &b, &c}) {
    ASSERT_EQ(n->got.size(), 3u);
    for (const char* d : {"from a", "from b", "from c"}) EXPECT_EQ(Count(*n, d), 1u) << d;
  }
  // Our own message comes back to us from ourselves; c got a's message through b.
  auto find = [](Node& n, const std::string& d) {
    return *std::find_if(n.got.begin(), n.got.end(),
                         [&](const Received& r) { return r.data == d; });
  };
  EXPECT_EQ(find(a, "from a").received_from, a.host->ID());
  EXPECT_EQ(find(c, "from a").from, a.host->ID());
  EXPECT_EQ(find(c, "from a").received_from, b.host->ID());
}

INSTANTIATE_TEST_SUITE_P(Verify, RouterDeliveryTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OnPool" : "Inline"; });

// A peer without a router writing RPCs of its own making on a /meshsub/1.1.0 stream.
class RawPeer {
 public:
  RawPeer(asio::io_context& io, FakeHost& host, const PeerId& to) : io_(io) {
    auto s = qov::test::Run(
        io, host.NewStream(Context::Background(), to, {std::string(kGossipSubID11)}));
    EXPECT_TRUE(s) << s.error().message();
    stream_ = s.value();
  }
  bool Send(const pb::RPC& rpc) { return SendBytes(EncodeFrame(rpc)); }
  bool SendBytes(const Bytes& b) { return bool(qov::test::Run(io_, stream_->Write(b))); }
  std::shared_ptr<Stream> stream_;

 private:
  asio::io_context& io_;
};

TEST_F(RouterTest, ForgedAndMalformedTrafficIsDroppedAndNotForwarded) {
  Node& a = AddNode();
  Node& b = AddNode();
  Subscribe(a);
  Subscribe(b);
  FakeHost::Link(*a.host, *b.host);
  FakeHost x(io_, 99, "/ip4/127.0.0.1/tcp/4999");
  FakeHost::Link(x, *a.host);
  ASSERT_TRUE(RunUntil(io_, [&] { return a.router->State().MeshPeers("t").size() == 1; }));
  test::Author xa(99), ba(2);
  ASSERT_EQ(xa.id, x.ID());
  ASSERT_EQ(ba.id, b.host->ID());
  RawPeer raw(io_, x, a.host->ID());
  ASSERT_TRUE(raw.Send(test::Subscribe({"t"})));

  // Forged: claims to be b's, signature made by x. Then garbage protobuf, then an RPC over the
  // count bounds, then a message of x's own that is fine.
  pb::Message forged = ba.Sign("t", "forged", 1);
  forged.set_signature(xa.Sign("t", "forged", 1).signature());
  ASSERT_TRUE(raw.Send(test::Publish({forged})));
  Bytes garbage{3, 0xff, 0xff, 0xff};
  ASSERT_TRUE(raw.SendBytes(garbage));
  pb::RPC many = test::Subscribe(std::vector<std::string>(6000, "s"));
  ASSERT_TRUE(raw.Send(many));
  ASSERT_TRUE(raw.Send(test::Publish({xa.Sign("t", "genuine", 1)})));

  ASSERT_TRUE(RunUntil(io_, [&] { return Count(a, "genuine") == 1 && Count(b, "genuine") == 1; }));
  RunFor(io_, 300ms);
  EXPECT_EQ(Count(a, "forged"), 0u);
  EXPECT_EQ(Count(b, "forged"), 0u);
  EXPECT_EQ(a.router->State().stats().invalid, 1u);
  EXPECT_EQ(b.got.size(), 1u);
  EXPECT_EQ(b.got[0].received_from, a.host->ID());

  // A length prefix past the frame bound ends the stream: nothing after it is read.
  Bytes huge;
  multiformats::AppendUvarint(huge, 2u << 20);
  ASSERT_TRUE(raw.SendBytes(huge));
  RunFor(io_, 100ms);
  (void)raw.Send(test::Publish({xa.Sign("t", "after", 2)}));
  RunFor(io_, 200ms);
  EXPECT_EQ(Count(a, "after"), 0u);
}

// A frame of many messages is checked partly on the worker and partly on the network thread:
// whichever part a forged message falls in, it alone is dropped, and the genuine ones all arrive
// once, in the order sent.
TEST_F(RouterTest, ABatchOnThePoolDropsExactlyTheForgedMessages) {
  std::vector<std::unique_ptr<FakeHost>> writers;
  uint8_t seed = 90;
  for (size_t forged_at : {0u, 3u, 4u, 8u}) {
    SCOPED_TRACE(forged_at);
    Node& a = AddNode(true);
    Subscribe(a);
    writers.push_back(
        std::make_unique<FakeHost>(io_, seed, "/ip4/127.0.0.1/tcp/" + std::to_string(4900 + seed)));
    FakeHost& x = *writers.back();
    FakeHost::Link(x, *a.host);
    test::Author author(seed), other(static_cast<uint8_t>(seed + 50));
    seed++;
    RawPeer raw(io_, x, a.host->ID());
    ASSERT_TRUE(raw.Send(test::Subscribe({"t"})));
    std::vector<pb::Message> batch;
    std::vector<std::string> want;
    for (size_t i = 0; i < 9; i++) {
      std::string data = "m" + std::to_string(i);
      pb::Message m = author.Sign("t", data, i + 1);
      if (i == forged_at) {
        m.set_signature(other.Sign("t", data, i + 1).signature());
      } else {
        want.push_back(data);
      }
      batch.push_back(m);
    }
    ASSERT_TRUE(raw.Send(test::Publish(batch)));
    ASSERT_TRUE(RunUntil(io_, [&] { return a.got.size() == want.size(); }));
    RunFor(io_, 100ms);
    std::vector<std::string> got;
    for (const auto& r : a.got) got.push_back(r.data);
    EXPECT_EQ(got, want);
    EXPECT_EQ(a.router->State().stats().invalid, 1u);
  }
}

// A publisher goes at the pace of a peer whose stream is congested: its publishes wait until
// the peer reads, and a peer that stopped reading altogether holds them only for the stall bound.
TEST_F(RouterTest, PublishWaitsForACongestedPeerUntilItReadsOrStalls) {
  std::vector<std::unique_ptr<FakeHost>> peers;
  std::vector<std::shared_ptr<Stream>> held;
  uint8_t seed = 110;
  for (bool reads : {true, false}) {
    SCOPED_TRACE(reads);
    Node& a = AddNode(false, [&](Options& o) {
      o.publish_high_water = 4096;
      o.publish_stall = reads ? 60s : 300ms;
    });
    Subscribe(a);
    peers.push_back(
        std::make_unique<FakeHost>(io_, seed, "/ip4/127.0.0.1/tcp/" + std::to_string(4800 + seed)));
    seed++;
    FakeHost& x = *peers.back();
    // x takes a's stream and leaves it unread.
    size_t first_held = held.size();
    x.SetStreamHandler(std::string(kGossipSubID11),
                       [&held](std::shared_ptr<Stream> s) -> asio::awaitable<void> {
                         held.push_back(std::move(s));
                         co_return;
                       });
    FakeHost::Link(x, *a.host);
    RawPeer raw(io_, x, a.host->ID());
    ASSERT_TRUE(raw.Send(test::Subscribe({"t"})));
    ASSERT_TRUE(RunUntil(
        io_, [&] { return a.router->ListPeers("t").size() == 1 && held.size() > first_held; }));

    // 100 messages of 16 KiB: more than the pipe holds (1 MiB) and the high-water mark together.
    constexpr int kCount = 100;
    int done = 0;
    auto publish = [](Node* n, int* done) -> asio::awaitable<void> {
      for (int i = 0; i < kCount; i++) {
        auto r = co_await n->topic->Publish(Context::Background(), Bytes(16 << 10, 7));
        EXPECT_TRUE(r) << r.error().message();
        ++*done;
      }
    };
    asio::co_spawn(io_, publish(&a, &done), asio::detached);
    RunFor(io_, 200ms);
    EXPECT_LT(done, kCount);
    EXPECT_GT(done, 0);
    if (reads) {
      auto drain = [](std::shared_ptr<Stream> s) -> asio::awaitable<void> {
        std::vector<uint8_t> buf(64 << 10);
        while (co_await s->ReadSome(buf)) {
        }
      };
      asio::co_spawn(io_, drain(held.back()), asio::detached);
    }
    // Reading: long before the 60 s stall bound. Not reading: once the write has stalled.
    EXPECT_TRUE(RunUntil(io_, [&] { return done == kCount; }));
  }
}

TEST_F(RouterTest, HandleEdgeCases) {
  Node& a = AddNode();
  auto t = a.router->Join("t");
  ASSERT_TRUE(t);
  auto again = a.router->Join("t");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "topic already exists");
  auto sub = t.value()->Subscribe().value();
  auto closed = t.value()->Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "cannot close topic: outstanding subscriptions");

  // Own messages reach own subscriptions, marked as received from ourselves.
  ASSERT_TRUE(qov::test::Run(io_, t.value()->Publish(Context::Background(), ToBytes("mine"))));
  auto m = qov::test::Run(io_, sub->Next(Context::Background()));
  ASSERT_TRUE(m);
  EXPECT_EQ(m.value().received_from, a.host->ID());

  // A deadline ends a wait; Cancel ends the subscription and the topic can then close.
  auto timed = qov::test::Run(io_, sub->Next(Context::WithTimeout(Context::Background(), 50ms)));
  ASSERT_FALSE(timed);
  EXPECT_TRUE(is(timed.error(), ErrorKind::kDeadlineExceeded));
  sub->Cancel();
  auto after = qov::test::Run(io_, sub->Next(Context::Background()));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "subscription cancelled");
  EXPECT_TRUE(t.value()->Close());
  EXPECT_TRUE(a.router->Topics().empty());
  auto late = qov::test::Run(io_, t.value()->Publish(Context::Background(), ToBytes("x")));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "topic is closed");

  // Too large for one frame.
  auto u = a.router->Join("u").value();
  auto big = qov::test::Run(io_, u->Publish(Context::Background(), Bytes(1 << 20)));
  ASSERT_FALSE(big);
  EXPECT_TRUE(is(big.error(), ErrorKind::kLimit));

  // Closing the router ends a waiting Next.
  auto s2 = u->Subscribe().value();
  std::optional<Result<Message>> waited;
  asio::co_spawn(
      io_, [&]() -> asio::awaitable<void> { waited = co_await s2->Next(Context::Background()); },
      asio::detached);
  RunFor(io_, 20ms);
  a.router->Close();
  ASSERT_TRUE(RunUntil(io_, [&] { return waited.has_value(); }));
  EXPECT_EQ(waited->error().message(), "subscription cancelled");
  EXPECT_FALSE(a.router->Join("v"));
}

TEST_F(RouterTest, TheRouterStopsWithItsContext) {
  FakeHost h(io_, 1, "/ip4/127.0.0.1/tcp/4000");
  Options o;
  o.signing_key = h.PrivateKey();
  Context ctx = Context::WithCancel(Context::Background());
  auto r = Router::New(h, ctx, o).value();
  EXPECT_EQ(h.Protocols().size(), 3u);
  ctx.Cancel();
  ASSERT_TRUE(RunUntil(io_, [&] { return r->Closed(); }));
  EXPECT_TRUE(h.Protocols().empty());
  // The signing key must be the host's.
  o.signing_key = crypto::Ed25519PrivateKey::FromSeed(Bytes(32, 7)).value();
  EXPECT_FALSE(Router::New(h, Context::Background(), o));
}

TEST_F(RouterTest, RecoversFromAFaultAtEveryStreamOperation) {
  for (int n = 0; n < 16; n++) {
    SCOPED_TRACE("fault at operation " + std::to_string(n));
    for (auto& node : nodes_) node->router->Close();
    RunFor(io_, 20ms);
    nodes_.clear();
    Node& a = AddNode();
    Node& b = AddNode();
    Subscribe(a);
    Subscribe(b);
    a.host->FailNextStreamAt(n);
    FakeHost::Link(*a.host, *b.host);
    // Publish until one gets through each way; a broken stream is replaced on the next write.
    bool ab = false, ba = false;
    for (int i = 0; i < 20 && !(ab && ba); i++) {
      std::string tag = std::to_string(i);
      Publish(a, "a" + tag);
      Publish(b, "b" + tag);
      RunUntil(
          io_, [&] { return Count(b, "a" + tag) && Count(a, "b" + tag); }, 100ms);
      ab = ab || Count(b, "a" + tag);
      ba = ba || Count(a, "b" + tag);
    }
    EXPECT_TRUE(ab);
    EXPECT_TRUE(ba);
  }
}

}  // namespace
}  // namespace qov::libp2p::pubsub
