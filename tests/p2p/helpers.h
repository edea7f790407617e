// Hosts of the node on loopback in one process, for the stream protocol, pool and tracker tests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/libp2p/transport/tcp/tcp.h"
#include "pkg/p2p/host.h"
#include "tests/support/async.h"
#include "tests/libp2p/host/loopback_host.h"

namespace qov::p2p::test {

using namespace std::chrono_literals;

// A host listening on 127.0.0.1 only.
inline std::shared_ptr<Host> NewLoopbackHost(asio::io_context& io) {
  return std::make_shared<Host>(libp2p::test::NewLoopbackHost(io), Context::Background());
}

inline libp2p::PeerAddrInfo Info(Host& h) { return libp2p::PeerAddrInfo{h.ID(), h.Addrs()}; }

inline void Connect(asio::io_context& io, Host& from, Host& to) {
  auto r = qov::test::Run(io, from.Connect(Context::Background(), Info(to)));
  ASSERT_TRUE(r) << r.error().message();
}

// Runs io until cond holds or the limit passes; returns cond().
inline bool RunUntil(asio::io_context& io, const std::function<bool()>& cond,
                     std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond() && std::chrono::steady_clock::now() < until) {
    if (io.stopped()) io.restart();
    io.run_one_for(10ms);
  }
  return cond();
}

// Lets io run for d (timers included).
inline void RunFor(asio::io_context& io, std::chrono::milliseconds d) {
  if (io.stopped()) io.restart();
  io.run_for(d);
}

}  // namespace qov::p2p::test
