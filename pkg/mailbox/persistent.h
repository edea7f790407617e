// PersistentMailServer: other nodes' mail on disk (an ExpiringStore in the mail data directory)
// with an in-memory index of every mailbox.
//
// Entries: key "mail:" + receiver DID + "\n" + message ID, value the binary QOVEnvelope, living
// for the TTL (30 days when given 0). The index lists full keys per receiver: in arrival order,
// and after a restart in ascending key order. A mailbox holds at most 1000 entries; the limit
// holds under concurrent stores too (a store in flight counts against it).
//
// What peers may leave here is bounded:
//  - mail only for a receiver that can fetch it: the canonical did:key DID of an ed25519 key;
//  - at most total_quota bytes in all, and sender_quota bytes per sender, an entry counting its
//    key and its envelope. The sender is the envelope's sender_did when its signature verifies,
//    otherwise the peer that stored it ("local" for the node's own stores). Each entry keeps
//    whose quota it counts against in its tag, so the usage survives a restart;
//  - a message ID already held (or being stored) in a mailbox is replaced only by an envelope
//    with the same sender_did whose signature verifies (a task's newer state replaces the older
//    one); the replacement keeps one index entry.
//
// Durability: Store resolves only after its entry is synced to disk. Concurrent stores share one
// transaction and one sync (group commit), so the disk sees one sync per batch, not per store.
//
// Threads: calls may come from any task. Disk work runs on the `disk` executor (a worker pool);
// the lock `mu_` guards the index, the in-flight counts and the counters, is held only for
// short in-memory steps (and the re-check of prune candidates), and never across a co_await.
// Close cancels the prune loop and closes the store; later stores and fetches fail with
// "db closed" inside their usual context, acknowledgements still update the index.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "pkg/mailbox/kv_store.h"
#include "pkg/mailbox/server.h"

namespace qov::mailbox {

inline constexpr int kMailboxLimit = 1000;
inline constexpr std::chrono::seconds kDefaultMailTTL{30 * 24 * 3600};
inline constexpr std::chrono::hours kPruneInterval{1};
inline constexpr int64_t kDefaultTotalQuota = int64_t{4} << 30;
inline constexpr int64_t kDefaultSenderQuota = int64_t{256} << 20;

struct MailServerOptions {
  // Where blocking disk work runs; the server's own executor when empty.
  asio::any_io_executor disk;
  // Unix time in milliseconds; the system clock when empty.
  std::function<int64_t()> now_ms;
  std::chrono::milliseconds prune_interval = kPruneInterval;
  // Bytes of mail (keys and envelopes) kept in all, and per sender.
  int64_t total_quota = kDefaultTotalQuota;
  int64_t sender_quota = kDefaultSenderQuota;
};

class PersistentMailServer final : public MailServerOps,
                                   public std::enable_shared_from_this<PersistentMailServer> {
 public:
  // A store by the node itself. Errors: "marshal envelope: ...", "invalid receiver DID" (not
  // the canonical did:key DID of an ed25519 key), "envelope too large (N bytes)" (more than a
  // fetch answer can carry), "message id already stored" (a replacement that is not allowed),
  // "mailbox full (1000 messages)", "mail storage full (N bytes)", "sender quota exceeded (N
  // bytes)", "db write: ...".
  libp2p::Task<void> Store(Context ctx, std::string receiver_did, Envelope env) override;
  // The same for a store that the authenticated peer `storer` asked for.
  libp2p::Task<void> StoreFrom(Context ctx, libp2p::PeerId storer, std::string receiver_did,
                               Envelope env) override;
  // The envelopes that fit one fetch answer, in index order; entries past them are not read.
  // Error: "db read: ..." (nothing returned, FetchCount unchanged).
  libp2p::Task<std::vector<Envelope>> Fetch(Context ctx, std::string receiver_did) override;
  libp2p::Task<void> Ack(Context ctx, std::string receiver_did,
                         std::vector<std::string> message_ids) override;
  // Removes index entries whose key is gone (expired or deleted) and deletes expired entries
  // from the store for good, indexed or not.
  asio::awaitable<int64_t> Prune(Context ctx) override;
  Stats GetStats() const override;
  int64_t GetMailboxCount() const override;
  Result<void> Close();

  const std::string& DataDir() const { return data_dir_; }
  std::chrono::seconds TTL() const { return ttl_; }
  // Bytes held (and being stored), in all and for one sender: a DID, "peer:<peer ID>" or
  // "local".
  int64_t StoredBytes() const;
  int64_t SenderBytes(const std::string& sender) const;

  // Use NewPersistentMailServer.
  PersistentMailServer(asio::any_io_executor ex, std::string data_dir, std::chrono::seconds ttl,
                       MailServerOptions opts, std::unique_ptr<ExpiringStore> db);

 private:
  friend Result<std::shared_ptr<PersistentMailServer>> NewPersistentMailServer(
      asio::any_io_executor, std::string, std::chrono::seconds, MailServerOptions);

  struct PendingPut {
    ExpiringStore::Put put;
    std::function<void(Result<void>)> done;
  };

  // One stored envelope of a mailbox.
  struct IndexEntry {
    std::string key;
    std::string sender_did;  // as the envelope names it
    std::string owner;       // whose quota it counts against
    int64_t envelope_size = 0;
    int64_t Bytes() const { return static_cast<int64_t>(key.size()) + envelope_size; }
  };

  // A store between its checks and the index update.
  struct FlyingKey {
    std::string sender_did;
    int stores = 0;
  };

  libp2p::Task<void> store(std::string owner_if_unsigned, std::string receiver_did, Envelope env);
  // True when env names a sender and its signature verifies (checked on the disk executor).
  asio::awaitable<bool> senderVerified(const Envelope& env);
  // Takes the entry's bytes off the usage counters (mu_ held).
  void release(const std::string& owner, int64_t bytes);
  Result<void> rebuildIndex();
  void startPruneLoop();
  int64_t now() const;
  // Queues the entry for the next group commit; resolves once it is on disk (or failed).
  libp2p::Task<void> commit(ExpiringStore::Put put);
  void enqueue(PendingPut p);
  void commitLoop();
  // The keys among candidates that the store no longer returns (sync, disk executor).
  Result<std::vector<std::string>> goneKeys(const std::vector<std::string>& candidates);

  asio::any_io_executor ex_;
  asio::any_io_executor disk_;
  std::string data_dir_;
  std::chrono::seconds ttl_;
  MailServerOptions opts_;
  std::unique_ptr<ExpiringStore> db_;
  Context life_ = Context::WithCancel(Context::Background());

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::vector<IndexEntry>> mailbox_index_;
  std::unordered_map<std::string, int> in_flight_;  // new entries under way per receiver
  std::unordered_map<std::string, FlyingKey> flying_keys_;
  int64_t stored_bytes_ = 0;                               // held and under way
  std::unordered_map<std::string, int64_t> sender_bytes_;  // the same per owner
  Stats stats_;

  std::mutex commit_mu_;  // the group commit queue
  std::vector<PendingPut> queue_;
  bool committing_ = false;
};

// Creates data_dir (0755, with parents), opens the store, rebuilds the index, starts the prune
// loop on ex and logs "📬 PersistentMailServer started: <dir> (TTL: 720h0m0s)". Errors:
// "create data dir: ...", the store's open error.
Result<std::shared_ptr<PersistentMailServer>> NewPersistentMailServer(asio::any_io_executor ex,
                                                                      std::string data_dir,
                                                                      std::chrono::seconds ttl,
                                                                      MailServerOptions opts = {});

// "mail:<did>\n<id>".
std::string MailKey(std::string_view did, std::string_view message_id);

}  // namespace qov::mailbox
