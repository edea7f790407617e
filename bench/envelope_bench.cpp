// qov-envelope-bench: signed envelopes between nodes wired as the daemon wires them (host, stream
// protocol with its pool, acknowledgement tracker, the daemon's inbound handler), each envelope
// signed, sent on a new stream, verified by the receiver and acknowledged on a stream of its own.
//
//   qov-envelope-bench pair [--seconds S] [--inflight 1,16,64]
//       two nodes in this process on loopback, each with its own network thread and two worker
//       threads for verification (as qovd has); one JSON line per in-flight count:
//       {"inflight":K,"count":N,"seconds":S,"rate":N/S,"failed":F}; --inline-verify checks
//       signatures on the network threads instead
//   qov-envelope-bench send --to <multiaddr/p2p/id> [--id X] [--count N] [--inflight K]
//       one node that sends N envelopes (K at a time) to a peer (js or qovd) and waits for each
//       acknowledgement; prints {"event":"ready","did","peer"} first and then
//       {"event":"sent","count","acked","failed","ms","rate","did","firstId"}
// Log lines go to standard error as in the daemon.
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

#include "cmd/qovd/dispatch.h"
#include "pkg/libp2p/transport/tcp/tcp.h"
#include "pkg/p2p/ack.h"
#include "pkg/p2p/stream.h"

namespace qov::bench {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One node on its own network thread.
struct Node {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread thread;
  std::shared_ptr<p2p::Host> host;
  identity::QOVIdentity id;
  std::shared_ptr<p2p::StreamProtocol> stream;
  std::shared_ptr<p2p::AckTracker> acks;
  Context root = Context::WithCancel(Context::Background());

  explicit Node(asio::any_io_executor workers) {
    id = identity::NewIdentity().value();
    libp2p::host::HostOptions opts;
    opts.key = id.Libp2pPrivKey();
    opts.listen = {libp2p::Multiaddr::FromString("/ip4/127.0.0.1/tcp/0").value()};
    opts.transports = {std::make_shared<libp2p::tcp::Transport>(io.get_executor())};
    host = std::make_shared<p2p::Host>(libp2p::host::NewBasicHost(io.get_executor(), opts).value(),
                                       Context::Background());
    stream = p2p::NewStreamProtocolWithIdentity(host, id, workers);
    acks = p2p::NewAckTracker(stream, host, io.get_executor());
    stream->SetHandler(cmd::NewInboundMessageHandler(acks, stream, root));
    thread = std::thread([this] { io.run(); });
  }
  ~Node() {
    asio::post(io, [this] {
      root.Cancel();
      acks->Close();
      stream->Close();
      (void)host->Close();
    });
    work.reset();
    std::this_thread::sleep_for(100ms);
    io.stop();
    thread.join();
  }
  // Runs aw on this node's thread and waits for its result.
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

struct Totals {
  uint64_t acked = 0, failed = 0;
};

// `inflight` senders on from's thread, each sending one envelope at a time to `to` and waiting
// for its acknowledgement, until `until`.
asio::awaitable<Totals> Drive(Node& from, libp2p::PeerId to, int inflight, Clock::time_point until,
                              std::string prefix, uint64_t max_count) {
  Totals totals;
  uint64_t next = 0;
  auto sender = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    while (Clock::now() < until && next < max_count) {
      auto env = std::make_shared<p2p::Envelope>();
      env->set_message_id(prefix + std::to_string(next++));
      env->set_sender_did(from.id.DID);
      env->set_timestamp(std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count());
      env->mutable_agent_msg()->set_text("benchmark envelope");
      auto timer = std::make_shared<asio::steady_timer>(ex, Clock::time_point::max());
      auto outcome = std::make_shared<std::string>();
      from.acks->Register(*env, to, [timer, outcome](const std::string&, const p2p::AckStatus& s) {
        *outcome = s;
        timer->cancel();
      });
      auto sent = co_await from.stream->SendMessage(Context::Background(), to, env);
      if (!sent) {
        std::cerr << "send: " << sent.error().message() << "\n";
        totals.failed++;
        continue;
      }
      if (outcome->empty()) co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
      if (*outcome == p2p::kAckReceived) {
        totals.acked++;
      } else {
        totals.failed++;
      }
    }
  };
  // No co_await inside a call with other arguments: g++ 12 destroys their temporaries twice.
  auto ex = co_await asio::this_coro::executor;
  auto remaining = std::make_shared<int>(inflight);
  for (int i = 0; i < inflight; i++) {
    asio::co_spawn(ex, sender(), [remaining](std::exception_ptr) { --*remaining; });
  }
  // Wait (without blocking the thread) until every sender has finished.
  asio::steady_timer poll(ex);
  while (*remaining > 0) {
    poll.expires_after(2ms);
    co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return totals;
}

int Pair(double seconds, std::vector<int> inflights, bool inline_verify) {
  asio::thread_pool workers(2);
  asio::any_io_executor verifier;
  if (!inline_verify) verifier = workers.get_executor();
  Node a(verifier), b(verifier);
  auto info = libp2p::PeerAddrInfo{b.host->ID(), b.host->Addrs()};
  auto c = a.On(a.host->Connect(Context::Background(), info));
  if (!c) {
    std::cerr << "connect: " << c.error().message() << "\n";
    return 1;
  }
  int round = 0;
  for (int k : inflights) {
    std::string prefix = "r" + std::to_string(round++) + "-";
    // A short warm-up, then the measured run.
    a.On(Drive(a, b.host->ID(), k, Clock::now() + 300ms, prefix + "w", UINT64_MAX));
    auto start = Clock::now();
    auto t = a.On(Drive(
        a, b.host->ID(), k,
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)),
        prefix, UINT64_MAX));
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    nlohmann::json out = {{"inflight", k},
                          {"count", t.acked},
                          {"failed", t.failed},
                          {"seconds", secs},
                          {"rate", t.acked / secs}};
    std::cout << out.dump() << std::endl;
  }
  workers.join();
  return 0;
}

int Send(std::string to, std::string id, uint64_t count, int inflight) {
  asio::thread_pool workers(2);
  Node a(workers.get_executor());
  std::cout << nlohmann::json{{"event", "ready"}, {"did", a.id.DID}, {"peer", a.id.PeerID}}.dump()
            << std::endl;
  auto ma = libp2p::Multiaddr::FromString(to);
  if (!ma) {
    std::cerr << "bad --to: " << ma.error().message() << "\n";
    return 2;
  }
  auto info = libp2p::AddrInfoFromMultiaddr(ma.value());
  if (!info) {
    std::cerr << "bad --to: " << info.error().message() << "\n";
    return 2;
  }
  auto c = a.On(a.host->Connect(Context::WithTimeout(Context::Background(), 10s), info.value()));
  if (!c) {
    std::cerr << "connect: " << c.error().message() << "\n";
    return 1;
  }
  // js-libp2p has been seen to drop the first streams of a connection still being identified
  // when it is loaded; wait (at most 10 s) until identify has told us the peer's protocols.
  a.On([](Node& a, libp2p::PeerId p) -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < 500; i++) {
      if (!a.host->Libp2pHost().Peers().Protocols(p).empty()) co_return true;
      timer.expires_after(20ms);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return false;
  }(a, info.value().id));
  auto start = Clock::now();
  Totals t = a.On(Drive(a, info.value().id, inflight, Clock::time_point::max(), id, count));
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::cout << nlohmann::json{{"event", "sent"},  {"count", count},
                              {"acked", t.acked}, {"failed", t.failed},
                              {"ms", ms},         {"rate", t.acked / (ms / 1000)},
                              {"did", a.id.DID},  {"firstId", id + "0"}}
                   .dump()
            << std::endl;
  return t.failed == 0 ? 0 : 1;
}

}  // namespace
}  // namespace qov::bench

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::cerr << "usage: qov-envelope-bench pair|send ...\n";
    return 2;
  }
  double seconds = 3;
  std::vector<int> inflights = {1, 16, 64};
  std::string to, id = "qov-";
  uint64_t count = 1;
  int inflight = 1;
  bool inline_verify = false;
  for (size_t i = 1; i < args.size(); i++) {
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) {
        std::cerr << args[i] << " needs a value\n";
        std::exit(2);
      }
      return args[++i];
    };
    const std::string& a = args[i];
    if (a == "--seconds") {
      seconds = std::stod(value());
    } else if (a == "--inflight") {
      std::string list = value();
      inflights.clear();
      for (size_t pos = 0; pos < list.size();) {
        size_t comma = list.find(',', pos);
        if (comma == std::string::npos) comma = list.size();
        inflights.push_back(std::stoi(list.substr(pos, comma - pos)));
        pos = comma + 1;
      }
      inflight = inflights.empty() ? 1 : inflights.front();
    } else if (a == "--inline-verify") {
      inline_verify = true;
    } else if (a == "--to") {
      to = value();
    } else if (a == "--id") {
      id = value();
    } else if (a == "--count") {
      count = std::stoull(value());
    } else {
      std::cerr << "unknown flag " << a << "\n";
      return 2;
    }
  }
  if (args[0] == "pair") return qov::bench::Pair(seconds, inflights, inline_verify);
  if (args[0] == "send" && !to.empty()) {
    return qov::bench::Send(to, id, count, inflight);
  }
  std::cerr << "usage: qov-envelope-bench pair|send ...\n";
  return 2;
}
