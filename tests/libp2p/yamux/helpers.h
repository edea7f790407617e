// Shared pieces of the yamux session tests: a session pair over the in-memory pipe and small
// stream coroutines.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/libp2p/io/pipe.h"
#include "pkg/libp2p/muxer/yamux/yamux.h"
#include "pkg/util/context.h"

namespace qov::libp2p::yamux::test {

inline asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Runs t on ex, dropping its result.
template <class T>
void Detach(const asio::any_io_executor& ex, asio::awaitable<T> t) {
  asio::co_spawn(
      ex,
      [](asio::awaitable<T> t) -> asio::awaitable<void> {
        (void)co_await std::move(t);
      }(std::move(t)),
      asio::detached);
}

// Reads until EOF (fails on any other error, or past max bytes).
inline Task<std::string> ReadToEnd(ByteStream& s, size_t max = 1 << 26) {
  std::string out;
  uint8_t buf[16384];
  for (;;) {
    auto r = co_await s.ReadSome(buf);
    if (!r) {
      if (is(r.error(), ErrorKind::kEof)) co_return out;
      co_return r.error();
    }
    out.append(reinterpret_cast<char*>(buf), r.value());
    if (out.size() > max) co_return Error("too much data", ErrorKind::kLimit);
  }
}

// Reads everything the stream sends and writes it back, then closes its write side.
inline Task<void> Echo(std::shared_ptr<MuxedStream> s) {
  uint8_t buf[16384];
  for (;;) {
    auto r = co_await s->ReadSome(buf);
    if (!r) {
      if (!is(r.error(), ErrorKind::kEof)) co_return r.error();
      break;
    }
    QOV_CO_TRY(co_await s->Write(BytesView(buf, r.value())));
  }
  co_return co_await s->CloseWrite();
}

// Writes msg, half-closes and returns everything read back.
inline Task<std::string> RoundTrip(std::shared_ptr<MuxedStream> s, std::string msg) {
  QOV_CO_TRY(co_await s->Write(AsBytes(msg)));
  QOV_CO_TRY(co_await s->CloseWrite());
  co_return co_await ReadToEnd(*s);
}

// Accepts streams and echoes each on a task of its own, until the session ends.
inline asio::awaitable<void> EchoServer(std::shared_ptr<Session> session) {
  for (;;) {
    auto s = co_await session->AcceptStream();
    if (!s) co_return;
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](std::shared_ptr<MuxedStream> st) -> asio::awaitable<void> {
          auto r = co_await Echo(st);
          if (!r) st->Reset();
        }(std::move(s.value())),
        asio::detached);
  }
}

struct Pair {
  std::shared_ptr<Session> client, server;
};

inline Pair MakePair(asio::io_context& ioc, Config client_cfg = {}, Config server_cfg = {},
                     io::PipeOptions pipe = {}) {
  auto [a, b] = io::MakePipe(ioc.get_executor(), pipe);
  Pair p{NewSession(ioc.get_executor(), a, true, client_cfg),
         NewSession(ioc.get_executor(), b, false, server_cfg)};
  p.client->Start();
  p.server->Start();
  return p;
}

// Runs the io_context until nothing is left to do (bounded).
inline void Drain(asio::io_context& ioc, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  ioc.restart();
  while (!ioc.stopped() && std::chrono::steady_clock::now() < until) {
    ioc.run_for(std::chrono::milliseconds(10));
  }
}

}  // namespace qov::libp2p::yamux::test
