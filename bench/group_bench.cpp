// qov-group-bench: group messages between two members wired as qovd wires them (host with TLS
// and Noise, publish/subscribe with signatures checked partly on two worker threads, the group
// manager signing each envelope and checking each received one), in this process on loopback,
// each node on its own network thread.
//
//   qov-group-bench pair [--count N] [--paced-count M] [--rates 0,1000,5000] [--size 256]
//       A creates a group and B joins it; for each rate A sends messages with texts of --size
//       bytes, one SendMessage after the other, as fast as they return (rate 0, N messages) or
//       at that many per second (M messages). The text carries its send time; B takes the
//       receive time in its message callback. One JSON line per rate:
//       {"rate","count","received","failed","perSecond","secondHalfPerSecond","p50Ms","p99Ms",
//       "maxMs","envelopeBytes"} where perSecond = received / (last receive - first send),
//       secondHalfPerSecond the arrival rate over the second half of the messages (0 under
//       1,000: the rate once caches that grow for their first seconds, such as the 5-second
//       message history, have their memory) and envelopeBytes the size of one message on the
//       topic.
// Log lines go to standard error as in the daemon.
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "pkg/group/manager.h"
#include "pkg/libp2p/transport/tcp/tcp.h"
#include "pkg/util/uuid.h"

namespace qov::bench {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What B receives in one run.
struct Received {
  std::mutex mu;
  std::string run;  // only texts of this run count
  std::vector<int64_t> latency_us;
  std::vector<int64_t> arrival_us;  // in the order messages arrived
  std::vector<bool> seen;
  int64_t last_us = 0;

  void Reset(std::string r, size_t count) {
    std::lock_guard lock(mu);
    run = std::move(r);
    latency_us.clear();
    latency_us.reserve(count);
    arrival_us.clear();
    arrival_us.reserve(count);
    seen.assign(count, false);
    last_us = 0;
  }
  void Take(const std::string& text, int64_t now) {
    // "G:<run>:<seq>:<send µs>:" then padding
    std::lock_guard lock(mu);
    if (text.size() < run.size() + 3 || text.compare(2, run.size(), run) != 0) return;
    size_t p = 2 + run.size() + 1;
    size_t q = text.find(':', p);
    if (q == std::string::npos) return;
    size_t seq = std::stoull(text.substr(p, q - p));
    int64_t sent = std::stoll(text.substr(q + 1, text.find(':', q + 1) - q - 1));
    if (seq >= seen.size() || seen[seq]) return;
    seen[seq] = true;
    latency_us.push_back(std::max<int64_t>(0, now - sent));
    arrival_us.push_back(now);
    last_us = now;
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return latency_us.size();
  }
};

struct Node {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread thread;
  identity::QOVIdentity id;
  Context root = Context::WithCancel(Context::Background());
  std::shared_ptr<p2p::Host> host;
  std::shared_ptr<p2p::PubSubService> pubsub;
  std::shared_ptr<p2p::StreamProtocol> stream;
  std::shared_ptr<group::Manager> groups;

  explicit Node(asio::any_io_executor workers) {
    id = identity::NewIdentity().value();
    libp2p::host::HostOptions opts;
    opts.key = id.Libp2pPrivKey();
    opts.security = {"/tls/1.0.0", "/noise"};
    opts.listen = {libp2p::Multiaddr::FromString("/ip4/127.0.0.1/tcp/0").value()};
    opts.transports = {std::make_shared<libp2p::tcp::Transport>(io.get_executor())};
    host = std::make_shared<p2p::Host>(libp2p::host::NewBasicHost(io.get_executor(), opts).value(),
                                       root);
    auto verify_on_workers = [workers](libp2p::pubsub::Options& o) { o.verify_executor = workers; };
    pubsub = p2p::NewPubSubService(root, *host, {verify_on_workers}).value();
    stream = p2p::NewStreamProtocolWithIdentity(host, id, workers);
    groups = group::NewManager(host, stream, pubsub, id.DID);
    thread = std::thread([this] { io.run(); });
  }
  ~Node() {
    std::promise<void> closed;
    asio::co_spawn(
        io,
        [this]() -> asio::awaitable<void> {
          groups->Close();
          co_await pubsub->Close();
          root.Cancel();
          stream->Close();
          (void)host->Close();
        },
        [&](std::exception_ptr) { closed.set_value(); });
    closed.get_future().wait();
    work.reset();
    std::this_thread::sleep_for(100ms);
    io.stop();
    thread.join();
  }
  template <class T>
  T On(asio::awaitable<T> aw) {
    std::promise<T> done;
    auto result = done.get_future();
    auto run = [](asio::awaitable<T> aw, std::promise<T>* done) -> asio::awaitable<void> {
      done->set_value(co_await std::move(aw));
    };
    asio::co_spawn(io, run(std::move(aw), &done), asio::detached);
    return result.get();
  }
};

struct Sent {
  int failed = 0;
  int64_t first_us = 0;
};

// count messages from a to the group, at rate per second (0: as fast as SendMessage returns).
asio::awaitable<Sent> Drive(Node& a, std::string gid, std::string run, size_t count, int rate,
                            size_t size) {
  Sent s;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pace(ex);
  auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < count; i++) {
    if (rate > 0) {
      pace.expires_at(start + std::chrono::microseconds(static_cast<int64_t>(i * 1e6 / rate)));
      co_await pace.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    int64_t now = NowUs();
    if (i == 0) s.first_us = now;
    std::string text = fmt::format("G:{}:{}:{}:", run, i, now);
    if (text.size() < size) text.append(size - text.size(), 'x');
    auto r = co_await a.groups->SendMessage(Context::Background(), gid, std::move(text));
    if (!r) s.failed++;
  }
  co_return s;
}

double Rank(std::vector<int64_t> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(std::max(0.0, std::ceil(q * v.size()) - 1));
  return v[std::min(i, v.size() - 1)] / 1000.0;
}

int Pair(size_t count, size_t paced_count, std::vector<int> rates, size_t size) {
  asio::thread_pool workers(2);
  auto received = std::make_shared<Received>();
  {
    Node a(workers.get_executor()), b(workers.get_executor());
    b.groups->OnGroupMessage([received](const std::string&, const v1::QOVEnvelope& env) {
      received->Take(env.human_msg().text().text(), NowUs());
    });
    auto info = libp2p::PeerAddrInfo{b.host->ID(), b.host->Addrs()};
    if (auto c = a.On(a.host->Connect(Context::Background(), info)); !c) {
      std::cerr << "connect: " << c.error().message() << "\n";
      return 1;
    }
    auto created = a.On(a.groups->CreateGroup("bench"));
    if (!created) return 1;
    std::string gid = created.value().group_id();
    if (auto j = b.On(b.groups->JoinGroup(gid)); !j) return 1;
    std::string topic = group::GroupTopic(gid);
    for (int i = 0; i < 200; i++) {
      bool meshed = a.On([](Node& n, std::string t) -> asio::awaitable<bool> {
        co_return !n.pubsub->TopicPeers(t).empty();
      }(a, topic)) &&
                    b.On([](Node& n, std::string t) -> asio::awaitable<bool> {
                      co_return !n.pubsub->TopicPeers(t).empty();
                    }(b, topic));
      if (meshed) break;
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(1500ms);  // a few heartbeats: the mesh is in place

    // One message as it travels, for the size of the js pair's messages.
    size_t envelope_bytes = 0;
    {
      v1::QOVEnvelope env;
      env.set_message_id(GenerateMessageID());
      env.set_sender_did(a.id.DID);
      env.set_receiver_did(gid);
      env.set_timestamp(1700000000000);
      env.set_topic(topic);
      env.set_signature(std::string(64, 's'));
      env.mutable_human_msg()->set_conversation_id(gid);
      env.mutable_human_msg()->mutable_text()->set_text(std::string(size, 'x'));
      env.mutable_human_msg()->mutable_text()->set_format("plain");
      envelope_bytes = env.ByteSizeLong();
    }

    // Warm-up, then one run per rate.
    std::vector<std::pair<int, size_t>> runs = {{1000, 200}};
    for (int r : rates) runs.emplace_back(r, r == 0 ? count : paced_count);
    int n = 0;
    for (auto [rate, k] : runs) {
      std::string run = "r" + std::to_string(n++);
      received->Reset(run, k);
      Sent s = a.On(Drive(a, gid, run, k, rate, size));
      size_t got = 0, last = SIZE_MAX;
      for (int still = 0; still < 100;) {  // until all arrived or nothing new for 5 s
        got = received->Count();
        if (got + s.failed >= k) break;
        still = got == last ? still + 1 : 0;
        last = got;
        std::this_thread::sleep_for(50ms);
      }
      if (n == 1) continue;  // the warm-up
      std::vector<int64_t> lat;
      int64_t last_us;
      double second_half = 0;
      {
        std::lock_guard lock(received->mu);
        lat = received->latency_us;
        last_us = received->last_us;
        const auto& at = received->arrival_us;
        if (size_t n = at.size(); n >= 1000 && at[n - 1] > at[n / 2]) {
          second_half = (n - 1 - n / 2) / ((at[n - 1] - at[n / 2]) / 1e6);
        }
      }
      double secs = (last_us - s.first_us) / 1e6;
      nlohmann::json out = {{"rate", rate},
                            {"count", k},
                            {"received", lat.size()},
                            {"failed", s.failed},
                            {"perSecond", secs > 0 ? lat.size() / secs : 0},
                            {"secondHalfPerSecond", second_half},
                            {"p50Ms", Rank(lat, 0.5)},
                            {"p99Ms", Rank(lat, 0.99)},
                            {"maxMs", Rank(lat, 1.0)},
                            {"envelopeBytes", envelope_bytes}};
      std::cout << out.dump() << std::endl;
    }
  }
  workers.join();
  return 0;
}

std::vector<int> ParseList(const std::string& list) {
  std::vector<int> out;
  for (size_t pos = 0; pos < list.size();) {
    size_t comma = list.find(',', pos);
    if (comma == std::string::npos) comma = list.size();
    out.push_back(std::stoi(list.substr(pos, comma - pos)));
    pos = comma + 1;
  }
  return out;
}

}  // namespace
}  // namespace qov::bench

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] != "pair") {
    std::cerr << "usage: qov-group-bench pair [--count N] [--paced-count M] [--rates 0,1000] "
                 "[--size 256]\n";
    return 2;
  }
  size_t count = 20000, paced_count = 3000, size = 256;
  std::vector<int> rates = {0, 1000, 5000};
  for (size_t i = 1; i < args.size(); i++) {
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) {
        std::cerr << args[i] << " needs a value\n";
        std::exit(2);
      }
      return args[++i];
    };
    const std::string& a = args[i];
    if (a == "--count") {
      count = std::stoull(value());
    } else if (a == "--paced-count") {
      paced_count = std::stoull(value());
    } else if (a == "--rates") {
      rates = qov::bench::ParseList(value());
    } else if (a == "--size") {
      size = std::stoull(value());
    } else {
      std::cerr << "unknown flag " << a << "\n";
      return 2;
    }
  }
  return qov::bench::Pair(count, paced_count, rates, size);
}
