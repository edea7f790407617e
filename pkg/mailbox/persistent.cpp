#include "pkg/mailbox/persistent.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/util/file.h"
#include "pkg/util/gofmt.h"
#include "pkg/util/log.h"

namespace qov::mailbox {

namespace {

constexpr std::string_view kKeyPrefix = "mail:";

asio::awaitable<void> hop(asio::any_io_executor to) {
  co_await asio::post(asio::bind_executor(to, asio::use_awaitable));
}

// mkdir -p with mode 0755 for every directory it creates.
Result<void> makeDirs(const std::string& dir) {
  if (dir.empty()) return Error("mkdir : no such file or directory", ErrorKind::kIo);
  for (size_t pos = 1;; pos++) {
    pos = dir.find('/', pos);
    std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      return Error(fmt::format("mkdir {}: {}", part, ErrnoText(errno)), ErrorKind::kIo);
    }
    if (pos == std::string::npos) break;
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Error(fmt::format("mkdir {}: not a directory", dir), ErrorKind::kIo);
  }
  return Ok();
}

std::string localDate(int64_t unix_ms) {
  std::time_t t = static_cast<std::time_t>(unix_ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

int64_t systemNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string MailKey(std::string_view did, std::string_view message_id) {
  std::string key;
  key.reserve(kKeyPrefix.size() + did.size() + 1 + message_id.size());
  key += kKeyPrefix;
  key += did;
  key += '\n';
  key += message_id;
  return key;
}

PersistentMailServer::PersistentMailServer(asio::any_io_executor ex, std::string data_dir,
                                           std::chrono::seconds ttl, MailServerOptions opts,
                                           std::unique_ptr<ExpiringStore> db)
    : ex_(ex),
      disk_(opts.disk ? opts.disk : ex),
      data_dir_(std::move(data_dir)),
      ttl_(ttl),
      opts_(std::move(opts)),
      db_(std::move(db)) {}

Result<std::shared_ptr<PersistentMailServer>> NewPersistentMailServer(asio::any_io_executor ex,
                                                                      std::string data_dir,
                                                                      std::chrono::seconds ttl,
                                                                      MailServerOptions opts) {
  if (auto made = makeDirs(data_dir); !made) return wrap("create data dir", made.error());
  auto db = ExpiringStore::Open(data_dir);
  if (!db) return db.error();
  if (ttl.count() == 0) ttl = kDefaultMailTTL;
  auto server = std::make_shared<PersistentMailServer>(ex, std::move(data_dir), ttl,
                                                       std::move(opts), std::move(db).value());
  if (auto r = server->rebuildIndex(); !r) {
    Log("⚠️ Failed to rebuild index: {}", r.error().message());
  }
  server->startPruneLoop();
  Log("📬 PersistentMailServer started: {} (TTL: {})", server->data_dir_, FormatDuration(ttl));
  return server;
}

int64_t PersistentMailServer::now() const { return opts_.now_ms ? opts_.now_ms() : systemNowMs(); }

Result<void> PersistentMailServer::rebuildIndex() {
  std::unique_lock lock(mu_);
  return db_->View([&](ExpiringStore::Reader& r) -> Result<void> {
    return r.Scan(kKeyPrefix, now(), [&](std::string_view key, int64_t, std::string_view) {
      std::string_view rest = key.substr(kKeyPrefix.size());
      size_t nl = rest.find('\n');
      if (nl == std::string_view::npos || nl == 0) return true;  // no DID part
      mailbox_index_[std::string(rest.substr(0, nl))].emplace_back(key);
      stats_.TotalMessages++;
      return true;
    });
  });
}

void PersistentMailServer::startPruneLoop() {
  std::weak_ptr<PersistentMailServer> weak = weak_from_this();
  auto loop = [](std::weak_ptr<PersistentMailServer> weak, Context life,
                 std::chrono::milliseconds every) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      timer.expires_after(every);
      auto woke = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || life.Wait());
      if (woke.index() == 1) co_return;
      auto self = weak.lock();
      if (!self) co_return;
      co_await self->Prune(Context::Background());
    }
  };
  asio::co_spawn(ex_, loop(weak, life_, opts_.prune_interval), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      Log("❌ mail prune loop failed: {}", ex.what());
    }
  });
}

// ---- store ----------------------------------------------------------------------------------

libp2p::Task<void> PersistentMailServer::commit(ExpiringStore::Put put) {
  auto self = shared_from_this();
  auto initiate = [self](auto handler, ExpiringStore::Put put) {
    using Handler = decltype(handler);
    // The disk thread only posts to the waiter's executor. The handler and the work that keeps
    // that executor's context running are taken out and dropped on that executor, so nothing
    // of the waiter's context is touched on the disk thread after the post.
    struct Waiter {
      asio::any_io_executor ex;
      asio::any_io_executor work;
      std::optional<Handler> handler;
    };
    auto w = std::make_shared<Waiter>();
    w->ex = asio::get_associated_executor(handler, self->ex_);
    w->work = asio::prefer(w->ex, asio::execution::outstanding_work.tracked);
    w->handler.emplace(std::move(handler));
    self->enqueue({std::move(put), [w](Result<void> r) {
                     asio::post(w->ex, [w, r = std::move(r)]() mutable {
                       Handler h = std::move(*w->handler);
                       w->handler.reset();
                       asio::any_io_executor work = std::move(w->work);
                       std::move(h)(std::move(r));
                     });
                   }});
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<void>)>(
      initiate, asio::use_awaitable, std::move(put));
}

void PersistentMailServer::enqueue(PendingPut p) {
  bool start = false;
  {
    std::lock_guard lock(commit_mu_);
    queue_.push_back(std::move(p));
    if (!committing_) start = committing_ = true;
  }
  if (start) asio::post(disk_, [self = shared_from_this()] { self->commitLoop(); });
}

// One transaction and one sync for everything queued meanwhile; each waiter hears the outcome
// of the transaction that carried its entry.
void PersistentMailServer::commitLoop() {
  for (;;) {
    std::vector<PendingPut> batch;
    {
      std::lock_guard lock(commit_mu_);
      if (queue_.empty()) {
        committing_ = false;
        return;
      }
      batch.swap(queue_);
    }
    std::vector<ExpiringStore::Put> puts;
    puts.reserve(batch.size());
    for (auto& p : batch) puts.push_back(std::move(p.put));
    Result<void> r = db_->PutBatch(puts);
    for (auto& p : batch) p.done(r);
  }
}

libp2p::Task<void> PersistentMailServer::Store(Context ctx, std::string receiver_did,
                                               Envelope env) {
  auto self = shared_from_this();
  std::string bin;
  if (!env.SerializeToString(&bin)) {
    co_return wrap("marshal envelope", Error("proto: cannot marshal envelope"));
  }
  // The first line feed of a key ends its DID part, so a DID with one would land in another
  // mailbox after a restart.
  if (receiver_did.find('\n') != std::string::npos) {
    co_return Error("invalid receiver DID", ErrorKind::kInvalidArgument);
  }
  if (bin.size() > MaxFetchableEnvelopeSize()) {
    co_return Error(fmt::format("envelope too large ({} bytes)", bin.size()), ErrorKind::kLimit);
  }
  std::string key = MailKey(receiver_did, env.message_id());
  if (key.size() > db_->MaxKeySize()) {
    co_return wrap("db write", Error("key too long", ErrorKind::kLimit));
  }
  {
    std::unique_lock lock(mu_);
    auto it = mailbox_index_.find(receiver_did);
    size_t held = it == mailbox_index_.end() ? 0 : it->second.size();
    int& flying = in_flight_[receiver_did];
    if (held + flying >= kMailboxLimit) {
      if (flying == 0) in_flight_.erase(receiver_did);
      co_return Error(fmt::format("mailbox full ({} messages)", kMailboxLimit), ErrorKind::kLimit);
    }
    flying++;
  }
  int64_t expiry = now() + std::chrono::duration_cast<std::chrono::milliseconds>(ttl_).count();
  size_t size = bin.size();
  // Named first: g++ 12 destroys a braced temporary inside co_await twice.
  ExpiringStore::Put put{key, std::move(bin), expiry};
  auto written = co_await commit(std::move(put));
  {
    std::unique_lock lock(mu_);
    if (--in_flight_[receiver_did] == 0) in_flight_.erase(receiver_did);
    if (written) {
      mailbox_index_[receiver_did].push_back(key);
      stats_.TotalMessages++;
      stats_.TotalSize += static_cast<int64_t>(size);
      stats_.StoreCount++;
    }
  }
  if (!written) co_return wrap("db write", written.error());
  Log("📬 Stored mail for {}: {} (expires: {})", CutBytes(receiver_did, 20),
      CutBytes(env.message_id(), 16), localDate(expiry));
  co_return Ok();
}

// ---- fetch and ack --------------------------------------------------------------------------

libp2p::Task<std::vector<Envelope>> PersistentMailServer::Fetch(Context ctx,
                                                                std::string receiver_did) {
  auto self = shared_from_this();
  std::vector<std::string> keys;
  {
    std::shared_lock lock(mu_);
    auto it = mailbox_index_.find(receiver_did);
    if (it == mailbox_index_.end() || it->second.empty()) co_return std::vector<Envelope>();
    keys = it->second;
  }
  auto net = co_await asio::this_coro::executor;
  co_await hop(disk_);
  std::vector<Envelope> out;
  out.reserve(keys.size());
  int64_t at = now();
  auto read = db_->View([&](ExpiringStore::Reader& r) -> Result<void> {
    for (const auto& key : keys) {
      auto got = r.Get(key, at);
      if (!got && got.error().kind() != ErrorKind::kProtocol) return got.error();
      if (got && !got.value()) continue;  // expired or deleted
      Envelope env;
      if (!got || !env.ParseFromArray(got.value()->data(), static_cast<int>(got.value()->size()))) {
        Log("⚠️ Failed to unmarshal: {}",
            got ? "proto: cannot parse invalid wire-format data" : got.error().message());
        continue;
      }
      out.push_back(std::move(env));
    }
    return Ok();
  });
  co_await hop(net);
  if (!read) co_return wrap("db read", read.error());
  {
    std::unique_lock lock(mu_);
    stats_.FetchCount++;
  }
  Log("📬 Fetched {} mails for {}", out.size(), CutBytes(receiver_did, 20));
  co_return out;
}

libp2p::Task<void> PersistentMailServer::Ack(Context ctx, std::string receiver_did,
                                             std::vector<std::string> message_ids) {
  auto self = shared_from_this();
  std::vector<std::string> keys;
  keys.reserve(message_ids.size());
  for (const auto& id : message_ids) keys.push_back(MailKey(receiver_did, id));
  // The delete happens before the index changes, with no lock held: the network thread never
  // waits on a disk sync. A failed delete leaves the entry to expire.
  auto net = co_await asio::this_coro::executor;
  co_await hop(disk_);
  (void)db_->DeleteBatch(keys);
  co_await hop(net);
  {
    std::unique_lock lock(mu_);
    std::unordered_set<std::string> gone(keys.begin(), keys.end());
    auto& list = mailbox_index_[receiver_did];
    std::erase_if(list, [&](const std::string& k) { return gone.contains(k); });
    stats_.TotalMessages -= static_cast<int64_t>(message_ids.size());
  }
  Log("📬 Acked {} mails for {}", message_ids.size(), CutBytes(receiver_did, 20));
  co_return Ok();
}

// ---- prune ----------------------------------------------------------------------------------

Result<std::vector<std::string>> PersistentMailServer::goneKeys(
    const std::vector<std::string>& candidates) {
  std::vector<std::string> gone;
  int64_t at = now();
  auto read = db_->View([&](ExpiringStore::Reader& r) -> Result<void> {
    for (const auto& key : candidates) {
      auto got = r.Get(key, at);
      if (got && !got.value()) gone.push_back(key);  // other outcomes keep the entry
    }
    return Ok();
  });
  if (!read) return read.error();
  return gone;
}

asio::awaitable<int64_t> PersistentMailServer::Prune(Context ctx) {
  auto self = shared_from_this();
  std::vector<std::string> keys;
  {
    std::shared_lock lock(mu_);
    std::unordered_set<std::string> seen;
    for (const auto& [did, list] : mailbox_index_) {
      for (const auto& k : list) {
        if (seen.insert(k).second) keys.push_back(k);
      }
    }
  }
  auto net = co_await asio::this_coro::executor;
  co_await hop(disk_);
  // Expired entries leave the disk, indexed or not (an entry whose delete failed at ack time, or
  // one that expired while the node was down, is in no index).
  (void)db_->DeleteExpired(kKeyPrefix, now());
  int64_t removed = 0;
  auto candidates = goneKeys(keys);
  if (candidates && !candidates.value().empty()) {
    std::unique_lock lock(mu_);
    // A candidate may have been stored again since it was read: check once more under the lock.
    auto gone = goneKeys(candidates.value());
    if (gone) {
      std::unordered_set<std::string> drop(gone.value().begin(), gone.value().end());
      for (auto& [did, list] : mailbox_index_) {
        removed += std::erase_if(list, [&](const std::string& k) { return drop.contains(k); });
      }
      stats_.TotalMessages -= removed;
      stats_.PruneCount += removed;
    }
  }
  co_await hop(net);
  if (removed > 0) Log("🗑️ Pruned {} expired mails", removed);
  co_return removed;
}

// ---- counters and close ---------------------------------------------------------------------

Stats PersistentMailServer::GetStats() const {
  std::shared_lock lock(mu_);
  return stats_;
}

int64_t PersistentMailServer::GetMailboxCount() const {
  std::shared_lock lock(mu_);
  return static_cast<int64_t>(mailbox_index_.size());
}

Result<void> PersistentMailServer::Close() {
  life_.Cancel();
  db_->Close();
  return Ok();
}

}  // namespace qov::mailbox
