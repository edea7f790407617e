// The Kademlia routing table: 256 k-buckets indexed by the length of the prefix a peer's key
// shares with ours (XOR distance of SHA-256 keys). A full bucket keeps its peers (long-lived
// peers are the most likely to stay) and refuses newcomers, unless one of its peers has been
// marked failed, which the newcomer then replaces. Pure data structure: no I/O, not thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "pkg/libp2p/kad/key.h"
#include "pkg/libp2p/multiformats/peer_id.h"

namespace qov::libp2p::kad {

class RoutingTable {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kBuckets = 256;

  struct Entry {
    PeerId id;
    KadKey key;
    Clock::time_point added;
    Clock::time_point last_useful;  // last time it answered one of our queries
    bool failed = false;            // it did not answer; the first to be replaced
  };

  enum class AddResult { kAdded, kUpdated, kBucketFull, kSelf };

  RoutingTable(const PeerId& self, size_t bucket_size = 20);

  // Adds p or, when present, refreshes it (clears `failed`; `useful` stamps last_useful).
  AddResult Add(const PeerId& p, Clock::time_point now, bool useful = false);
  // Marks p as not answering; the next newcomer to a full bucket takes its place.
  void MarkFailed(const PeerId& p);
  bool Remove(const PeerId& p);
  bool Contains(const PeerId& p) const;

  // Up to count peers, closest to target first.
  std::vector<PeerId> NearestPeers(const KadKey& target, size_t count) const;
  std::vector<PeerId> Peers() const;
  size_t Size() const { return size_; }
  size_t BucketSize() const { return bucket_size_; }
  // The number of peers in the bucket of the given common prefix length.
  size_t BucketLen(int cpl) const;
  // The highest common prefix length with a non-empty bucket, -1 when the table is empty.
  int MaxCpl() const;
  const KadKey& LocalKey() const { return self_key_; }

 private:
  std::optional<size_t> find(int bucket, const PeerId& p) const;

  PeerId self_;
  KadKey self_key_;
  size_t bucket_size_;
  size_t size_ = 0;
  std::vector<std::vector<Entry>> buckets_;
};

}  // namespace qov::libp2p::kad
