/*
 * Lends out streams per peer and takes them back, with one mutex guarding the lists, the counters
 * and the closed flag. Get looks for a live idle entry under the lock, drops the lock to open a
 * new stream when it finds none, then locks again to record it. The wrapper it hands out leads
 * back here: Close goes to Put, while Release or plain destruction goes to Remove. A background
 * coroutine calls CleanIdle at a fixed pace until the stop context is cancelled or the pool is
 * gone. A peer whose list becomes empty is erased from the map.
 */
#include "pkg/p2p/stream_pool.h"

#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/util/log.h"

namespace qov::p2p {

using namespace libp2p;

// Scans a per-thread list of up to eight results, so no lock is needed. When the list is full the
// oldest insertion is dropped; a hit does not move its entry.
std::string ShortPeer(const PeerId& peer) {
  constexpr size_t kRemembered = 8;
  thread_local std::vector<std::pair<PeerId, std::string>> cache;
  for (const auto& [p, text] : cache) {
    if (p == peer) return text;
  }
  std::string text = ShortPeerID(peer.ToBase58());
  if (cache.size() == kRemembered) cache.erase(cache.begin());
  cache.emplace_back(peer, text);
  return text;
}

// Looks for the stream's own connection id among the host's current connections to the peer.
// Another connection to the same peer does not count, because the stream lived on the old one.
bool StreamAlive(const pooledStream& e) {
  if (e.broken) return false;
  auto host = e.host.lock();
  if (!host) return false;
  const auto& conn = e.stream->Conn();
  for (const auto& c : host->ConnsToPeer(conn.remote_peer)) {
    if (c.id == conn.id) return true;
  }
  return false;
}

StreamPool::StreamPool(int limit, Clock::duration idle, StreamPoolOptions opts)
    : max_size_(limit <= 0 ? 100 : limit),
      max_idle_(idle <= Clock::duration::zero() ? std::chrono::seconds(300) : idle),
      opts_(std::move(opts)) {}

// The cleaning loop holds only a weak pointer while it waits, so the pool can be destroyed then;
// cancelling wakes the loop at once instead of at its next deadline.
StreamPool::~StreamPool() { stop_.Cancel(); }

std::shared_ptr<StreamPool> NewStreamPool(asio::any_io_executor ex, int limit, Clock::duration idle,
                                          StreamPoolOptions opts) {
  auto pool = std::make_shared<StreamPool>(limit, idle, std::move(opts));
  asio::co_spawn(ex, pool->cleanLoop(ex), asio::detached);
  return pool;
}

asio::awaitable<void> StreamPool::cleanLoop(asio::any_io_executor ex) {
  using namespace asio::experimental::awaitable_operators;
  // The loop holds the pool only while cleaning, so dropping the pool ends it too.
  std::weak_ptr<StreamPool> weak = weak_from_this();
  // These copies live in the coroutine, because the pool may be gone after any wait. Past that
  // point its members are reached only through self.
  Context stop = stop_;
  const Clock::duration every = opts_.clean_every;
  asio::steady_timer timer(ex);
  auto next = Clock::now() + every;
  for (;;) {
    timer.expires_at(next);
    // Index 1 means the stop context won the race. Done is checked as well, for a cancel that
    // arrives just as the timer fires.
    auto r = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || stop.Wait());
    if (r.index() == 1 || stop.Done()) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    {
      // This shared lock must end before CleanIdle, which locks the same non-recursive mutex
      // exclusively.
      std::shared_lock lock(self->mu_);
      if (self->closed_) co_return;
    }
    self->CleanIdle();
    // Advances from the planned time, not from now, so passes do not drift: with a 60 s interval,
    // a pass taking 2 s still leaves the next one 60 s after the previous deadline.
    next += every;
  }
}

// Counts entries in use as well as idle ones, so both take up room under max_size_. The caller
// holds mu_.
size_t StreamPool::keptLocked() const {
  size_t n = 0;
  for (const auto& [peer, list] : streams_) n += list.size();
  return n;
}

// Closes and counts only; taking the entry out of streams_ is left to the caller, who holds mu_
// exclusively.
void StreamPool::closeEntryLocked(pooledStream& e) {
  e.stream->Close();
  closes_++;
}

std::shared_ptr<Stream> StreamPool::wrapEntry(const PeerId& peer,
                                              std::shared_ptr<pooledStream> entry) {
  return std::make_shared<PooledStream>(std::move(entry), weak_from_this(), peer);
}

Task<std::shared_ptr<Stream>> StreamPool::Get(Context ctx, Host& host, PeerId peer) {
  // Keeps the pool alive while the coroutine is suspended in the open below.
  auto self = shared_from_this();
  {
    std::unique_lock lock(mu_);
    gets_++;
    if (closed_) co_return Error("pool is closed", ErrorKind::kClosed);
    auto it = streams_.find(peer);
    if (it != streams_.end()) {
      auto now = opts_.now();
      auto& list = it->second;
      for (auto e = list.begin(); e != list.end(); ++e) {
        auto& entry = **e;
        // Expired entries are passed over and left for CleanIdle. Both places treat an idle time
        // of exactly max_idle_ as expired.
        if (entry.inUse || now - entry.lastUsed >= max_idle_) continue;
        if (StreamAlive(entry)) {
          entry.inUse = true;
          entry.lastUsed = now;
          hits_++;
          // Copies the pointer before unlocking, since the list may change as soon as the lock is
          // gone. Setting inUse under the lock is what stops a second Get from taking the same
          // entry.
          auto found = *e;
          lock.unlock();
          Log("♻️  [Pool] Reuse stream to {}", ShortPeer(peer));
          co_return wrapEntry(peer, std::move(found));
        }
        closeEntryLocked(entry);
        list.erase(e);
        if (list.empty()) streams_.erase(it);
        // The erase invalidated e, and perhaps it, so the search cannot go on. One Get drops at
        // most one dead entry and then opens a new stream.
        break;
      }
    }
    // Counted before the open, so a failed open is a miss without a create.
    misses_++;
  }

  auto opened = co_await host.NewQovStream(ctx, peer);
  if (!opened) co_return wrap("create stream", opened.error());
  auto stream = opened.value();

  // The pool may have filled or closed during the open, so both are checked afresh. Check and
  // insertion share one lock, which keeps concurrent Gets from exceeding the limit.
  std::unique_lock lock(mu_);
  creates_++;
  size_t kept = keptLocked();
  if (!closed_ && kept < static_cast<size_t>(max_size_)) {
    auto entry = std::make_shared<pooledStream>();
    entry->stream = stream;
    entry->lastUsed = opts_.now();
    entry->inUse = true;
    entry->host = host.Libp2pHostPtr();
    streams_[peer].push_back(entry);
    kept++;
    lock.unlock();
    Log("🆕 [Pool] Created new stream to {} (total: {})", ShortPeer(peer), kept);
    co_return wrapEntry(peer, std::move(entry));
  }
  bool closed = closed_;
  lock.unlock();
  // A pool closed while the stream opened keeps nothing: the caller still gets its stream.
  if (!closed) {
    Log("⚠️  [Pool] Pool full ({}/{}), returning non-pooled stream", kept, max_size_);
  }
  co_return stream;
}

void StreamPool::Put(const PeerId& peer, const std::shared_ptr<pooledStream>& entry) {
  std::unique_lock lock(mu_);
  if (closed_) {
    closeEntryLocked(*entry);
    return;
  }
  // The entry never left its list while in use, so clearing the flag is enough to offer it again.
  // The new lastUsed restarts its idle time.
  if (StreamAlive(*entry)) {
    entry->inUse = false;
    entry->lastUsed = opts_.now();
    return;
  }
  entry->stream->Close();
  auto it = streams_.find(peer);
  if (it != streams_.end()) {
    auto& list = it->second;
    for (auto e = list.begin(); e != list.end();) {
      // Other dead entries are counted by closeEntryLocked, while the returned one was closed
      // above and is counted once after the loop.
      if (*e != entry && !StreamAlive(**e)) {
        closeEntryLocked(**e);
        e = list.erase(e);
      } else if (*e == entry) {
        e = list.erase(e);
      } else {
        ++e;
      }
    }
    if (list.empty()) streams_.erase(it);
  }
  closes_++;
}

void StreamPool::Remove(const PeerId& peer, const std::shared_ptr<pooledStream>& entry) {
  std::unique_lock lock(mu_);
  auto it = streams_.find(peer);
  if (it != streams_.end()) {
    auto& list = it->second;
    for (auto e = list.begin(); e != list.end(); ++e) {
      if (*e != entry) continue;
      // The caller's pointer keeps the entry alive after the erase. Returning straight away
      // matters, because e, and possibly the list itself, no longer exists.
      list.erase(e);
      if (list.empty()) streams_.erase(it);
      closeEntryLocked(*entry);
      return;
    }
  }
  // Not kept (the pool closed meanwhile, and counted the close then).
  entry->stream->Close();
}

PoolStats StreamPool::Stats() const {
  std::shared_lock lock(mu_);
  // One lock gives a consistent snapshot. Gets can exceed hits plus misses, since a Get on a
  // closed pool raises only the first.
  return PoolStats{gets_, hits_, misses_, creates_, closes_, keptLocked()};
}

// Closes entries in use too, not just idle ones. A second call finds closed_ set and leaves the
// counters alone.
void StreamPool::Close() {
  std::unique_lock lock(mu_);
  if (!closed_) {
    closed_ = true;
    for (auto& [peer, list] : streams_) {
      for (auto& e : list) closeEntryLocked(*e);
    }
    streams_.clear();
  }
  lock.unlock();
  stop_.Cancel();
}

void StreamPool::CleanIdle() {
  // Names are collected under the lock and logged after it is released, so log output does not
  // hold up other pool calls.
  std::vector<std::string> closed_to;
  {
    std::unique_lock lock(mu_);
    if (closed_) return;
    auto now = opts_.now();
    for (auto it = streams_.begin(); it != streams_.end();) {
      auto& list = it->second;
      for (auto e = list.begin(); e != list.end();) {
        if ((*e)->inUse || now - (*e)->lastUsed < max_idle_) {
          ++e;
          continue;
        }
        closeEntryLocked(**e);
        closed_to.push_back(ShortPeer(it->first));
        e = list.erase(e);
      }
      it = list.empty() ? streams_.erase(it) : std::next(it);
    }
  }
  for (const auto& p : closed_to) Log("🧹 [Pool] Closed idle stream to {}", p);
}

// Takes the Release path, so a stream abandoned midway is closed and not offered to another
// caller.
PooledStream::~PooledStream() {
  if (!done_) Release();
}

void PooledStream::Close() {
  if (done_) return;
  // Whichever of Close and Release comes first decides the stream's fate; the later one, and the
  // destructor, then do nothing.
  done_ = true;
  if (auto pool = pool_.lock()) {
    pool->Put(pid_, ps_);
  } else {
    ps_->stream->Close();
  }
}

void PooledStream::Release() {
  if (done_) return;
  done_ = true;
  if (auto pool = pool_.lock()) {
    pool->Remove(pid_, ps_);
  } else {
    ps_->stream->Close();
  }
}

}  // namespace qov::p2p
