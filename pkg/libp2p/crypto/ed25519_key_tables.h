// Precomputed tables for the Ed25519 keys that sign most often (pubsub authors, peers that
// reconnect). A key earns a table the second time libsodium accepts one of its signatures, so a
// stream of one-off keys costs nothing extra. At most kMaxTables tables (30 KiB each) are kept,
// least recently used first out.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "pkg/libp2p/crypto/ed25519_comb.h"

namespace qov::libp2p::crypto::internal {

class Ed25519KeyTables {
 public:
  static constexpr size_t kMaxTables = 64;
  static constexpr size_t kMaxCandidates = 256;

  // The process-wide instance; safe to use from any thread.
  static Ed25519KeyTables& Shared();

  std::shared_ptr<const ed25519::CombTable> Find(const uint8_t key[32]);
  // Records that a signature by key was accepted the slow way; builds its table on the second.
  void NoteVerified(const uint8_t key[32]);

 private:
  using Key = std::array<uint8_t, 32>;
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  struct Entry {
    std::shared_ptr<const ed25519::CombTable> table;
    std::list<Key>::iterator lru;
  };

  std::mutex mu_;
  std::unordered_map<Key, Entry, KeyHash> tables_;
  std::list<Key> lru_;  // front: most recently used
  std::unordered_map<Key, std::list<Key>::iterator, KeyHash> candidates_;
  std::list<Key> candidate_order_;  // front: oldest
};

}  // namespace qov::libp2p::crypto::internal
