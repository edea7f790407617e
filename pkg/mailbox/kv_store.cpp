/*
 * Wraps each value in a small header with its expiry and tag, and runs each store call as one LMDB
 * transaction. putHeader and DecodeEntry are the two ends of that format: writes go through the
 * first, reads, scans and expiry through the second. A call holds close_mu_ shared from its check
 * of env_ until its transaction has ended, which lets Close take the lock exclusively and free the
 * environment. TxnGuard undoes whatever a call did not commit, so an early return leaves the store
 * as it was.
 */
#include "pkg/mailbox/kv_store.h"

#include <lmdb.h>

#include <cstring>
#include <mutex>

#include <fmt/format.h>

namespace qov::mailbox {

namespace {

// Address space reserved for the map; the file grows only as data is written.
constexpr size_t kMapSize = size_t{64} << 30;
// DecodeEntry rejects a first byte other than these two, so a new layout needs its own number and
// a branch there.
constexpr uint8_t kEntryVersion = 1;        // expiry only
constexpr uint8_t kTaggedEntryVersion = 2;  // expiry, tag length, tag

Error mdbError(int rc) { return Error(mdb_strerror(rc), ErrorKind::kIo); }
Error closedError() { return Error("db closed", ErrorKind::kClosed); }

// LMDB takes a mutable pointer even for input; the cast is for passing keys in, and the bytes must
// outlive the call.
MDB_val val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }
// Copies nothing: the result points into memory LMDB owns and is valid only until the transaction
// ends or, in a write transaction, until the next change.
std::string_view view(const MDB_val& v) {
  return std::string_view(static_cast<const char*>(v.mv_data), v.mv_size);
}

// The length is stored in one byte, so a longer tag could not be described. Tags that share their
// first 255 bytes become equal.
std::string_view cutTag(std::string_view tag) { return tag.substr(0, kMaxEntryTag); }

// An untagged entry takes 9 bytes; the tag "local" takes 9 + 1 + 5 = 15. Expects a tag already
// cut, as putHeader does.
size_t headerSize(std::string_view tag) {
  return tag.empty() ? kEntryHeaderSize : kEntryHeaderSize + 1 + tag.size();
}

// Writes the header of an entry with this (already cut) tag; returns its size.
size_t putHeader(char* out, int64_t expiry_ms, std::string_view tag) {
  out[0] = static_cast<char>(tag.empty() ? kEntryVersion : kTaggedEntryVersion);
  uint64_t e = static_cast<uint64_t>(expiry_ms);
  // Most significant byte first: an expiry of 1000 (0x3E8) becomes six zero bytes, then 03 and E8.
  for (int i = 0; i < 8; i++) out[1 + i] = static_cast<char>(e >> (56 - 8 * i));
  if (tag.empty()) return kEntryHeaderSize;
  out[kEntryHeaderSize] = static_cast<char>(tag.size());
  std::memcpy(out + kEntryHeaderSize + 1, tag.data(), tag.size());
  return headerSize(tag);
}

// Positions the cursor on the first key at or after k (LMDB refuses an empty key to seek).
int seek(MDB_cursor* cur, MDB_val* k, MDB_val* v) {
  return mdb_cursor_get(cur, k, v, k->mv_size == 0 ? MDB_FIRST : MDB_SET_RANGE);
}

// Aborts a transaction that was not committed.
struct TxnGuard {
  MDB_txn* txn = nullptr;
  ~TxnGuard() {
    if (txn) mdb_txn_abort(txn);
  }
  // LMDB frees the transaction even when the commit fails, so the pointer is cleared either way;
  // the destructor would otherwise abort freed memory.
  int commit() {
    int rc = mdb_txn_commit(txn);
    txn = nullptr;
    return rc;
  }
};

}  // namespace

std::string EncodeEntry(int64_t expiry_ms, std::string_view value, std::string_view tag) {
  tag = cutTag(tag);
  std::string out(headerSize(tag) + value.size(), '\0');
  size_t h = putHeader(out.data(), expiry_ms, tag);
  if (!value.empty()) std::memcpy(out.data() + h, value.data(), value.size());
  return out;
}

// On false the outputs are left untouched. On true, value and tag point into stored, so they live
// no longer than its bytes do.
bool DecodeEntry(std::string_view stored, int64_t* expiry_ms, std::string_view* value,
                 std::string_view* tag) {
  if (stored.size() < kEntryHeaderSize) return false;
  uint8_t version = static_cast<uint8_t>(stored[0]);
  size_t header = kEntryHeaderSize;
  std::string_view t;
  if (version == kTaggedEntryVersion) {
    // Each length is checked before the bytes it covers are read: first that the length byte
    // exists, then that the whole tag does.
    if (stored.size() < kEntryHeaderSize + 1) return false;
    size_t n = static_cast<uint8_t>(stored[kEntryHeaderSize]);
    if (stored.size() < kEntryHeaderSize + 1 + n) return false;
    t = stored.substr(kEntryHeaderSize + 1, n);
    header = kEntryHeaderSize + 1 + n;
  } else if (version != kEntryVersion) {
    return false;
  }
  uint64_t e = 0;
  // The cast to unsigned matters: where char is signed, a byte of 0x80 or more would otherwise
  // extend its sign over the bytes already gathered.
  for (int i = 0; i < 8; i++) e = e << 8 | static_cast<uint8_t>(stored[1 + i]);
  *expiry_ms = static_cast<int64_t>(e);
  *value = stored.substr(header);
  if (tag) *tag = t;
  return true;
}

Result<std::unique_ptr<ExpiringStore>> ExpiringStore::Open(const std::string& dir) {
  std::unique_ptr<ExpiringStore> s(new ExpiringStore());
  auto fail = [&](int rc) {
    return Error(fmt::format("open mail store {}: {}", dir, mdb_strerror(rc)), ErrorKind::kIo);
  };
  // From here on an early return destroys s, whose destructor closes the environment; LMDB asks
  // for that even after a failed open.
  int rc = mdb_env_create(&s->env_);
  if (rc != 0) return fail(rc);
  if ((rc = mdb_env_set_mapsize(s->env_, kMapSize)) != 0) return fail(rc);
  // MDB_NOTLS: read transactions belong to no thread, so any worker may run any of them.
  if ((rc = mdb_env_open(s->env_, dir.c_str(), MDB_NOTLS, 0644)) != 0) return fail(rc);
  // The handle of the unnamed database becomes usable by other transactions only after the one
  // that opened it commits, so it is opened once here and kept.
  MDB_txn* txn = nullptr;
  if ((rc = mdb_txn_begin(s->env_, nullptr, 0, &txn)) != 0) return fail(rc);
  MDB_dbi dbi;
  if ((rc = mdb_dbi_open(txn, nullptr, 0, &dbi)) != 0) {
    mdb_txn_abort(txn);
    return fail(rc);
  }
  if ((rc = mdb_txn_commit(txn)) != 0) return fail(rc);
  s->dbi_ = dbi;
  s->max_key_ = static_cast<size_t>(mdb_env_get_maxkeysize(s->env_));
  return s;
}

ExpiringStore::~ExpiringStore() { Close(); }

void ExpiringStore::Close() {
  // Waits until the calls holding the lock shared have left. Clearing env_ makes a second Close,
  // such as the destructor's, do nothing.
  std::unique_lock lock(close_mu_);
  if (env_) mdb_env_close(env_);
  env_ = nullptr;
}

Result<void> ExpiringStore::PutBatch(std::span<const Put> puts) {
  std::shared_lock lock(close_mu_);
  if (!env_) return closedError();
  // Declared after the lock, so it is destroyed first: the transaction has ended before Close can
  // get at the environment.
  TxnGuard g;
  if (int rc = mdb_txn_begin(env_, nullptr, 0, &g.txn); rc != 0) return mdbError(rc);
  for (const auto& p : puts) {
    MDB_val k = val(p.key);
    std::string_view tag = cutTag(p.tag);
    // With MDB_RESERVE LMDB only sets aside this many bytes and returns their address, so header
    // and value are written straight into the page without an intermediate buffer. They must be
    // filled before the next put, which may move pages.
    MDB_val v{headerSize(tag) + p.value.size(), nullptr};
    if (int rc = mdb_put(g.txn, dbi_, &k, &v, MDB_RESERVE); rc != 0) return mdbError(rc);
    char* out = static_cast<char*>(v.mv_data);
    size_t h = putHeader(out, p.expiry_ms, tag);
    if (!p.value.empty()) std::memcpy(out + h, p.value.data(), p.value.size());
  }
  if (int rc = g.commit(); rc != 0) return mdbError(rc);
  return Ok();
}

Result<void> ExpiringStore::DeleteBatch(std::span<const std::string> keys) {
  std::shared_lock lock(close_mu_);
  if (!env_) return closedError();
  TxnGuard g;
  if (int rc = mdb_txn_begin(env_, nullptr, 0, &g.txn); rc != 0) return mdbError(rc);
  for (const auto& key : keys) {
    // LMDB would answer such a key with an error, and that would abort the deletes of the whole
    // batch.
    if (key.empty() || key.size() > max_key_) continue;  // never stored
    MDB_val k = val(key);
    int rc = mdb_del(g.txn, dbi_, &k, nullptr);
    if (rc != 0 && rc != MDB_NOTFOUND) return mdbError(rc);
  }
  if (int rc = g.commit(); rc != 0) return mdbError(rc);
  return Ok();
}

Result<int64_t> ExpiringStore::DeleteExpired(std::string_view prefix, int64_t now_ms) {
  std::shared_lock lock(close_mu_);
  if (!env_) return closedError();
  TxnGuard g;
  if (int rc = mdb_txn_begin(env_, nullptr, 0, &g.txn); rc != 0) return mdbError(rc);
  MDB_cursor* cur = nullptr;
  if (int rc = mdb_cursor_open(g.txn, dbi_, &cur); rc != 0) return mdbError(rc);
  int64_t removed = 0;
  MDB_val k = val(prefix), v;
  int rc = seek(cur, &k, &v);
  // Keys are sorted bytewise, so those sharing a prefix are adjacent and the first key without it
  // ends the scan. The seek overwrote k with the key it found, hence the test against prefix.
  while (rc == 0 && view(k).starts_with(prefix)) {
    int64_t expiry;
    std::string_view value;
    // An expiry equal to now_ms counts as expired, as in Get and ScanEntries. An entry that does
    // not decode is kept.
    if (DecodeEntry(view(v), &expiry, &value) && expiry <= now_ms) {
      if (int d = mdb_cursor_del(cur, 0); d != 0) {
        // The return also drops the guard, which rolls back the deletes made so far.
        mdb_cursor_close(cur);
        return mdbError(d);
      }
      removed++;
    }
    // After a delete, MDB_NEXT yields the entry that followed the deleted one.
    rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT);
  }
  mdb_cursor_close(cur);
  if (rc != 0 && rc != MDB_NOTFOUND) return mdbError(rc);
  if (removed == 0) return int64_t{0};  // the guard aborts the empty transaction
  if (int c = g.commit(); c != 0) return mdbError(c);
  return removed;
}

Result<void> ExpiringStore::View(const std::function<Result<void>(Reader&)>& fn) {
  std::shared_lock lock(close_mu_);
  if (!env_) return closedError();
  TxnGuard g;
  if (int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &g.txn); rc != 0) return mdbError(rc);
  // The reader and the views it hands out end with this transaction, so fn must copy what it wants
  // to keep. It must not call Close, which would wait for the lock held here.
  Reader r(g.txn, dbi_);
  return fn(r);
}

Result<std::optional<std::string_view>> ExpiringStore::Reader::Get(std::string_view key,
                                                                   int64_t now_ms) {
  if (key.empty()) return std::optional<std::string_view>();
  MDB_val k = val(key), v;
  int rc = mdb_get(txn_, dbi_, &k, &v);
  // A key of a length LMDB refuses cannot have been stored, so it counts as missing rather than as
  // a failure.
  if (rc == MDB_NOTFOUND || rc == MDB_BAD_VALSIZE) return std::optional<std::string_view>();
  if (rc != 0) return mdbError(rc);
  int64_t expiry;
  std::string_view value;
  if (!DecodeEntry(view(v), &expiry, &value)) {
    return Error("damaged entry header", ErrorKind::kProtocol);
  }
  if (expiry <= now_ms) return std::optional<std::string_view>();
  return std::optional<std::string_view>(value);
}

Result<void> ExpiringStore::Reader::Scan(
    std::string_view prefix, int64_t now_ms,
    const std::function<bool(std::string_view, int64_t, std::string_view)>& fn) {
  return ScanEntries(prefix, now_ms,
                     [&](const EntryView& e) { return fn(e.key, e.expiry_ms, e.value); });
}

Result<void> ExpiringStore::Reader::ScanEntries(std::string_view prefix, int64_t now_ms,
                                                const std::function<bool(const EntryView&)>& fn) {
  MDB_cursor* cur = nullptr;
  if (int rc = mdb_cursor_open(txn_, dbi_, &cur); rc != 0) return mdbError(rc);
  MDB_val k = val(prefix), v;
  int rc = seek(cur, &k, &v);
  while (rc == 0 && view(k).starts_with(prefix)) {
    EntryView e{view(k), 0, {}, {}};
    bool live = true;
    if (!DecodeEntry(view(v), &e.expiry_ms, &e.value, &e.tag)) {
      // Damaged entries skip the expiry test and are passed on as live, so the caller can still
      // account for them.
      e.expiry_ms = -1;
      e.tag = {};
      e.value = view(v);
    } else {
      live = e.expiry_ms > now_ms;
    }
    // Stopping early leaves rc at 0, so it is reported as success.
    if (live && !fn(e)) break;
    rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT);
  }
  mdb_cursor_close(cur);
  if (rc != 0 && rc != MDB_NOTFOUND) return mdbError(rc);
  return Ok();
}

}  // namespace qov::mailbox
