// qov-task-bench: the agent-to-agent task round trip between two nodes wired as the daemon wires
// them (host, stream protocol with its pool, acknowledgement tracker, DHT discovery, task service
// with the built-in agent as its update callback, the daemon's inbound handler), in one process
// on loopback, each node on its own network thread, two worker threads verifying signatures.
// One round trip: A creates a task for B; B takes it in, answers and completes it (DHT record,
// update back to A); A's copy turns COMPLETED. Four signed envelopes with their
// acknowledgements travel per task.
//
//   qov-task-bench [--seconds S] [--inflight 1,64]
//       one JSON line per in-flight count: {"inflight":K,"count":N,"failed":F,"seconds":S,
//       "rate":N/S,"p50_ms":..,"p99_ms":..}; failed counts tasks not completed within 30 s.
// Log lines go to standard error as in the daemon.
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "cmd/qovd/agent.h"
#include "cmd/qovd/dispatch.h"
#include "pkg/a2a/task.h"
#include "pkg/discovery/dht.h"
#include "pkg/libp2p/transport/tcp/tcp.h"
#include "pkg/p2p/ack.h"
#include "pkg/p2p/stream.h"

namespace qov::bench {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Node {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread thread;
  identity::QOVIdentity id = identity::NewIdentity().value();
  std::shared_ptr<p2p::Host> host;
  std::shared_ptr<p2p::StreamProtocol> stream;
  std::shared_ptr<p2p::AckTracker> acks;
  std::shared_ptr<discovery::DHTDiscovery> dht;
  std::shared_ptr<a2a::A2ATaskService> tasks;
  Context root = Context::WithCancel(Context::Background());

  explicit Node(asio::any_io_executor workers) {
    libp2p::host::HostOptions opts;
    opts.key = id.Libp2pPrivKey();
    opts.listen = {libp2p::Multiaddr::FromString("/ip4/127.0.0.1/tcp/0").value()};
    opts.transports = {std::make_shared<libp2p::tcp::Transport>(io.get_executor())};
    host = std::make_shared<p2p::Host>(libp2p::host::NewBasicHost(io.get_executor(), opts).value(),
                                       Context::Background());
    stream = p2p::NewStreamProtocolWithIdentity(host, id, workers);
    acks = p2p::NewAckTracker(stream, host, io.get_executor());
    discovery::DHTConfig cfg;
    cfg.Mode = libp2p::kad::Mode::kServer;
    dht = discovery::NewDHTDiscovery(root, *host, cfg).value();
    tasks = a2a::NewA2ATaskServiceWithStream(a2a::AdaptIdentity(id), a2a::AdaptDHT(dht),
                                             a2a::AdaptStream(stream), io.get_executor());
    tasks->OnTaskUpdate(cmd::NewBuiltInAgent(tasks));
    stream->SetHandler(cmd::NewInboundMessageHandler(acks, stream, root, nullptr, tasks));
    thread = std::thread([this] { io.run(); });
  }
  ~Node() {
    OnThread([this] {
      root.Cancel();
      acks->Close();
      stream->Close();
      (void)dht->Close();
      (void)host->Close();
    });
    work.reset();
    std::this_thread::sleep_for(100ms);
    io.stop();
    thread.join();
  }
  template <class Fn>
  void OnThread(Fn fn) {
    std::promise<void> done;
    asio::post(io, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }
};

// Keeps `inflight` tasks open from A to B until `until`; runs on A's network thread only (the
// completion callback runs there too), so it needs no lock.
class Driver : public std::enable_shared_from_this<Driver> {
 public:
  Driver(Node& a, std::string to, int inflight, Clock::time_point until)
      : a_(a), to_(std::move(to)), inflight_(inflight), until_(until) {}

  std::future<void> Start() {
    auto self = shared_from_this();
    asio::post(a_.io, [self] {
      for (int i = 0; i < self->inflight_; i++) self->startOne();
    });
    return done_.get_future();
  }
  // A's update callback sees every record it takes in; a COMPLETED one ends a round trip.
  void Completed(const std::string& task_id) {
    auto it = open_.find(task_id);
    if (it == open_.end()) return;
    latencies_.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - it->second).count());
    open_.erase(it);
    startOne();
  }
  std::vector<double> latencies_;
  size_t failed_ = 0;

 private:
  void startOne() {
    if (Clock::now() >= until_) {
      if (open_.empty() && !finished_) {
        finished_ = true;
        done_.set_value();
      }
      if (!finished_ && !expiring_) {
        expiring_ = true;
        expireStale();
      }
      return;
    }
    auto t = a_.tasks->SendMessage(Context::Background(),
                                   a_.tasks->CreateMessage("user", "benchmark task"), to_);
    if (!t) {
      failed_++;
      return;
    }
    open_[t.value().task_id()] = Clock::now();
  }
  // After the deadline, tasks open for more than 30 s are given up.
  void expireStale() {
    auto self = shared_from_this();
    auto timer = std::make_shared<asio::steady_timer>(a_.io, 100ms);
    timer->async_wait([self, timer](auto) {
      if (self->finished_) return;
      for (auto it = self->open_.begin(); it != self->open_.end();) {
        if (Clock::now() - it->second > 30s) {
          self->failed_++;
          it = self->open_.erase(it);
        } else {
          ++it;
        }
      }
      if (self->open_.empty()) {
        self->finished_ = true;
        self->done_.set_value();
      } else {
        self->expireStale();
      }
    });
  }

  Node& a_;
  std::string to_;
  int inflight_;
  Clock::time_point until_;
  std::unordered_map<std::string, Clock::time_point> open_;
  bool finished_ = false, expiring_ = false;
  std::promise<void> done_;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * (v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// A free coroutine with its arguments by value: g++ 12 destroys temporaries next to a co_await
// in one expression twice.
asio::awaitable<void> Connect(std::shared_ptr<p2p::Host> host, libp2p::PeerAddrInfo to,
                              std::promise<Result<void>>* done) {
  auto r = co_await host->Connect(Context::Background(), std::move(to));
  done->set_value(std::move(r));
}

int Pair(double seconds, const std::vector<int>& inflights) {
  asio::thread_pool workers(2);
  std::shared_ptr<Driver> current;  // used by A's callback, so it outlives the nodes
  Node a(workers.get_executor()), b(workers.get_executor());
  auto agent = cmd::NewBuiltInAgent(a.tasks);
  a.OnThread([&] {
    a.tasks->OnTaskUpdate(
        [&current, agent](v1::A2ATask task, std::string from) -> asio::awaitable<void> {
          if (current && task.state() == v1::A2A_TASK_STATE_COMPLETED)
            current->Completed(task.task_id());
          co_await agent(std::move(task), std::move(from));
        });
  });
  std::promise<Result<void>> connected;
  asio::co_spawn(a.io,
                 Connect(a.host, libp2p::PeerAddrInfo{b.host->ID(), b.host->Addrs()}, &connected),
                 asio::detached);
  if (auto c = connected.get_future().get(); !c) {
    std::cerr << "connect: " << c.error().message() << "\n";
    return 1;
  }
  for (int k : inflights) {
    // A short warm-up, then the measured run.
    for (bool measured : {false, true}) {
      std::chrono::duration<double> len(measured ? seconds : 0.3);
      auto start = Clock::now();
      auto d = std::make_shared<Driver>(a, b.id.DID, k,
                                        start + std::chrono::duration_cast<Clock::duration>(len));
      a.OnThread([&] { current = d; });
      d->Start().wait();
      double secs = std::chrono::duration<double>(Clock::now() - start).count();
      std::vector<double> lat;
      size_t failed = 0;
      a.OnThread([&] {
        lat = d->latencies_;
        failed = d->failed_;
        current.reset();
      });
      if (!measured) continue;
      nlohmann::json out = {{"inflight", k},
                            {"count", lat.size()},
                            {"failed", failed},
                            {"seconds", secs},
                            {"rate", lat.size() / secs},
                            {"p50_ms", Percentile(lat, 0.50)},
                            {"p99_ms", Percentile(lat, 0.99)}};
      std::cout << out.dump() << std::endl;
    }
  }
  workers.join();
  return 0;
}

}  // namespace
}  // namespace qov::bench

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  std::vector<std::string> args(argv + 1, argv + argc);
  double seconds = 3;
  std::vector<int> inflights = {1, 64};
  for (size_t i = 0; i < args.size(); i++) {
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) {
        std::cerr << args[i] << " needs a value\n";
        std::exit(2);
      }
      return args[++i];
    };
    if (args[i] == "--seconds") {
      seconds = std::stod(value());
    } else if (args[i] == "--inflight") {
      std::string list = value();
      inflights.clear();
      for (size_t pos = 0; pos <= list.size();) {
        size_t comma = std::min(list.find(',', pos), list.size());
        if (comma > pos) inflights.push_back(std::stoi(list.substr(pos, comma - pos)));
        pos = comma + 1;
      }
    } else {
      std::cerr << "usage: qov-task-bench [--seconds S] [--inflight 1,64]\n";
      return 2;
    }
  }
  return qov::bench::Pair(seconds, inflights);
}
