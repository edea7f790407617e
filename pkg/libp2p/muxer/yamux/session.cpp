// The yamux session driver: one reader, one writer and one keep-alive coroutine move bytes
// between the connection and SessionCore; stream handles wait on per-stream notifiers.
#include <algorithm>
#include <array>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/libp2p/io/buffer_pool.h"
#include "pkg/libp2p/muxer/yamux/session_core.h"
#include "pkg/libp2p/muxer/yamux/yamux.h"
#include "pkg/util/context.h"
#include "pkg/util/log.h"

namespace qov::libp2p::yamux {

namespace {

// Wakes every coroutine waiting on it; waiters re-check their condition (a condition
// variable for one thread). The timer never expires on its own.
class Notifier {
 public:
  explicit Notifier(const asio::any_io_executor& ex)
      : timer_(ex, asio::steady_timer::time_point::max()) {}
  // False when the waiting coroutine itself was cancelled.
  asio::awaitable<bool> Wait() {
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    auto cs = co_await asio::this_coro::cancellation_state;
    co_return cs.cancelled() == asio::cancellation_type::none;
  }
  void Notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

class StreamImpl;

constexpr size_t kSmallReadBuffer = 1024;

// A cause of a failed OpenStream/AcceptStream that callers can test with is(err, kClosed).
Error closedError(const Error& cause) {
  if (cause.Is(ErrorKind::kClosed)) return cause;
  return Error("session closed: " + cause.message(), ErrorKind::kClosed);
}

class SessionImpl final : public Session, public std::enable_shared_from_this<SessionImpl> {
 public:
  SessionImpl(asio::any_io_executor ex, std::shared_ptr<ByteStream> conn, bool initiator,
              Config cfg)
      : ex_(ex),
        conn_(std::move(conn)),
        cfg_(cfg),
        core_(initiator, cfg, Clock::now()),
        writer_sig_(ex),
        reader_sig_(ex),
        accept_sig_(ex),
        open_sig_(ex),
        keepalive_timer_(ex),
        close_timer_(ex) {}

  void Start() override {
    auto self = shared_from_this();
    spawn(self->readLoop(self), "reader");
    spawn(self->writeLoop(self), "writer");
    spawn(self->keepAlive(self), "keep-alive");
  }

  Task<std::shared_ptr<MuxedStream>> OpenStream() override { return open(false); }
  Task<std::shared_ptr<MuxedStream>> OpenStreamDeferred() override { return open(true); }
  Task<std::shared_ptr<MuxedStream>> AcceptStream() override;

  void Close() override {
    core_.Close();
    dispatch();
  }
  bool IsClosed() const override { return core_.closed(); }
  Clock::duration Rtt() const override { return core_.rtt(); }
  size_t NumStreams() const override { return core_.num_streams(); }

  SessionCore& core() { return core_; }
  const asio::any_io_executor& executor() const { return ex_; }
  void dispatch();
  void attach(uint32_t id, StreamImpl* s) { handles_[id] = s; }
  void detach(uint32_t id) { handles_.erase(id); }

 private:
  Task<std::shared_ptr<MuxedStream>> open(bool hold_syn);
  void spawn(asio::awaitable<void> aw, const char* what) {
    asio::co_spawn(ex_, std::move(aw), [what](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        qov::Log("yamux: {} task failed: {}", what, ex.what());
      }
    });
  }
  asio::awaitable<void> readLoop(std::shared_ptr<SessionImpl> self);
  asio::awaitable<void> writeLoop(std::shared_ptr<SessionImpl> self);
  asio::awaitable<void> keepAlive(std::shared_ptr<SessionImpl> self);
  void onClosed();

  asio::any_io_executor ex_;
  std::shared_ptr<ByteStream> conn_;
  Config cfg_;
  SessionCore core_;
  Notifier writer_sig_, reader_sig_, accept_sig_, open_sig_;
  asio::steady_timer keepalive_timer_, close_timer_;
  Events ev_;
  std::unordered_map<uint32_t, StreamImpl*> handles_;
  bool reader_done_ = false;
};

class StreamImpl final : public MuxedStream {
 public:
  StreamImpl(std::shared_ptr<SessionImpl> session, StreamPtr st)
      : session_(std::move(session)), st_(std::move(st)), sig_(session_->executor()) {
    session_->attach(st_->id, this);
  }
  ~StreamImpl() override {
    session_->detach(st_->id);
    session_->core().Close(st_, Clock::now());
    session_->dispatch();
  }

  Task<size_t> ReadSome(std::span<uint8_t> buf) override {
    for (;;) {
      auto r = session_->core().Read(st_, buf, Clock::now());
      session_->dispatch();
      if (!r || r.value() > 0 || buf.empty()) co_return r;
      if (!co_await sig_.Wait()) co_return CanceledError();
    }
  }

  size_t Buffered() const override { return st_->buf.size(); }

  Task<void> Write(BytesView data) override { return write(data, false); }

  // The FIN is queued behind the data before the writer runs, so both leave in one batch.
  Task<void> WriteAndClose(BytesView data) override {
    if (data.empty()) return CloseWrite();
    return write(data, true);
  }

  Task<void> CloseWrite() override {
    auto r = session_->core().CloseWrite(st_);
    session_->dispatch();
    co_return r;
  }

  void Close() override {
    session_->core().Close(st_, Clock::now());
    session_->dispatch();
  }

  void Reset() override {
    session_->core().Reset(st_);
    session_->dispatch();
  }

  uint32_t Id() const override { return st_->id; }
  void Wake() { sig_.Notify(); }

 private:
  Task<void> write(BytesView data, bool then_close) {
    QOV_CO_TRY(session_->core().StartWrite(st_, data));
    struct Abandon {
      StreamImpl* s;
      ~Abandon() { s->session_->core().AbandonWrite(s->st_); }
    } guard{this};
    if (then_close) {
      QOV_CO_TRY(session_->core().CloseWrite(st_));
    }
    session_->dispatch();
    for (;;) {
      QOV_CO_TRY(auto done, session_->core().WriteDone(st_));
      if (done) co_return Ok();
      if (!co_await sig_.Wait()) co_return CanceledError();
    }
  }

  std::shared_ptr<SessionImpl> session_;
  StreamPtr st_;
  Notifier sig_;
};

Task<std::shared_ptr<MuxedStream>> SessionImpl::open(bool hold_syn) {
  for (;;) {
    auto r = core_.Open(Clock::now(), hold_syn);
    if (!r) co_return wrap("open stream", core_.closed() ? closedError(r.error()) : r.error());
    if (r.value()) {
      core_.FirstPing(Clock::now());
      auto s = std::make_shared<StreamImpl>(shared_from_this(), std::move(r.value()));
      dispatch();
      co_return s;
    }
    if (!co_await open_sig_.Wait()) co_return CanceledError();
  }
}

Task<std::shared_ptr<MuxedStream>> SessionImpl::AcceptStream() {
  for (;;) {
    if (auto st = core_.Accept(Clock::now())) {
      core_.FirstPing(Clock::now());
      auto s = std::make_shared<StreamImpl>(shared_from_this(), std::move(st));
      dispatch();
      co_return s;
    }
    if (core_.closed()) co_return wrap("accept stream", closedError(core_.error()));
    if (!co_await accept_sig_.Wait()) co_return CanceledError();
  }
}

void SessionImpl::dispatch() {
  core_.TakeEvents(ev_);
  for (uint32_t id : ev_.streams) {
    if (auto it = handles_.find(id); it != handles_.end()) it->second->Wake();
  }
  if (ev_.output) writer_sig_.Notify();
  if (ev_.input) reader_sig_.Notify();
  if (ev_.accept) accept_sig_.Notify();
  if (ev_.open) open_sig_.Notify();
  if (ev_.closed) onClosed();
}

void SessionImpl::onClosed() {
  writer_sig_.Notify();
  keepalive_timer_.cancel();
  for (auto& [id, s] : handles_) s->Wake();
  if (reader_done_) return;
  // Give the peer close_timeout to read our go-away and close its side.
  close_timer_.expires_after(cfg_.close_timeout);
  close_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) self->conn_->Close();
  });
}

// Reads go into a small buffer while the peer sends little (an idle session holds nothing
// more); once a read fills it, into a big one borrowed from the thread's pool, given back as
// soon as reads come in small again.
asio::awaitable<void> SessionImpl::readLoop(std::shared_ptr<SessionImpl> self) {
  std::array<uint8_t, kSmallReadBuffer> small;
  io::PooledBuffer big;
  const size_t big_size = std::max(cfg_.read_buffer, 2 * kSmallReadBuffer);
  for (;;) {
    while (core_.InputPaused()) co_await reader_sig_.Wait();
    std::span<uint8_t> buf = big.empty() ? std::span<uint8_t>(small) : big.span();
    auto r = co_await conn_->ReadSome(buf);
    if (!r) {
      // After our close this is the peer closing its side, as expected.
      core_.Fail(wrap("read", r.error()));
      break;
    }
    size_t n = r.value();
    core_.Feed(BytesView(buf.data(), n), Clock::now());
    dispatch();
    if (big.empty() && n == small.size()) {
      big = io::PooledBuffer::Take(big_size);
    } else if (!big.empty() && n < small.size()) {
      big.Release();
    }
  }
  reader_done_ = true;
  close_timer_.cancel();
  conn_->Close();
  dispatch();
}

// Frames go to the connection as pieces (headers, and views of the data being written), which
// it copies or encrypts before it first suspends: the data is never joined into a batch here.
asio::awaitable<void> SessionImpl::writeLoop(std::shared_ptr<SessionImpl> self) {
  OutputBatch out;
  const size_t max_bytes = std::max<size_t>(cfg_.write_batch, 4096);
  for (;;) {
    if (core_.HasOutput()) {
      size_t n = core_.Produce(out, max_bytes);
      dispatch();
      if (n == 0) continue;
      auto r = co_await conn_->WriteV(out.parts());
      if (!r) {
        core_.Fail(wrap("write", r.error()));
        conn_->Close();
        dispatch();
        co_return;
      }
      continue;
    }
    if (core_.closed()) break;
    co_await writer_sig_.Wait();
  }
  // Everything, the go-away included, is out: tell the peer we are done.
  (void)co_await conn_->CloseWrite();
}

// The first round-trip sample, for window tuning, is taken with the first stream (FirstPing).
asio::awaitable<void> SessionImpl::keepAlive(std::shared_ptr<SessionImpl> self) {
  if (cfg_.keepalive_interval.count() <= 0) co_return;
  while (!core_.closed()) {
    keepalive_timer_.expires_after(cfg_.keepalive_interval);
    auto [ec] = co_await keepalive_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || core_.closed()) break;
    if (core_.FlushHeld()) {
      // A first ping held back with an unused stream's SYN leaves now: judge it next round.
      dispatch();
      continue;
    }
    if (!core_.Ping(Clock::now())) {
      qov::Log("yamux: keep-alive ping unanswered; closing the session");
      core_.Fail(Error("keep-alive timeout", ErrorKind::kDeadlineExceeded));
      conn_->Close();
    }
    dispatch();
  }
}

class MuxerImpl final : public Muxer {
 public:
  MuxerImpl(asio::any_io_executor ex, Config cfg) : ex_(std::move(ex)), cfg_(cfg) {}
  std::string ID() const override { return std::string(kProtocolID); }
  std::shared_ptr<MuxedConn> NewConn(std::shared_ptr<SecureConn> conn, bool initiator) override {
    return NewSession(ex_, std::move(conn), initiator, cfg_);
  }

 private:
  asio::any_io_executor ex_;
  Config cfg_;
};

}  // namespace

std::shared_ptr<Session> NewSession(asio::any_io_executor ex, std::shared_ptr<ByteStream> conn,
                                    bool initiator, Config cfg) {
  return std::make_shared<SessionImpl>(std::move(ex), std::move(conn), initiator, cfg);
}

std::shared_ptr<Muxer> NewMuxer(asio::any_io_executor ex, Config cfg) {
  return std::make_shared<MuxerImpl>(std::move(ex), cfg);
}

}  // namespace qov::libp2p::yamux
