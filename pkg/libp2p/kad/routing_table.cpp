/*
 * Groups known peers by how many leading bits their key shares with the local key, and answers
 * which of them lie closest to a target. Work on a single peer hashes its ID, picks one bucket and
 * scans it with find, while NearestPeers and Peers walk all buckets. Add and Remove keep size_
 * equal to the total number of entries, which the listings use to reserve space.
 */
#include "pkg/libp2p/kad/routing_table.h"

#include <algorithm>

namespace qov::libp2p::kad {

RoutingTable::RoutingTable(const PeerId& self, size_t bucket_size)
    : self_(self), self_key_(KeyForPeer(self)), bucket_size_(bucket_size), buckets_(kBuckets) {}

std::optional<size_t> RoutingTable::find(int bucket, const PeerId& p) const {
  const auto& b = buckets_[bucket];
  for (size_t i = 0; i < b.size(); i++) {
    if (b[i].id == p) return i;
  }
  return std::nullopt;
}

RoutingTable::AddResult RoutingTable::Add(const PeerId& p, Clock::time_point now, bool useful) {
  if (p == self_) return AddResult::kSelf;
  KadKey key = KeyForPeer(p);
  // A prefix length of 256 would index past the last bucket, so it is clamped to 255. MarkFailed,
  // Remove and Contains must use the same formula to reach the same bucket.
  int cpl = std::min(CommonPrefixLen(self_key_, key), kBuckets - 1);
  auto& b = buckets_[cpl];
  if (auto i = find(cpl, p)) {
    b[*i].failed = false;
    if (useful) b[*i].last_useful = now;
    return AddResult::kUpdated;
  }
  Entry e{p, key, now, useful ? now : Clock::time_point{}, false};
  if (b.size() < bucket_size_) {
    b.push_back(std::move(e));
    size_++;
    return AddResult::kAdded;
  }
  // One entry takes the place of another here, so size_ stays as it is; the caller sees kAdded and
  // is not told which peer left. With no failed entry the bucket is unchanged.
  auto failed = std::find_if(b.begin(), b.end(), [](const Entry& x) { return x.failed; });
  if (failed == b.end()) return AddResult::kBucketFull;
  *failed = std::move(e);
  return AddResult::kAdded;
}

void RoutingTable::MarkFailed(const PeerId& p) {
  int cpl = std::min(CommonPrefixLen(self_key_, KeyForPeer(p)), kBuckets - 1);
  if (auto i = find(cpl, p)) buckets_[cpl][*i].failed = true;
}

bool RoutingTable::Remove(const PeerId& p) {
  int cpl = std::min(CommonPrefixLen(self_key_, KeyForPeer(p)), kBuckets - 1);
  auto i = find(cpl, p);
  if (!i) return false;
  buckets_[cpl].erase(buckets_[cpl].begin() + static_cast<std::ptrdiff_t>(*i));
  size_--;
  return true;
}

bool RoutingTable::Contains(const PeerId& p) const {
  int cpl = std::min(CommonPrefixLen(self_key_, KeyForPeer(p)), kBuckets - 1);
  return find(cpl, p).has_value();
}

std::vector<PeerId> RoutingTable::NearestPeers(const KadKey& target, size_t count) const {
  // Sorting pointers avoids moving whole entries. partial_sort orders just the first n, so asking
  // for 20 out of 300 peers leaves the other 280 in no particular order.
  std::vector<const Entry*> all;
  all.reserve(size_);
  for (const auto& b : buckets_) {
    for (const auto& e : b) all.push_back(&e);
  }
  size_t n = std::min(count, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(),
                    [&](const Entry* a, const Entry* b) { return Closer(a->key, b->key, target); });
  std::vector<PeerId> out;
  out.reserve(n);
  for (size_t i = 0; i < n; i++) out.push_back(all[i]->id);
  return out;
}

std::vector<PeerId> RoutingTable::Peers() const {
  std::vector<PeerId> out;
  out.reserve(size_);
  for (const auto& b : buckets_) {
    for (const auto& e : b) out.push_back(e.id);
  }
  return out;
}

size_t RoutingTable::BucketLen(int cpl) const {
  if (cpl < 0 || cpl >= kBuckets) return 0;
  return buckets_[cpl].size();
}

int RoutingTable::MaxCpl() const {
  for (int i = kBuckets - 1; i >= 0; i--) {
    if (!buckets_[i].empty()) return i;
  }
  return -1;
}

}  // namespace qov::libp2p::kad
