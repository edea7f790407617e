// StreamPool: the outbound "/qov/1.0.0" streams of the stream protocol, kept per peer. A kept
// stream is in use (handed out) or idle; Get offers an idle one again before opening a new one,
// at most maxSize streams are kept over all peers together, and a cleaning task closes streams
// idle for maxIdle. Get hands kept streams out wrapped so that Close returns them to the pool.
//
// All state is guarded by the pool's lock; no lock is held while a stream opens or across a
// co_await. Get, Put, Remove and the cleaner query the host, so call them on the network thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <shared_mutex>

#include "pkg/libp2p/core/stream.h"
#include "pkg/p2p/host.h"
#include "pkg/util/context.h"

namespace qov::p2p {

using Clock = std::chrono::steady_clock;

// One kept stream. The host is kept to tell whether the stream's connection still exists.
struct pooledStream {
  std::shared_ptr<libp2p::Stream> stream;
  Clock::time_point lastUsed;
  bool inUse = false;
  std::weak_ptr<libp2p::Host> host;
  std::atomic<bool> broken{false};  // reset through its wrapper: never offered again
};

struct PoolStats {
  uint64_t gets = 0, hits = 0, misses = 0, creates = 0, closes = 0;
  size_t kept = 0;
};

struct StreamPoolOptions {
  Clock::duration clean_every = std::chrono::seconds(60);
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

class StreamPool : public std::enable_shared_from_this<StreamPool> {
 public:
  // Use NewStreamPool.
  StreamPool(int limit, Clock::duration idle, StreamPoolOptions opts);
  ~StreamPool();

  // An idle kept stream to peer (a hit), or a new one (a miss): kept and in use while the pool
  // has room, otherwise returned unwrapped ("non-pooled"). Errors: "pool is closed",
  // "create stream: <why>". Safe to cancel.
  libp2p::Task<std::shared_ptr<libp2p::Stream>> Get(Context ctx, Host& host, libp2p::PeerId peer);
  // Returns an entry (the wrapper's Close): idle again when its stream is alive, else closed
  // together with every dead entry of that peer; closed when the pool is closed.
  void Put(const libp2p::PeerId& peer, const std::shared_ptr<pooledStream>& entry);
  // Takes the entry out of the pool for good and closes its stream (a stream that must not be
  // offered again). Does nothing for an entry the pool no longer keeps, except closing it.
  void Remove(const libp2p::PeerId& peer, const std::shared_ptr<pooledStream>& entry);
  PoolStats Stats() const;
  // Closes every kept stream; later Gets fail, later Puts close their stream.
  void Close();

  // One pass of the cleaning task: closes the streams idle for maxIdle or longer.
  void CleanIdle();
  int MaxSize() const { return max_size_; }
  Clock::duration MaxIdle() const { return max_idle_; }

 private:
  friend std::shared_ptr<StreamPool> NewStreamPool(asio::any_io_executor, int, Clock::duration,
                                                   StreamPoolOptions);
  asio::awaitable<void> cleanLoop(asio::any_io_executor ex);
  size_t keptLocked() const;
  void closeEntryLocked(pooledStream& e);
  std::shared_ptr<libp2p::Stream> wrapEntry(const libp2p::PeerId& peer,
                                            std::shared_ptr<pooledStream> entry);

  mutable std::shared_mutex mu_;
  std::map<libp2p::PeerId, std::list<std::shared_ptr<pooledStream>>> streams_;
  const int max_size_;
  const Clock::duration max_idle_;
  bool closed_ = false;
  uint64_t gets_ = 0, hits_ = 0, misses_ = 0, creates_ = 0, closes_ = 0;
  StreamPoolOptions opts_;
  Context stop_ = Context::WithCancel(Context::Background());
};

// A stream that Get handed out from the pool: Close returns it to the pool (the stream stays
// open), Release takes it out of the pool and closes it. Everything else reaches the stream.
// A wrapper dropped without either is released, so no entry stays in use for ever.
class PooledStream final : public libp2p::Stream {
 public:
  PooledStream(std::shared_ptr<pooledStream> ps, std::weak_ptr<StreamPool> pool, libp2p::PeerId pid)
      : ps_(std::move(ps)), pool_(std::move(pool)), pid_(std::move(pid)) {}
  ~PooledStream() override;

  libp2p::Task<size_t> ReadSome(std::span<uint8_t> buf) override {
    return ps_->stream->ReadSome(buf);
  }
  libp2p::Task<void> Write(BytesView data) override { return ps_->stream->Write(data); }
  libp2p::Task<void> CloseWrite() override { return ps_->stream->CloseWrite(); }
  // Returns the stream to the pool; the stream itself stays open.
  void Close() override;
  // Resets the stream; its entry is dropped when the wrapper is closed or released.
  void Reset() override {
    ps_->broken = true;
    ps_->stream->Reset();
  }
  const std::string& Protocol() const override { return ps_->stream->Protocol(); }
  const libp2p::ConnInfo& Conn() const override { return ps_->stream->Conn(); }
  // Takes the stream out of the pool and closes it.
  void Release();

 private:
  std::shared_ptr<pooledStream> ps_;
  std::weak_ptr<StreamPool> pool_;
  libp2p::PeerId pid_;
  bool done_ = false;
};

// A limit of 0 or less means 100, an idle time of 0 or less 300 s. Starts the cleaning task on
// ex (first pass after opts.clean_every), which ends when the pool closes or is destroyed.
std::shared_ptr<StreamPool> NewStreamPool(asio::any_io_executor ex, int limit, Clock::duration idle,
                                          StreamPoolOptions opts = {});

// The short form of a peer ID for log lines ("<peer.ID 12*abcdef>"). Remembers the last few
// per thread: base58 encoding a peer ID for every envelope's log lines is not free.
std::string ShortPeer(const libp2p::PeerId& peer);

// Whether the stream's connection is still open on its host (and it was not reset by us).
bool StreamAlive(const pooledStream& e);

}  // namespace qov::p2p
