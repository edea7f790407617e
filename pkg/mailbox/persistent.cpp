/*
 * Keeps encoded envelopes on disk for receivers who fetch them later, with an index in memory that
 * answers what is held and who is charged for it. A store checks its limits and reserves space
 * under mu_, hands the entry to a queue that commitLoop writes in batches, then turns the
 * reservation into an index entry or gives it back. Fetch and Prune copy keys out of the index and
 * read the disk without the lock; Ack deletes on disk before it trims the index. Coroutines hop to
 * disk_ for blocking work and back before they go on. At start the index is rebuilt from disk.
 */
#include "pkg/mailbox/persistent.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/p2p/sign.h"
#include "pkg/util/file.h"
#include "pkg/util/gofmt.h"
#include "pkg/util/log.h"

namespace qov::mailbox {

namespace {

// The index rebuild and the expiry sweep scan by this prefix, so entries under another one would
// be neither indexed nor removed.
constexpr std::string_view kKeyPrefix = "mail:";

// The coroutine keeps running on the target after this returns, so callers note their own executor
// first and hop back to it when the blocking part is done.
asio::awaitable<void> hop(asio::any_io_executor to) {
  co_await asio::post(asio::bind_executor(to, asio::use_awaitable));
}

// mkdir -p with mode 0755 for every directory it creates.
Result<void> makeDirs(const std::string& dir) {
  if (dir.empty()) return Error("mkdir : no such file or directory", ErrorKind::kIo);
  // Starts at 1 so that the leading slash of an absolute path is not taken for an empty name:
  // "/a/b" creates "/a", then "/a/b".
  for (size_t pos = 1;; pos++) {
    pos = dir.find('/', pos);
    std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      return Error(fmt::format("mkdir {}: {}", part, ErrnoText(errno)), ErrorKind::kIo);
    }
    if (pos == std::string::npos) break;
  }
  // EEXIST is also what mkdir reports when a plain file has the name, so the final path is checked
  // to be a directory.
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

// Quota owners other than a verified sender's DID or a storing peer ("peer:<peer ID>").
constexpr std::string_view kLocalOwner = "local";  // the node's own stores
constexpr std::string_view kUnknownOwner = "unknown";  // untagged entries without a sender

// The sender_did of an encoded envelope, read without decoding the rest; empty when there is
// none or the bytes do not parse.
std::string peekSenderDID(std::string_view bin) {
  using google::protobuf::internal::WireFormatLite;
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bin.data()),
                                            static_cast<int>(bin.size()));
  std::string sender;
  for (;;) {
    uint32_t tag = in.ReadTag();
    if (tag == 0) return sender;
    if (WireFormatLite::GetTagFieldNumber(tag) == Envelope::kSenderDidFieldNumber &&
        WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      // A repeated field overwrites the earlier value, so the last one counts, as in a full
      // protobuf parse. Stopping at the first could name another sender than the decoded envelope
      // does.
      if (!WireFormatLite::ReadString(&in, &sender)) return {};
      continue;
    }
    if (!WireFormatLite::SkipField(&in, tag)) return {};
  }
}

// Wall-clock time rather than a steady clock, because expiries are kept on disk and must still
// mean the same after a restart.
int64_t systemNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// MailKey("did:a", "m1") gives "mail:did:a", a line feed, then "m1". Readers split at the first
// line feed, so the DID must not contain one, while a message id may.
std::string MailKey(std::string_view did, std::string_view message_id) {
  std::string key;
  key.reserve(kKeyPrefix.size() + did.size() + 1 + message_id.size());
  key += kKeyPrefix;
  key += did;
  key += '\n';
  key += message_id;
  return key;
}

// Without a disk executor the blocking work runs on ex. opts is read for disk_ and moved into
// opts_, so disk_ has to be declared before opts_ in the class.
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
  // The order matters: the store opens only in an existing directory, and the index is filled
  // before the prune loop starts. The loop needs the server to be owned by a shared_ptr already,
  // so it cannot start in the constructor.
  if (auto made = makeDirs(data_dir); !made) return wrap("create data dir", made.error());
  auto db = ExpiringStore::Open(data_dir);
  if (!db) return db.error();
  // Zero asks for the default; taken literally, it would make mail expire the moment it is stored.
  if (ttl.count() == 0) ttl = kDefaultMailTTL;
  auto server = std::make_shared<PersistentMailServer>(ex, std::move(data_dir), ttl,
                                                       std::move(opts), std::move(db).value());
  // A failed rebuild does not stop the start: the server runs with the entries indexed until then.
  if (auto r = server->rebuildIndex(); !r) {
    Log("⚠️ Failed to rebuild index: {}", r.error().message());
  }
  server->startPruneLoop();
  Log("📬 PersistentMailServer started: {} (TTL: {})", server->data_dir_, FormatDuration(ttl));
  return server;
}

// Expiries are both set and tested by this clock, so one supplied in the options shifts them
// together.
int64_t PersistentMailServer::now() const { return opts_.now_ms ? opts_.now_ms() : systemNowMs(); }

Result<void> PersistentMailServer::rebuildIndex() {
  std::unique_lock lock(mu_);
  return db_->View([&](ExpiringStore::Reader& r) -> Result<void> {
    // Expired entries are left out by the scan. One with a damaged header is indexed too, with its
    // raw bytes as the value, so the space it takes is counted.
    return r.ScanEntries(kKeyPrefix, now(), [&](const ExpiringStore::EntryView& e) {
      std::string_view rest = e.key.substr(kKeyPrefix.size());
      // For "mail:did:a" + line feed + "m1" the rest starts with "did:a" and the line feed is at
      // 5, so the mailbox is the first five characters.
      size_t nl = rest.find('\n');
      if (nl == std::string_view::npos || nl == 0) return true;  // no DID part
      IndexEntry entry;
      entry.key = std::string(e.key);
      entry.sender_did = peekSenderDID(e.value);
      // Entries written before owners were kept count against the sender they name.
      entry.owner = !e.tag.empty()            ? std::string(e.tag)
                    : !entry.sender_did.empty() ? entry.sender_did
                                                : std::string(kUnknownOwner);
      entry.envelope_size = static_cast<int64_t>(e.value.size());
      stored_bytes_ += entry.Bytes();
      sender_bytes_[entry.owner] += entry.Bytes();
      // The entry is moved away here, so the counters above have to read it first.
      mailbox_index_[std::string(rest.substr(0, nl))].push_back(std::move(entry));
      stats_.TotalMessages++;
      return true;
    });
  });
}

void PersistentMailServer::startPruneLoop() {
  std::weak_ptr<PersistentMailServer> weak = weak_from_this();
  // The weak pointer and context are parameters, not captures: parameters are kept in the
  // coroutine's frame, while the lambda object is gone before the first timer fires.
  auto loop = [](std::weak_ptr<PersistentMailServer> weak, Context life,
                 std::chrono::milliseconds every) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      timer.expires_after(every);
      // Whichever finishes first cancels the other. Index 1 means life_ was cancelled, which ends
      // the loop without another prune.
      auto woke = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || life.Wait());
      if (woke.index() == 1) co_return;
      // A strong reference is held only for the length of one prune, so a sleeping loop does not
      // keep the server alive.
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
  // Makes the callback-based queue awaitable: the coroutine is suspended, its handler travels with
  // the entry, and commitLoop's outcome resumes it.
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
    // Shared between the queued callback and the function posted from it. The disk thread may let
    // go last, and by then the handler and the tracked work have been moved out.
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
  // The outcome comes back as a value, so a failed write is a Result to inspect and not an
  // exception.
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<void>)>(
      initiate, asio::use_awaitable, std::move(put));
}

void PersistentMailServer::enqueue(PendingPut p) {
  bool start = false;
  {
    std::lock_guard lock(commit_mu_);
    queue_.push_back(std::move(p));
    // The flag changes under the same lock as the queue, so only one commitLoop runs at a time; a
    // later entry just joins the queue of the running one.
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
      // Finding the queue empty and clearing the flag must be one step. An entry queued in between
      // would see a loop still running, start none, and wait for good.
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
    // Runs without commit_mu_, so stores go on queueing during the sync: three that arrive
    // meanwhile share the next transaction. One bad entry fails its whole batch, which is why
    // store checks key lengths beforehand.
    Result<void> r = db_->PutBatch(puts);
    for (auto& p : batch) p.done(r);
  }
}

libp2p::Task<void> PersistentMailServer::Store(Context ctx, std::string receiver_did,
                                               Envelope env) {
  // The owner given here is only a fallback: an envelope with a verified signature is charged to
  // its sender.
  return store(std::string(kLocalOwner), std::move(receiver_did), std::move(env));
}

libp2p::Task<void> PersistentMailServer::StoreFrom(Context ctx, libp2p::PeerId storer,
                                                   std::string receiver_did, Envelope env) {
  // An unsigned envelope is charged to the peer that delivered it, or to the local owner when no
  // peer is given.
  std::string owner = storer.empty() ? std::string(kLocalOwner) : "peer:" + storer.ToBase58();
  return store(std::move(owner), std::move(receiver_did), std::move(env));
}

asio::awaitable<bool> PersistentMailServer::senderVerified(const Envelope& env) {
  // Without a sender or a signature there is nothing to check, so the trip to the disk executor is
  // saved.
  if (env.sender_did().empty() || env.signature().empty()) co_return false;
  // A verification costs as much as a short disk write: off the network thread.
  auto net = co_await asio::this_coro::executor;
  co_await hop(disk_);
  auto verdict = p2p::VerifyEnvelopeSimple(env);
  co_await hop(net);
  // An error from the check counts as not verified.
  co_return verdict && verdict.value();
}

// The caller holds mu_ exclusively. An owner whose bytes reach zero is erased, so the map does not
// grow with owners that no longer hold anything.
void PersistentMailServer::release(const std::string& owner, int64_t bytes) {
  stored_bytes_ -= bytes;
  auto it = sender_bytes_.find(owner);
  if (it == sender_bytes_.end()) return;
  it->second -= bytes;
  if (it->second <= 0) sender_bytes_.erase(it);
}

libp2p::Task<void> PersistentMailServer::store(std::string owner_if_unsigned,
                                               std::string receiver_did, Envelope env) {
  auto self = shared_from_this();
  std::string bin;
  if (!env.SerializeToString(&bin)) {
    co_return wrap("marshal envelope", Error("proto: cannot marshal envelope"));
  }
  // Mail for anything but a mailbox owner's DID could never be fetched, and the first line
  // feed of a key ends its DID part.
  if (auto valid = CheckReceiverDID(receiver_did); !valid) co_return valid.error();
  // Fetch leaves behind an envelope that cannot fit an answer frame, so one too large is refused
  // up front.
  if (bin.size() > MaxFetchableEnvelopeSize()) {
    co_return Error(fmt::format("envelope too large ({} bytes)", bin.size()), ErrorKind::kLimit);
  }
  std::string key = MailKey(receiver_did, env.message_id());
  // LMDB would refuse the key during the put, and that would fail the other stores in the same
  // batch as well.
  if (key.size() > db_->MaxKeySize()) {
    co_return wrap("db write", Error("key too long", ErrorKind::kLimit));
  }
  // Done before mu_ is taken, since the check suspends. Only a proven sender is charged under its
  // DID; a name merely stated in the envelope costs that DID nothing.
  const bool verified = co_await senderVerified(env);
  const std::string owner = verified ? env.sender_did() : std::move(owner_if_unsigned);
  const int64_t bytes = static_cast<int64_t>(key.size() + bin.size());
  bool counted = false;  // a new entry, counted against the mailbox limit while under way
  {
    std::unique_lock lock(mu_);
    // Points into the mailbox's vector, so it is valid only while this lock is held and is not
    // used after the write.
    const IndexEntry* held = nullptr;
    auto box = mailbox_index_.find(receiver_did);
    if (box != mailbox_index_.end()) {
      for (const auto& e : box->second) {
        if (e.key == key) held = &e;
      }
    }
    auto flying = flying_keys_.find(key);
    // An id already stored or being written may be replaced only by a verified envelope from the
    // same sender. An unsigned repeat is refused, even with identical content.
    if (held || flying != flying_keys_.end()) {
      const std::string& before = held ? held->sender_did : flying->second.sender_did;
      if (!verified || env.sender_did() != before) {
        co_return Error("message id already stored", ErrorKind::kInvalidArgument);
      }
    }
    if (!held) {
      // Stores under way count as well, or parallel ones could all pass the test and overfill the
      // mailbox. A replacement adds no message and skips it.
      size_t n = box == mailbox_index_.end() ? 0 : box->second.size();
      auto f = in_flight_.find(receiver_did);
      if (n + (f == in_flight_.end() ? 0 : f->second) >= kMailboxLimit) {
        co_return Error(fmt::format("mailbox full ({} messages)", kMailboxLimit),
                        ErrorKind::kLimit);
      }
    }
    // A replacement is judged by its net growth: with 900 bytes stored, a quota of 1000 and 350
    // bytes replacing 300, the test sees 900 - 300 + 350 = 950 and passes.
    int64_t freed = held ? held->Bytes() : 0;
    if (stored_bytes_ - freed + bytes > opts_.total_quota) {
      co_return Error(fmt::format("mail storage full ({} bytes)", opts_.total_quota),
                      ErrorKind::kLimit);
    }
    auto used = sender_bytes_.find(owner);
    int64_t mine = used == sender_bytes_.end() ? 0 : used->second;
    // The old bytes help only the owner they were charged to. If the replacement has another
    // owner, its full size counts.
    if (held && held->owner == owner) mine -= freed;
    if (mine + bytes > opts_.sender_quota) {
      co_return Error(fmt::format("sender quota exceeded ({} bytes)", opts_.sender_quota),
                      ErrorKind::kLimit);
    }
    // The first change to shared state, so the refusals above have nothing to undo. The replaced
    // entry stays charged until the write succeeds: the example above shows 1250 bytes meanwhile,
    // then 950.
    stored_bytes_ += bytes;
    sender_bytes_[owner] += bytes;
    // Several stores of one key may overlap; the count keeps the record until the last has
    // finished. The rule above lets only the same sender join, so the name does not change.
    auto& fk = flying_keys_[key];
    fk.sender_did = env.sender_did();
    fk.stores++;
    if (!held) {
      in_flight_[receiver_did]++;
      counted = true;
    }
  }
  // With a TTL of 60 seconds, mail stored at 1000 ms expires at 61000 ms.
  int64_t expiry = now() + std::chrono::duration_cast<std::chrono::milliseconds>(ttl_).count();
  // Taken now because the next step moves the bytes away.
  size_t size = bin.size();
  // Named first: g++ 12 destroys a braced temporary inside co_await twice.
  ExpiringStore::Put put{key, std::move(bin), expiry, owner};
  auto written = co_await commit(std::move(put));
  {
    std::unique_lock lock(mu_);
    // The slot and the key record are given up whether or not the write succeeded; left behind,
    // they would count against the mailbox and block the id.
    if (counted && --in_flight_[receiver_did] == 0) in_flight_.erase(receiver_did);
    if (auto fk = flying_keys_.find(key); fk != flying_keys_.end() && --fk->second.stores == 0) {
      flying_keys_.erase(fk);
    }
    if (written) {
      IndexEntry entry{key, env.sender_did(), owner, static_cast<int64_t>(size)};
      auto& list = mailbox_index_[receiver_did];
      // Searched afresh, since the mailbox may have changed during the write: an overlapping store
      // may have added the key, or an ack removed it.
      auto same = std::find_if(list.begin(), list.end(),
                               [&](const IndexEntry& e) { return e.key == key; });
      if (same != list.end()) {
        // The disk holds one entry under the key: so does the index.
        release(same->owner, same->Bytes());
        *same = std::move(entry);
      } else {
        list.push_back(std::move(entry));
        stats_.TotalMessages++;
      }
      stats_.TotalSize += static_cast<int64_t>(size);
      stats_.StoreCount++;
    } else {
      // Nothing was written, so the reservation is returned in full; an entry that was to be
      // replaced keeps its own charge.
      release(owner, bytes);
    }
  }
  if (!written) co_return wrap("db write", written.error());
  Log("📬 Stored mail for {}: {} (expires: {})", LogSafe(CutBytes(receiver_did, 20)),
      LogSafe(CutBytes(env.message_id(), 16)), localDate(expiry));
  co_return Ok();
}

// ---- fetch and ack --------------------------------------------------------------------------

libp2p::Task<std::vector<Envelope>> PersistentMailServer::Fetch(Context ctx,
                                                                std::string receiver_did) {
  auto self = shared_from_this();
  struct Wanted {
    std::string key;
    int64_t size;
  };
  std::vector<Wanted> keys;
  {
    // Keys are copied because the lock cannot be held across the hop. They keep the order in which
    // entries joined the index, and answers follow it.
    std::shared_lock lock(mu_);
    auto it = mailbox_index_.find(receiver_did);
    if (it == mailbox_index_.end() || it->second.empty()) co_return std::vector<Envelope>();
    keys.reserve(it->second.size());
    for (const auto& e : it->second) keys.push_back({e.key, e.envelope_size});
  }
  auto net = co_await asio::this_coro::executor;
  co_await hop(disk_);
  std::vector<Envelope> out;
  int64_t at = now();
  // Reads stop at the first envelope that would not fit the answer frame: a mailbox may hold
  // far more than one answer carries, and the rest waits for the next fetch.
  size_t b64_total = 0;
  // Asks whether one more envelope of this size still fits, counting those already taken and the
  // base64 form they travel in.
  auto fits = [&](size_t size) {
    return FetchAnswerSize(out.size() + 1, b64_total + Base64Size(size)) <= kMaxMessageSize;
  };
  auto read = db_->View([&](ExpiringStore::Reader& r) -> Result<void> {
    for (const auto& want : keys) {
      size_t size = static_cast<size_t>(want.size);
      // Measured against an otherwise empty answer, to tell mail that never fits from mail that
      // merely does not fit this time; the latter ends the loop below.
      if (FetchAnswerSize(1, Base64Size(size)) > kMaxMessageSize) {
        // Too large to travel at all; later envelopes must not wait behind it.
        Log("⚠️ Mail {} ({} bytes) is too large for a fetch answer; left on the server",
            LogSafe(CutBytes(want.key.substr(want.key.find('\n') + 1), 16)), size);
        continue;
      }
      // Uses the size from the index, so mail that would not fit is not read from disk.
      if (!fits(size)) break;
      auto got = r.Get(want.key, at);
      // A damaged header concerns one entry, which is logged and skipped below; another error from
      // the store ends the whole fetch.
      if (!got && got.error().kind() != ErrorKind::kProtocol) return got.error();
      if (got && !got.value()) continue;  // expired or deleted
      Envelope env;
      // When got failed, the parse is not attempted. Parsing copies the fields, so the envelope
      // outlives the read transaction.
      if (!got || !env.ParseFromArray(got.value()->data(), static_cast<int>(got.value()->size()))) {
        Log("⚠️ Failed to unmarshal: {}",
            got ? "proto: cannot parse invalid wire-format data" : got.error().message());
        continue;
      }
      // Encoding a parsed envelope again may give another size than the stored bytes, so the fit
      // is tested once more with the size that is sent.
      size_t encoded = env.ByteSizeLong();  // what the answer carries
      if (!fits(encoded)) break;
      b64_total += Base64Size(encoded);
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
  Log("📬 Fetched {} mails for {}", out.size(), LogSafe(CutBytes(receiver_did, 20)));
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
  // A fetch that runs between the delete and the index change still sees the key, finds nothing on
  // disk and passes over it.
  co_await hop(disk_);
  (void)db_->DeleteBatch(keys);
  co_await hop(net);
  {
    std::unique_lock lock(mu_);
    std::unordered_set<std::string> gone(keys.begin(), keys.end());
    auto& list = mailbox_index_[receiver_did];
    // The predicate runs exactly once for each element, so each removed entry's bytes are released
    // once.
    std::erase_if(list, [&](const IndexEntry& e) {
      if (!gone.contains(e.key)) return false;
      release(e.owner, e.Bytes());
      return true;
    });
    stats_.TotalMessages -= static_cast<int64_t>(message_ids.size());
  }
  Log("📬 Acked {} mails for {}", message_ids.size(), LogSafe(CutBytes(receiver_did, 20)));
  co_return Ok();
}

// ---- prune ----------------------------------------------------------------------------------

Result<std::vector<std::string>> PersistentMailServer::goneKeys(
    const std::vector<std::string>& candidates) {
  std::vector<std::string> gone;
  // One time and one read transaction for all candidates, so they are judged against the same
  // state of the store.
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
    // Only a snapshot of the keys is taken here; entries stored later are left to the next run.
    std::shared_lock lock(mu_);
    std::unordered_set<std::string> seen;
    for (const auto& [did, list] : mailbox_index_) {
      for (const auto& e : list) {
        if (seen.insert(e.key).second) keys.push_back(e.key);
      }
    }
  }
  auto net = co_await asio::this_coro::executor;
  co_await hop(disk_);
  // Expired entries leave the disk, indexed or not (an entry whose delete failed at ack time, or
  // one that expired while the node was down, is in no index).
  (void)db_->DeleteExpired(kKeyPrefix, now());
  int64_t removed = 0;
  // Get reports an expired entry as absent, so the index shrinks even if the delete above failed.
  // This first pass runs without mu_ and leaves only a few keys to read again under it.
  auto candidates = goneKeys(keys);
  if (candidates && !candidates.value().empty()) {
    std::unique_lock lock(mu_);
    // A candidate may have been stored again since it was read: check once more under the lock.
    auto gone = goneKeys(candidates.value());
    if (gone) {
      // A message stored again under its old key now reads as present, so it is missing from this
      // set and its index entry stays.
      std::unordered_set<std::string> drop(gone.value().begin(), gone.value().end());
      for (auto& [did, list] : mailbox_index_) {
        removed += std::erase_if(list, [&](const IndexEntry& e) {
          if (!drop.contains(e.key)) return false;
          release(e.owner, e.Bytes());
          return true;
        });
      }
      // Counts entries actually taken out of the index, so two overlapping prunes do not count the
      // same one twice.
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

// Includes space reserved by stores whose write is still under way.
int64_t PersistentMailServer::StoredBytes() const {
  std::shared_lock lock(mu_);
  return stored_bytes_;
}

// The argument is matched against owners as they are charged: a verified sender's DID, "peer:"
// with a peer ID, or one of the fixed names. An owner without bytes has no record and gives 0.
int64_t PersistentMailServer::SenderBytes(const std::string& sender) const {
  std::shared_lock lock(mu_);
  auto it = sender_bytes_.find(sender);
  return it == sender_bytes_.end() ? 0 : it->second;
}

int64_t PersistentMailServer::GetMailboxCount() const {
  std::shared_lock lock(mu_);
  return static_cast<int64_t>(mailbox_index_.size());
}

Result<void> PersistentMailServer::Close() {
  // Cancelled first so the prune loop wakes and ends instead of starting on a closed store.
  // Closing then blocks until running disk calls finish; stores still queued get the "db closed"
  // error through their waiters.
  life_.Cancel();
  db_->Close();
  return Ok();
}

}  // namespace qov::mailbox
