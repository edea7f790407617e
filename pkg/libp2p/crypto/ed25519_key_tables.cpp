/*
 * Decides which keys get a precomputed table, using two bounded maps under one mutex. A key first
 * waits in a candidate queue; a second NoteVerified call while it is still queued takes it out,
 * builds its table and inserts it. Find returns a shared pointer, so a caller can keep using a
 * table that is evicted meanwhile.
 */
#include "pkg/libp2p/crypto/ed25519_key_tables.h"

#include <cstring>

namespace qov::libp2p::crypto::internal {

size_t Ed25519KeyTables::KeyHash::operator()(const Key& k) const {
  // Public keys are uniformly distributed bytes already.
  size_t h;
  std::memcpy(&h, k.data(), sizeof h);
  return h;
}

Ed25519KeyTables& Ed25519KeyTables::Shared() {
  static auto* tables = new Ed25519KeyTables;
  return *tables;
}

std::shared_ptr<const ed25519::CombTable> Ed25519KeyTables::Find(const uint8_t key[32]) {
  Key k;
  std::memcpy(k.data(), key, k.size());
  std::lock_guard lock(mu_);
  auto it = tables_.find(k);
  if (it == tables_.end()) return nullptr;
  // Splice relinks the node without copying it, so the iterator kept in the entry stays valid.
  lru_.splice(lru_.begin(), lru_, it->second.lru);
  return it->second.table;
}

void Ed25519KeyTables::NoteVerified(const uint8_t key[32]) {
  Key k;
  std::memcpy(k.data(), key, k.size());
  {
    std::lock_guard lock(mu_);
    if (tables_.contains(k)) return;
    auto it = candidates_.find(k);
    if (it == candidates_.end()) {
      if (candidates_.size() >= kMaxCandidates) {
        // Erase from the map first, because the key is read from the list node that pop_front
        // destroys.
        candidates_.erase(candidate_order_.front());
        candidate_order_.pop_front();
      }
      candidate_order_.push_back(k);
      candidates_.emplace(k, std::prev(candidate_order_.end()));
      return;
    }
    candidate_order_.erase(it->second);
    candidates_.erase(it);
  }
  // Built outside the lock: other threads keep verifying meanwhile. Two threads building the
  // same table at once only waste one of them.
  std::shared_ptr<const ed25519::CombTable> table = ed25519::BuildNegatedKeyTable(key);
  if (!table) return;
  std::lock_guard lock(mu_);
  // Another thread may have inserted this key while the lock was released; pushing it again would
  // leave lru_ with a node that no entry points to.
  if (tables_.contains(k)) return;
  if (tables_.size() >= kMaxTables) {
    tables_.erase(lru_.back());
    lru_.pop_back();
  }
  lru_.push_front(k);
  tables_.emplace(k, Entry{std::move(table), lru_.begin()});
}

}  // namespace qov::libp2p::crypto::internal
