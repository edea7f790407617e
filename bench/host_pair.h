// Two hosts of ours on loopback for the bench tools: a server with identify, ping and perf,
// and a client. With `threads` = 2 each host has an io_context and a thread of its own (as two
// processes would); with 1 both share one, which keeps callgrind runs deterministic.
#pragma once

#include <sys/resource.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/libp2p/host/basic_host.h"
#include "pkg/libp2p/protocol/identify/identify.h"
#include "pkg/libp2p/protocol/perf/perf.h"
#include "pkg/libp2p/protocol/ping/ping.h"
#include "pkg/libp2p/transport/tcp/tcp.h"

namespace qov::bench {

namespace asio = boost::asio;
using namespace qov::libp2p;

// "--name value" flags as a number; `def` when absent.
inline uint64_t FlagU64(int argc, char** argv, std::string_view name, uint64_t def) {
  // A flag given as the last argument has no value after it, so the bound skips it and `def` is
  // returned. The first match wins, and a value that cannot be read as a number ends the process
  // with code 2 instead of falling back to `def`.
  for (int i = 1; i + 1 < argc; i++) {
    if (name == argv[i]) {
      uint64_t v = 0;
      std::string_view s = argv[i + 1];
      if (std::from_chars(s.data(), s.data() + s.size(), v).ec == std::errc()) return v;
      std::fprintf(stderr, "bad value for %s\n", argv[i]);
      std::exit(2);
    }
  }
  return def;
}

inline std::string FlagStr(int argc, char** argv, std::string_view name, std::string def) {
  for (int i = 1; i + 1 < argc; i++) {
    if (name == argv[i]) return argv[i + 1];
  }
  return def;
}

// Instructions are what callgrind counts; CPU time is what the kernel saw this process use.
inline double CpuSeconds() {
  // RUSAGE_SELF covers all threads since the process started, so both hosts are in the figure. To
  // measure a stretch, subtract two calls.
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](timeval t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// Members are destroyed in reverse order, so the services go before their host and the host before
// the io_context whose executor it was given. Keep `io` first.
struct Side {
  asio::io_context io{1};
  std::shared_ptr<host::BasicHost> host;
  std::shared_ptr<identify::Service> id;
  std::unique_ptr<ping::Service> ping;
  std::unique_ptr<perf::Service> perf;
};

class HostPair {
 public:
  // security: "noise" or "tls".
  HostPair(int threads, const std::string& security) : threads_(threads) {
    server_ = &sides_[0];
    // With one thread both pointers name sides_[0], whose `host` and `id` already hold the
    // server's. That is why the client's are kept in client_host_ and client_id_.
    client_ = threads > 1 ? &sides_[1] : &sides_[0];
    server_->host = makeHost(*server_, security, "/ip4/127.0.0.1/tcp/0");
    server_->id = identify::Service::New(*server_->host);
    server_->ping = std::make_unique<ping::Service>(*server_->host);
    server_->perf = std::make_unique<perf::Service>(*server_->host);
    client_host_ = makeHost(*client_, security);
    client_id_ = identify::Service::New(*client_host_);
    // The threads start last, so no handler runs while the hosts and services are being built. The
    // guards keep run() from returning when a context has nothing to do.
    if (threads > 1) {
      for (auto& s : sides_) {
        guards_.emplace_back(asio::make_work_guard(s.io));
        auto* io = &s.io;
        threads_v_.emplace_back([io] { io->run(); });
      }
    }
  }

  ~HostPair() {
    // Each side is closed on the thread that runs its handlers. This has to come before stop(): a
    // closure posted to a stopped context would not run, and runOn would wait forever.
    runOn(*client_, [this] {
      client_id_->Close();
      client_host_->Close();
    });
    runOn(*server_, [this] {
      server_->id->Close();
      server_->ping->Close();
      server_->perf->Close();
      server_->host->Close();
    });
    guards_.clear();
    for (auto& s : sides_) s.io.stop();
    for (auto& t : threads_v_) t.join();
  }

  host::BasicHost& server() { return *server_->host; }
  host::BasicHost& client() { return *client_host_; }
  identify::Service& client_identify() { return *client_id_; }

  PeerAddrInfo ServerInfo() const {
    return PeerAddrInfo{server_->host->ID(), server_->host->ListenAddrs()};
  }

  // Runs the coroutine on the client's executor and waits for its result.
  template <class T>
  Result<T> Run(std::function<Task<T>()> fn) {
    std::optional<Result<T>> out;
    std::promise<void> done;
    // The lambda captures nothing and takes `fn` as a parameter, so the closure is kept in the
    // coroutine frame and outlives every suspension of the task it returns.
    auto body = [](std::function<Task<T>()> fn,
                   std::optional<Result<T>>* out) -> asio::awaitable<void> {
      *out = co_await fn();
    };
    // `out` and `done` live on the stack of Run, which blocks until this handler has fired. An
    // exception leaves io.run(): with one thread it reaches Run's caller, with two it ends the
    // process.
    asio::co_spawn(client_->io, body(std::move(fn), &out), [&](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      if (threads_ == 1)
        client_->io.stop();
      else
        done.set_value();
    });
    // With one thread the hosts make progress only inside this call. The previous Run left the
    // context stopped, hence restart(); handlers still queued then carry on now. With two threads,
    // calling Run from the client's own thread would deadlock.
    if (threads_ == 1) {
      client_->io.restart();
      client_->io.run();
    } else {
      done.get_future().wait();
    }
    return std::move(*out);
  }

 private:
  std::shared_ptr<host::BasicHost> makeHost(Side& s, const std::string& security,
                                            const std::string& listen = "") {
    host::HostOptions o;
    // Any value other than "tls" selects Noise.
    o.security = {security == "tls" ? "/tls/1.0.0" : "/noise"};
    o.transports = {std::make_shared<tcp::Transport>(s.io.get_executor())};
    if (!listen.empty()) o.listen = {Multiaddr::FromString(listen).value()};
    auto h = host::NewBasicHost(s.io.get_executor(), o);
    if (!h) {
      std::fprintf(stderr, "host: %s\n", h.error().message().c_str());
      std::exit(1);
    }
    return h.value();
  }
  template <class F>
  void runOn(Side& s, F f) {
    // With one thread nobody is running the context here, so a posted closure would never be
    // executed; it is called directly instead.
    if (threads_ == 1) return f();
    std::promise<void> done;
    asio::post(s.io, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  int threads_;
  Side sides_[2];
  Side* server_;
  Side* client_;
  std::shared_ptr<host::BasicHost> client_host_;
  std::shared_ptr<identify::Service> client_id_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_v_;
};

}  // namespace qov::bench
