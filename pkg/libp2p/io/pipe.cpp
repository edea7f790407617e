/*
 * An in-memory pair of connected byte streams. Both ends share one state with a bounded queue for
 * each direction: a write fills the end's own queue and wakes the reader, a read drains the other
 * queue and wakes the writer. Waiters check their condition again after each wake-up. The state
 * has no lock, so both ends must run on one thread or strand.
 */
#include "pkg/libp2p/io/pipe.h"

#include <algorithm>
#include <deque>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qov::libp2p::io {

namespace {

// A timer used as a condition: waiters sleep "forever" and are woken by cancel().
struct Signal {
  explicit Signal(asio::any_io_executor ex) : timer(ex) {}
  asio::awaitable<void> Wait() {
    timer.expires_at(asio::steady_timer::time_point::max());
    // Cancelling ends the wait with an error code; as_tuple delivers it as a value, which is
    // ignored, instead of throwing.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // Leaves no trace when nobody is waiting, so callers change the state first and waiters test it
  // before they sleep.
  void Notify() { timer.cancel(); }
  asio::steady_timer timer;
};

struct Direction {
  explicit Direction(asio::any_io_executor ex) : readable(ex), writable(ex) {}
  std::deque<uint8_t> buf;
  bool write_closed = false;
  Signal readable, writable;
};

struct Shared {
  Shared(asio::any_io_executor ex, PipeOptions o) : options(o), dir{Direction(ex), Direction(ex)} {}
  PipeOptions options;
  Direction dir[2];  // dir[i]: bytes written by end i
  bool closed = false;
  int ops = 0;

  bool Inject() {
    // Reads and writes of both ends share the counter, which starts at 0: fail_at 2 fails the
    // third operation. The fault also closes the pipe for the other end.
    if (options.fail_at >= 0 && ops++ == options.fail_at) {
      CloseAll();
      return true;
    }
    return false;
  }
  void CloseAll() {
    closed = true;
    for (auto& d : dir) {
      d.readable.Notify();
      d.writable.Notify();
    }
  }
};

Error InjectedFault() { return Error("injected fault", ErrorKind::kIo); }

class PipeEnd final : public ByteStream {
 public:
  PipeEnd(std::shared_ptr<Shared> s, int side) : s_(std::move(s)), side_(side) {}
  ~PipeEnd() override { Close(); }

  Task<size_t> ReadSome(std::span<uint8_t> buf) override {
    // Holds the shared state across suspensions, so d stays valid even if this end is destroyed
    // meanwhile.
    auto s = s_;
    if (s->Inject()) co_return InjectedFault();
    Direction& d = s->dir[1 - side_];
    while (d.buf.empty() && !d.write_closed && !s->closed) co_await d.readable.Wait();
    // Tested before the buffer: Close() discards unread bytes, while after CloseWrite() the reader
    // still gets them and then the end of the stream.
    if (s->closed) co_return ClosedError();
    if (d.buf.empty()) co_return EofError();
    size_t n = std::min(buf.size(), d.buf.size());
    std::copy_n(d.buf.begin(), n, buf.begin());
    d.buf.erase(d.buf.begin(), d.buf.begin() + static_cast<long>(n));
    d.writable.Notify();
    co_return n;
  }

  Task<void> Write(BytesView data) override {
    auto s = s_;
    if (s->Inject()) co_return InjectedFault();
    Direction& d = s->dir[side_];
    size_t done = 0;
    while (done < data.size()) {
      if (s->closed) co_return ClosedError();
      if (d.write_closed) co_return Error("write after close", ErrorKind::kClosed);
      // The min keeps the unsigned subtraction from wrapping. With a capacity of 4, a 10-byte
      // write into an empty pipe goes in as 4, 4 and 2 if the reader empties it each time.
      size_t room = s->options.capacity - std::min(s->options.capacity, d.buf.size());
      if (room == 0) {
        co_await d.writable.Wait();
        continue;
      }
      size_t n = std::min(room, data.size() - done);
      d.buf.insert(d.buf.end(), data.begin() + done, data.begin() + done + n);
      done += n;
      d.readable.Notify();
    }
    // Success means that all bytes are queued, not that they have been read.
    co_return Ok();
  }

  Task<void> CloseWrite() override {
    Direction& d = s_->dir[side_];
    d.write_closed = true;
    d.readable.Notify();
    co_return Ok();
  }

  void Close() override {
    // Closes both directions for both ends, and does nothing the second time, as when the
    // destructor follows an explicit Close().
    if (!s_->closed) s_->CloseAll();
  }

 private:
  std::shared_ptr<Shared> s_;
  int side_;
};

}  // namespace

std::pair<std::shared_ptr<ByteStream>, std::shared_ptr<ByteStream>> MakePipe(
    asio::any_io_executor ex, PipeOptions options) {
  auto s = std::make_shared<Shared>(ex, options);
  return {std::make_shared<PipeEnd>(s, 0), std::make_shared<PipeEnd>(s, 1)};
}

}  // namespace qov::libp2p::io
