// ExpiringStore: an LMDB environment in one directory that keeps key -> value entries with an
// expiry time and an optional short tag each. Every value on disk starts with a header: version
// 1 is the version byte and the expiry as big-endian Unix milliseconds (9 bytes); version 2, for
// an entry with a tag, adds a length byte and the tag (at most 255 bytes). The value follows.
// An entry past its expiry is not returned and not listed; DeleteExpired removes such entries
// for good.
//
// All calls block on disk and belong on a worker thread, never on the network thread. They are
// safe to call from several threads at once (LMDB serialises writers; readers never wait).
// A commit returns only once the data is synced to disk, so it survives a crash of the process
// or of the machine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/error.h"

struct MDB_env;
struct MDB_txn;

namespace qov::mailbox {

inline constexpr size_t kEntryHeaderSize = 9;  // without a tag
inline constexpr size_t kMaxEntryTag = 255;

class ExpiringStore {
 public:
  struct Put {
    std::string key;
    std::string value;
    int64_t expiry_ms = 0;
    std::string tag = {};  // kept beside the value; empty for none
  };

  // One live entry as a scan sees it.
  struct EntryView {
    std::string_view key;
    int64_t expiry_ms;  // -1 when the header is damaged (value is then the raw stored bytes)
    std::string_view tag;
    std::string_view value;
  };

  // One read transaction: a consistent view of the store.
  class Reader {
   public:
    // The value, or nothing when the key is missing or expired at now_ms. Error kProtocol for an
    // entry whose header is damaged; other errors are the store's.
    Result<std::optional<std::string_view>> Get(std::string_view key, int64_t now_ms);
    // Calls fn for every live entry whose key starts with prefix, in ascending key order, until
    // fn returns false. Entries with a damaged header are passed with expiry -1.
    Result<void> Scan(std::string_view prefix, int64_t now_ms,
                      const std::function<bool(std::string_view key, int64_t expiry_ms,
                                               std::string_view value)>& fn);
    // The same with each entry's tag.
    Result<void> ScanEntries(std::string_view prefix, int64_t now_ms,
                             const std::function<bool(const EntryView&)>& fn);

   private:
    friend class ExpiringStore;
    Reader(MDB_txn* txn, unsigned dbi) : txn_(txn), dbi_(dbi) {}
    MDB_txn* txn_;
    unsigned dbi_;
  };

  // Creates nothing: dir must exist. Error: "open mail store <dir>: <LMDB's text>".
  static Result<std::unique_ptr<ExpiringStore>> Open(const std::string& dir);
  ~ExpiringStore();

  // Writes every entry in one transaction and syncs; all or nothing.
  Result<void> PutBatch(std::span<const Put> puts);
  // Deletes the keys (missing ones are fine) in one transaction.
  Result<void> DeleteBatch(std::span<const std::string> keys);
  // Deletes every entry under prefix that is expired at now_ms; returns how many.
  Result<int64_t> DeleteExpired(std::string_view prefix, int64_t now_ms);
  // Runs fn inside one read transaction.
  Result<void> View(const std::function<Result<void>(Reader&)>& fn);

  size_t MaxKeySize() const { return max_key_; }
  // Waits for the calls in progress, then closes; later calls fail with "db closed" (kClosed).
  void Close();

 private:
  ExpiringStore() = default;

  mutable std::shared_mutex close_mu_;  // shared per call, exclusive to close
  MDB_env* env_ = nullptr;
  unsigned dbi_ = 0;
  size_t max_key_ = 0;
};

// The header and value as stored (a tag longer than kMaxEntryTag is cut).
std::string EncodeEntry(int64_t expiry_ms, std::string_view value, std::string_view tag = {});
// Splits a stored entry; false when the header is damaged. tag, when given, is set (empty for
// an entry without one).
bool DecodeEntry(std::string_view stored, int64_t* expiry_ms, std::string_view* value,
                 std::string_view* tag = nullptr);

}  // namespace qov::mailbox
