// PubSubService over in-process hosts: subscriptions, publishing (JSON in the daemon's one
// written form), handlers with the delivering neighbour and the signed author, their log lines,
// the edge cases of joining and leaving, and Close waiting for every reader.
#include "pkg/p2p/pubsub.h"

#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "pkg/util/log.h"
#include "tests/libp2p/identify/fake_host.h"
#include "tests/support/async.h"

namespace qov::p2p {
namespace {

using namespace std::chrono_literals;
using libp2p::test::FakeHost;
using libp2p::test::RunFor;
using libp2p::test::RunUntil;

// Runs two services over linked fake hosts on one io_context, with a third host where a test needs
// one. A test subscribes, waits until the nodes see each other on the topic, publishes, and then
// runs io_ until the handler has stored the delivery or the expected log line is there. The order
// matters, since a message published before the other side is known on the topic may reach nobody.
// Nothing moves unless io_ is run, so the coroutines Publish and Close are always driven through
// it.
struct Got {
  libp2p::PeerId from;
  libp2p::PeerId author;
  std::string topic;
  std::string data;
};

class PubSubServiceTest : public ::testing::Test {
 protected:
  PubSubServiceTest()
      : ha_(io_, 1, "/ip4/127.0.0.1/tcp/4001"), hb_(io_, 2, "/ip4/127.0.0.1/tcp/4002") {
    // Mesh changes wait for a heartbeat, so a short interval keeps the waits in these tests short.
    auto fast = [](libp2p::pubsub::Options& o) { o.config.heartbeat_interval = 50ms; };
    a_ = NewPubSubServiceOn(Context::Background(), ha_, ha_.PrivateKey(), {fast}).value();
    b_ = NewPubSubServiceOn(Context::Background(), hb_, hb_.PrivateKey(), {fast}).value();
    FakeHost::Link(ha_, hb_);
  }
  // Close is a coroutine and needs io_ to run it. One test has already closed b_ by this point, so
  // Close has to accept a second call.
  ~PubSubServiceTest() override {
    qov::test::Run(io_, a_->Close());
    qov::test::Run(io_, b_->Close());
    RunFor(io_, 20ms);
  }

  // The handler keeps only the pointer, so the vector must still exist whenever a message can be
  // delivered to it.
  PubSubHandler Recorder(std::vector<Got>* out) {
    return [out](libp2p::PeerId from, libp2p::PeerId author, std::string topic,
                 Bytes data) -> asio::awaitable<void> {
      out->push_back(Got{from, author, topic, ToString(data)});
      // This makes the lambda a coroutine; without it the body would end without returning the
      // awaitable it promises.
      co_return;
    };
  }
  Result<void> Publish(PubSubService& s, const std::string& topic, const std::string& data) {
    return qov::test::Run(io_, s.Publish(Context::Background(), topic, ToBytes(data)));
  }
  // Waits until each side sees exactly one peer on the topic. That fits two nodes only: in the
  // three-node test b sees two, so that test has its own condition.
  bool Meshed(const std::string& topic) {
    return RunUntil(io_, [&] {
      return a_->TopicPeers(topic).size() == 1 && b_->TopicPeers(topic).size() == 1;
    });
  }

  asio::io_context io_;
  FakeHost ha_, hb_;
  std::shared_ptr<PubSubService> a_, b_;
};

TEST_F(PubSubServiceTest, MessagesReachTheOtherNodesHandlerButNotOurOwn) {
  LogCapture logs;
  std::vector<Got> at_a, at_b;
  ASSERT_TRUE(a_->Subscribe(Context::Background(), "qov-global", Recorder(&at_a)));
  ASSERT_TRUE(b_->Subscribe(Context::Background(), "qov-global", Recorder(&at_b)));
  EXPECT_TRUE(logs.Contains("📡 Subscribed to topic: qov-global"));
  ASSERT_TRUE(Meshed("qov-global"));
  EXPECT_EQ(a_->TopicPeers("qov-global"), std::vector<libp2p::PeerId>{hb_.ID()});
  ASSERT_TRUE(Publish(*a_, "qov-global", "hello"));
  EXPECT_TRUE(logs.Contains("📤 Published to qov-global (5 bytes)"));
  // JSON goes out in the daemon's one written form: <, > and & escaped, invalid UTF-8 replaced.
  ASSERT_TRUE(qov::test::Run(io_, b_->PublishJSON(Context::Background(), "qov-global",
                                                  nlohmann::ordered_json{{"k", "<b>&</b>"}, {"bad", "\xff"}})));
  ASSERT_TRUE(RunUntil(io_, [&] { return at_a.size() == 1 && at_b.size() == 1; }));
  // Leaves time for a duplicate, or for a node's own message coming back, to arrive before the
  // sizes are checked again.
  RunFor(io_, 100ms);
  ASSERT_EQ(at_b.size(), 1u);
  EXPECT_EQ(at_b[0].from, ha_.ID());
  EXPECT_EQ(at_b[0].author, ha_.ID());
  EXPECT_EQ(at_b[0].topic, "qov-global");
  EXPECT_EQ(at_b[0].data, "hello");
  ASSERT_EQ(at_a.size(), 1u);  // a's own "hello" is not handed to a's handler
  EXPECT_EQ(at_a[0].data, R"({"k":"\u003cb\u003e\u0026\u003c/b\u003e","bad":")" "\xef\xbf\xbd" R"("})");
}

TEST_F(PubSubServiceTest, JoiningAndLeavingEdgeCases) {
  LogCapture logs;
  ASSERT_TRUE(a_->Subscribe(Context::Background(), "t", nullptr));
  auto twice = a_->Subscribe(Context::Background(), "t", nullptr);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "already subscribed to: t");

  // Publishing to a topic not joined joins it (without a handler).
  EXPECT_TRUE(a_->TopicPeers("p").empty());
  ASSERT_TRUE(Publish(*a_, "p", "x"));
  auto topics = a_->ListTopics();
  EXPECT_NE(std::find(topics.begin(), topics.end(), "p"), topics.end());
  // The join made by Publish counts as a subscription, so a handler cannot be added afterwards
  // without leaving the topic first.
  auto again = a_->Subscribe(Context::Background(), "p", nullptr);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "already subscribed to: p");

  // Leaving a topic never joined: nothing happens, nothing is logged.
  size_t before = logs.Lines().size();
  EXPECT_TRUE(a_->Unsubscribe("never"));
  EXPECT_EQ(logs.Lines().size(), before);

  // Leaving a joined topic: its reader reports the cancelled subscription and ends.
  EXPECT_TRUE(a_->Unsubscribe("t"));
  EXPECT_TRUE(logs.Contains("📡 Unsubscribed from: t"));
  // The "Unsubscribed" line is there at once, but the reader notices the cancelled subscription
  // only when io_ runs.
  ASSERT_TRUE(RunUntil(io_, [&] {
    return logs.Contains("📡 PubSub readLoop ERROR topic=t: subscription cancelled");
  }));
  topics = a_->ListTopics();
  EXPECT_EQ(std::find(topics.begin(), topics.end(), "t"), topics.end());
  EXPECT_TRUE(a_->Subscribe(Context::Background(), "t", nullptr)) << "joinable again";
}

TEST_F(PubSubServiceTest, CloseWaitsForEveryReaderAndNoHandlerRunsAfterIt) {
  LogCapture logs;
  int calls = 0;
  bool in_handler = false, handler_done = false;
  // A slow handler: Close must not return while it runs.
  auto slow = [&](libp2p::PeerId, libp2p::PeerId, std::string, Bytes) -> asio::awaitable<void> {
    calls++;
    in_handler = true;
    // The 300 ms leave a wide gap between the handler's start and its end, in which Close is
    // called.
    asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    handler_done = true;
  };
  ASSERT_TRUE(b_->Subscribe(Context::Background(), "one", slow));
  ASSERT_TRUE(b_->Subscribe(Context::Background(), "two", slow));
  ASSERT_TRUE(a_->Subscribe(Context::Background(), "one", nullptr));
  ASSERT_TRUE(a_->Subscribe(Context::Background(), "two", nullptr));
  ASSERT_TRUE(Meshed("one"));
  ASSERT_TRUE(Publish(*a_, "one", "x"));
  // Close must start while the handler is suspended on its timer; any earlier and there would be
  // no running handler to wait for.
  ASSERT_TRUE(RunUntil(io_, [&] { return in_handler; }));
  bool closed = false;
  // Close is spawned so that the check of handler_done comes directly after it returns. co_spawn
  // gets the lambda itself, not the result of calling it, and so keeps its captures alive until
  // the coroutine ends.
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
    co_await b_->Close();
    closed = true;
    EXPECT_TRUE(handler_done) << "Close returned while a handler was running";
  }, asio::detached);
  ASSERT_TRUE(RunUntil(io_, [&] { return closed; }));
  EXPECT_TRUE(b_->ListTopics().empty());
  // a_ is still open, so publishing succeeds, but b_ has left both topics and calls stays at 1.
  ASSERT_TRUE(Publish(*a_, "two", "y"));
  RunFor(io_, 200ms);
  EXPECT_EQ(calls, 1);
  // The readers ended silently: the context was cancelled first.
  EXPECT_FALSE(logs.Contains("readLoop ERROR"));
}

TEST_F(PubSubServiceTest, TheRouterStoppingWithItsContextEndsReadersSilently) {
  LogCapture logs;
  Context root = Context::WithCancel(Context::Background());
  FakeHost hc(io_, 3, "/ip4/127.0.0.1/tcp/4003");
  auto c = NewPubSubServiceOn(root, hc, hc.PrivateKey()).value();
  ASSERT_TRUE(c->Subscribe(Context::Background(), "qov-global", nullptr));
  // Cancels the service's parent context before Close, and the 50 ms that follow let the reader
  // end for that reason alone. Close must still complete afterwards.
  root.Cancel();
  RunFor(io_, 50ms);
  qov::test::Run(io_, c->Close());
  EXPECT_FALSE(logs.Contains("readLoop ERROR"));
}

TEST_F(PubSubServiceTest, PublishJSONRefusesWhatCannotBeWritten) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    nlohmann::ordered_json value;
    std::string error;
  } cases[] = {
      {nan, "marshal: json: unsupported value: NaN"},
      {nlohmann::ordered_json{{"a", {1, {{"b", -inf}}}}}, "marshal: json: unsupported value: -Inf"},
      {nlohmann::ordered_json::array({inf}), "marshal: json: unsupported value: +Inf"},
  };
  // The values are refused at the top level, inside an array, and inside an object nested in an
  // array within another object, so the check has to walk the whole value. Infinity is named with
  // its sign, as +Inf or -Inf.
  for (const auto& c : cases) {
    auto r = qov::test::Run(io_, a_->PublishJSON(Context::Background(), "t", c.value));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST_F(PubSubServiceTest, HandlersGetTheSignedAuthorBesidesTheRelayingNeighbour) {
  // a - b - c in a line: c hears a's message only through b.
  FakeHost hc(io_, 3, "/ip4/127.0.0.1/tcp/4003");
  auto fast = [](libp2p::pubsub::Options& o) { o.config.heartbeat_interval = 50ms; };
  auto c = NewPubSubServiceOn(Context::Background(), hc, hc.PrivateKey(), {fast}).value();
  // Only b and c are linked here. a and c have no link, so whatever c gets from a has passed
  // through b.
  FakeHost::Link(hb_, hc);
  std::vector<Got> at_b, at_c;
  ASSERT_TRUE(a_->Subscribe(Context::Background(), "t", nullptr));
  ASSERT_TRUE(b_->Subscribe(Context::Background(), "t", Recorder(&at_b)));
  ASSERT_TRUE(c->Subscribe(Context::Background(), "t", Recorder(&at_c)));
  ASSERT_TRUE(RunUntil(io_, [&] {
    return a_->TopicPeers("t").size() == 1 && b_->TopicPeers("t").size() == 2 &&
           c->TopicPeers("t").size() == 1;
  }));
  // b forwards to c once c is in b's mesh (a heartbeat after the subscription): publish until
  // it is.
  for (int i = 0; i < 50 && at_c.empty(); i++) {
    ASSERT_TRUE(Publish(*a_, "t", "from a"));
    // The result is ignored because a miss only means another attempt: 50 rounds of up to 200 ms
    // allow about 10 s in all.
    RunUntil(io_, [&] { return !at_c.empty(); }, 200ms);
  }
  ASSERT_FALSE(at_b.empty());
  ASSERT_FALSE(at_c.empty());
  // b may have received several copies from the publishing loop, so the checks look at the first
  // entry and not at the size.
  EXPECT_EQ(at_b[0].from, ha_.ID());
  EXPECT_EQ(at_b[0].author, ha_.ID());
  // The two fields differ only at c: from is the neighbour that delivered the message, b, and
  // author is the node that signed it, a.
  EXPECT_EQ(at_c[0].from, hb_.ID());
  EXPECT_EQ(at_c[0].author, ha_.ID());
  EXPECT_EQ(at_c[0].data, "from a");
  // The fixture closes only a_ and b_; c must be closed here, while its host hc, a local of this
  // test, still exists.
  qov::test::Run(io_, c->Close());
}

}  // namespace
}  // namespace qov::p2p
