// Test helpers for the TLS channel: raw connections over the in-memory pipe (with a hook that
// can rewrite or cut what one end writes), and running several coroutines side by side.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "pkg/libp2p/core/connection.h"
#include "pkg/libp2p/io/pipe.h"

namespace qov::libp2p::tls::test {

namespace asio = boost::asio;

// A RawConn over one end of an in-memory pipe; it has no addresses. When on_write is set, each
// Write passes its bytes through it first; returning false half-closes the pipe after writing
// what it left in the buffer (a connection cut short).
class PipeRawConn final : public RawConn {
 public:
  explicit PipeRawConn(std::shared_ptr<ByteStream> s) : s_(std::move(s)) {}
  Task<size_t> ReadSome(std::span<uint8_t> buf) override { return s_->ReadSome(buf); }
  Task<void> Write(BytesView data) override {
    if (!on_write) return s_->Write(data);
    return rewrite(Bytes(data.begin(), data.end()));
  }
  Task<void> CloseWrite() override { return s_->CloseWrite(); }
  void Close() override { s_->Close(); }
  Multiaddr LocalAddr() const override { return Multiaddr(); }
  Multiaddr RemoteAddr() const override { return Multiaddr(); }

  std::function<bool(Bytes&)> on_write;

 private:
  Task<void> rewrite(Bytes data) {
    bool go_on = on_write(data);
    QOV_CO_TRY(co_await s_->Write(data));
    if (!go_on) {
      QOV_CO_TRY(co_await s_->CloseWrite());
    }
    co_return Ok();
  }

  std::shared_ptr<ByteStream> s_;
};

inline std::pair<std::shared_ptr<PipeRawConn>, std::shared_ptr<PipeRawConn>> RawPipe(
    asio::io_context& ioc, io::PipeOptions options = {}) {
  auto [a, b] = io::MakePipe(ioc.get_executor(), options);
  return {std::make_shared<PipeRawConn>(a), std::make_shared<PipeRawConn>(b)};
}

// Runs all tasks concurrently until each has finished; a hang aborts the test binary.
inline void RunTasks(asio::io_context& ioc, std::vector<asio::awaitable<void>> tasks,
                     std::chrono::seconds limit = std::chrono::seconds(60)) {
  size_t left = tasks.size();
  std::exception_ptr error;
  for (auto& t : tasks) {
    asio::co_spawn(ioc, std::move(t), [&](std::exception_ptr e) {
      if (e && !error) error = e;
      left--;
    });
  }
  auto until = std::chrono::steady_clock::now() + limit;
  while (left > 0 && std::chrono::steady_clock::now() < until) {
    if (ioc.stopped()) ioc.restart();
    ioc.run_one_for(std::chrono::milliseconds(50));
  }
  if (left > 0) {
    std::fprintf(stderr, "RunTasks: %zu tasks still running after the time limit\n", left);
    std::abort();
  }
  if (error) std::rethrow_exception(error);
}

template <class... Tasks>
void RunAll(asio::io_context& ioc, Tasks... tasks) {
  std::vector<asio::awaitable<void>> v;
  (v.push_back(std::move(tasks)), ...);
  RunTasks(ioc, std::move(v));
}

}  // namespace qov::libp2p::tls::test
