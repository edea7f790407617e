// In-process nodes for the API tests: the node's components on loopback hosts, wired as the
// daemon wires them, with the API server listening on a free port. The components live on a
// network thread of their own; tests talk to them through HTTP (http_client.h) and reach into
// them only through Net().Do / Net().Await, which run on that thread.
#pragma once

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "cmd/qovd/agent.h"
#include "cmd/qovd/api/a2a_adapters.h"
#include "cmd/qovd/api/server.h"
#include "cmd/qovd/dispatch.h"
#include "cmd/qovd/topics.h"
#include "pkg/a2a/card.h"
#include "pkg/a2a/gossip_provider.h"
#include "pkg/a2a/task.h"
#include "pkg/discovery/dht.h"
#include "pkg/discovery/gossip.h"
#include "pkg/group/manager.h"
#include "pkg/identity/did.h"
#include "pkg/mailbox/client.h"
#include "pkg/mailbox/persistent.h"
#include "pkg/p2p/ack.h"
#include "pkg/p2p/host.h"
#include "pkg/p2p/pubsub.h"
#include "pkg/p2p/stream.h"
#include "tests/cmd/api/http_client.h"
#include "tests/libp2p/host/loopback_host.h"

namespace qov::test {

namespace fs = std::filesystem;

// The network thread.
class Network {
 public:
  // The work guard keeps run() from returning while the queue is empty, so the thread lasts from
  // construction until the destructor.
  Network() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  // Releasing the guard lets run() end, stop() ends it even with handlers still queued, and join()
  // makes sure the thread has left io_ before io_ is destroyed. This must run on another thread,
  // since a thread cannot join itself.
  ~Network() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  boost::asio::io_context& io() { return io_; }

  // Runs fn on the network thread and blocks the caller until its result is back. Do not call it
  // from that thread: it would wait for a handler that cannot start until it returns.
  template <class F>
  auto Do(F fn) -> decltype(fn()) {
    using T = decltype(fn());
    std::promise<T> p;
    // Capturing by reference works because the caller stays in get() until the promise is set,
    // which keeps fn and p alive.
    boost::asio::post(io_, [&] {
      if constexpr (std::is_void_v<T>) {
        fn();
        p.set_value();
      } else {
        p.set_value(fn());
      }
    });
    return p.get_future().get();
  }
  // Like Do, this blocks and must be called from outside the network thread, or the coroutine
  // could never proceed.
  template <class T>
  T Await(boost::asio::awaitable<T> aw) {
    std::promise<T> p;
    // The value goes to the promise inside the coroutine, and the completion handler below passes
    // on exceptions alone. The lambda captures nothing and takes its inputs as parameters, which
    // live in the coroutine frame for as long as it is suspended.
    auto wrapper = [](boost::asio::awaitable<T> a,
                      std::promise<T>* out) -> boost::asio::awaitable<void> {
      out->set_value(co_await std::move(a));
    };
    boost::asio::co_spawn(io_, wrapper(std::move(aw), &p), [&](std::exception_ptr e) {
      if (e) p.set_exception(e);
    });
    return p.get_future().get();
  }
  // A void coroutine has no value to hand over, so the completion handler settles the promise in
  // both cases.
  void Await(boost::asio::awaitable<void> aw) {
    std::promise<void> p;
    boost::asio::co_spawn(io_, std::move(aw), [&](std::exception_ptr e) {
      if (e) {
        p.set_exception(e);
      } else {
        p.set_value();
      }
    });
    p.get_future().get();
  }

 private:
  // Keep this order: members are initialised as declared, and the thread must start last, when io_
  // and its guard exist.
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
};

struct NodeOptions {
  bool mail_server = false;
  // When off, the node has no gossip discovery and does not subscribe to the discovery topic; the
  // API server is given a null pointer.
  bool gossip = true;
  // The node's own card and task services (with the built-in agent), as the daemon has them;
  // otherwise the providers below, if any.
  bool a2a_services = false;
  std::optional<identity::QOVIdentity> id;  // a fresh one when absent
  // Left null, these two make the A2A endpoints answer "disabled". Start replaces both when
  // a2a_services is set.
  std::shared_ptr<api::A2AProvider> a2a;
  std::shared_ptr<api::A2ATaskProvider> tasks;
  std::string api_host = "127.0.0.1";
  api::Limits limits;
};

// Filled in by Start and taken down by Stop. gossip, mail, cards and tasks stay null unless the
// options ask for them, so check before use. Touch the components through Net().Do or Net().Await.
struct TestNode {
  identity::QOVIdentity id;
  libp2p::PeerId peer;
  std::string addr;  // "<multiaddr>/p2p/<peer ID>"
  // Parent context of the host, pubsub and DHT; Stop cancels it.
  Context root = Context::WithCancel(Context::Background());
  std::shared_ptr<p2p::Host> host;
  std::shared_ptr<p2p::PubSubService> pubsub;
  std::shared_ptr<discovery::DHTDiscovery> dht;
  std::shared_ptr<discovery::GossipDiscovery> gossip;
  std::shared_ptr<p2p::StreamProtocol> stream;
  std::shared_ptr<p2p::AckTracker> ack;
  std::shared_ptr<mailbox::PersistentMailServer> mail;
  std::shared_ptr<mailbox::MailboxClient> mailbox;
  std::shared_ptr<group::Manager> groups;
  std::shared_ptr<a2a::AgentCardService> cards;
  std::shared_ptr<a2a::A2ATaskService> tasks;
  std::shared_ptr<api::APIServer> api;
  std::string data_dir;
  // Batches the mailbox client handed to its callback.
  std::shared_ptr<std::vector<std::vector<mailbox::Envelope>>> pulled =
      std::make_shared<std::vector<std::vector<mailbox::Envelope>>>();
  uint16_t port = 0;
};

// The plain-text convention: body, Content-Type and nosniff.
inline void ExpectPlain(const HttpAnswer& a, int status, const std::string& text) {
  EXPECT_EQ(a.status, status) << a.body;
  // The caller passes the text without its line end; for example "did required" is compared with
  // "did required" plus a newline.
  EXPECT_EQ(a.body, text + "\n");
  EXPECT_EQ(a.Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(a.Header("x-content-type-options"), "nosniff");
}

// Nodes on one network thread, each with its own data directory under a temporary folder.
class APITest : public ::testing::Test {
 protected:
  // The process ID and test name keep test processes running at the same time out of each other's
  // folders.
  fs::path dir_ =
      fs::temp_directory_path() / ("qov-api-" + std::to_string(::getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::unique_ptr<Network> net_ = std::make_unique<Network>();
  std::vector<std::unique_ptr<TestNode>> nodes_;

  void SetUp() override {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The order matters: nodes are stopped while the network thread still runs, destroyed while
    // the io_context their executors refer to exists, and the folder goes last, once nothing is
    // left to write to it.
    for (auto& n : nodes_) Stop(*n);
    nodes_.clear();
    net_.reset();
    fs::remove_all(dir_);
  }
  Network& Net() { return *net_; }
  // The data directory of the i-th node started.
  fs::path DataDir(size_t i) const { return dir_ / ("data" + std::to_string(i)); }

  // Builds a node on the network thread, then waits on the test thread for its listener. The
  // returned reference stays valid when more nodes start, because nodes_ holds pointers and
  // growing it does not move the nodes.
  TestNode& Start(NodeOptions opts = {}) {
    auto n = std::make_unique<TestNode>();
    auto& io = net_->io();
    // The node joins nodes_ at the end, so the current size is its index: the first gets mail0 and
    // data0.
    std::string mail_dir = (dir_ / ("mail" + std::to_string(nodes_.size()))).string();
    n->data_dir = DataDir(nodes_.size()).string();
    // An existing directory is left as it is, so files a test placed there beforehand are still
    // present.
    fs::create_directories(n->data_dir);
    net_->Do([&] {
      n->id = opts.id ? *opts.id : identity::NewIdentity().value();
      n->peer = libp2p::PeerId::Decode(n->id.PeerID).value();
      auto basic = libp2p::test::NewLoopbackHost(io, n->id.Libp2pPrivKey());
      n->host = std::make_shared<p2p::Host>(basic, n->root);
      n->addr = n->host->Addrs().front().ToString() + "/p2p/" + n->id.PeerID;
      n->pubsub =
          p2p::NewPubSubServiceOn(n->root, n->host->Libp2pHost(), *n->id.Libp2pPrivKey()).value();
      discovery::DHTConfig dc;
      // Server mode makes the node answer DHT queries; as a client it would only send them.
      dc.Mode = libp2p::kad::Mode::kServer;
      n->dht = discovery::NewDHTDiscovery(n->root, *n->host, dc).value();
      n->stream = p2p::NewStreamProtocolWithIdentity(n->host, n->id);
      n->ack = p2p::NewAckTracker(n->stream, n->host, io.get_executor());
      // This must come before the inbound handler and the API server are built, since both are
      // given the pointers set here.
      if (opts.a2a_services) {
        n->cards =
            a2a::NewAgentCardService(a2a::AdaptIdentity(n->id), a2a::AdaptDHT(n->dht), n->data_dir);
        n->tasks =
            a2a::NewA2ATaskServiceWithStream(a2a::AdaptIdentity(n->id), a2a::AdaptDHT(n->dht),
                                             a2a::AdaptStream(n->stream), io.get_executor());
        n->tasks->OnTaskUpdate(cmd::NewBuiltInAgent(n->tasks));
        opts.a2a = api::AdaptCardService(n->cards);
        opts.tasks = api::AdaptTaskService(n->tasks);
      }
      n->stream->SetHandler(
          cmd::NewInboundMessageHandler(n->ack, n->stream, n->root, n->pubsub, n->tasks));
      if (opts.gossip) {
        n->gossip = discovery::NewGossipDiscovery(discovery::AdaptPubSub(n->pubsub), n->host->ID());
        (void)n->pubsub->Subscribe(n->root, discovery::kDiscoveryTopic,
                                   cmd::NewDiscoveryTopicHandler(n->gossip));
        n->dht->SetGossipDiscovery(n->gossip);
        if (n->cards) n->cards->SetGossipDiscovery(a2a::AdaptGossip(n->gossip));
      }
      if (opts.mail_server) {
        n->mail =
            mailbox::NewPersistentMailServer(io.get_executor(), mail_dir, std::chrono::seconds(0))
                .value();
        auto ops = std::static_pointer_cast<mailbox::MailServerOps>(n->mail);
        // The handler holds its own shared pointer, so the mail server lives at least as long as
        // the handler.
        n->host->Libp2pHost().SetStreamHandler(
            mailbox::kMailboxProtocol, [ops](std::shared_ptr<libp2p::Stream> s) {
              return mailbox::handleMailboxRequest(std::move(s), ops);
            });
      }
      n->mailbox = mailbox::NewMailboxClient(n->host, n->stream, n->id.DID);
      // The callback shares ownership of the batch list instead of pointing at the node. It runs
      // on the network thread, so tests should read pulled through Do.
      n->mailbox->OnMail([pulled = n->pulled](
                             std::vector<mailbox::Envelope> envs) -> boost::asio::awaitable<void> {
        pulled->push_back(std::move(envs));
        co_return;
      });
      // The task service was built before the mailbox client existed, so the link is made
      // afterwards.
      if (n->tasks) n->tasks->SetMailbox(a2a::AdaptMailbox(n->mailbox));
      n->groups = group::NewManager(n->host, n->stream, n->pubsub, n->id.DID);
      n->groups->SetDHT(a2a::AdaptDHT(n->dht));
      // Port 0 asks the system for a free port; the real number is read back once the listener is
      // open.
      n->api =
          api::NewAPIServer(0, opts.api_host, n->host, n->id, n->dht, n->gossip, n->pubsub, n->ack,
                            n->stream, n->mail, n->mailbox, n->groups, opts.a2a, opts.tasks);
      // Set before Start so that the limits already hold for the first connection.
      n->api->SetLimits(opts.limits);
      EXPECT_TRUE(n->api->Start());
    });
    // The listener opens on its own task.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The wait has to stay outside Do: the listener's task needs the network thread, and sleeping
    // there would keep it from opening.
    while (n->api->ListeningPort() == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    n->port = n->api->ListeningPort();
    // An EXPECT rather than an ASSERT, so the node is still stored below and TearDown can stop it.
    EXPECT_NE(n->port, 0);
    nodes_.push_back(std::move(n));
    return *nodes_.back();
  }

  void Stop(TestNode& n) {
    // The API closes first so that requests stop reaching components being shut down, and the host
    // closes last, after the parts that use it.
    net_->Do([&] {
      n.api->Close();
      n.mailbox->Stop();
      n.groups->Close();
      if (n.mail) (void)n.mail->Close();
      n.root.Cancel();
      n.ack->Close();
      n.stream->Close();
      (void)n.dht->Close();
    });
    // Closing pubsub is a coroutine, so it is awaited between the two Do calls; awaiting it inside
    // one would block the thread it needs.
    net_->Await(n.pubsub->Close());
    net_->Do([&] { (void)n.host->Close(); });
  }

  // Connects a to b on the peer-to-peer side.
  void Connect(TestNode& a, TestNode& b) {
    auto r = net_->Await(a.host->ConnectString(Context::Background(), b.addr));
    // A failed ASSERT returns from Connect alone, so the test itself carries on past the call.
    ASSERT_TRUE(r) << r.error().message();
  }

  // Polls cond every 20 ms until it holds or the limit passes.
  static bool Eventually(const std::function<bool()>& cond,
                         std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last try, so a condition that came true during the final sleep still counts and a zero
    // limit still checks once. cond can run many times and must bear repetition.
    return cond();
  }
};

}  // namespace qov::test
