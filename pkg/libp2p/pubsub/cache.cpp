/*
 * Remembers recent messages and message IDs while spreading the cost of forgetting them over later
 * calls. MessageCache owns its messages in one map, with windows that only point into it;
 * SeenCache splits its IDs into time slices. What ages out moves to a retired list, where lookups
 * no longer find it, and is destroyed in bounded batches. Neither cache has a timer: the caller
 * has to call Shift and Expire.
 */
#include "pkg/libp2p/pubsub/cache.h"

#include <algorithm>

namespace qov::libp2p::pubsub {

MessageCache::MessageCache(size_t history, size_t gossip, int retransmissions)
    : gossip_(std::min(gossip, history)), retransmissions_(retransmissions) {
  // At least one window must exist, because Put uses the front and Shift the back without
  // checking.
  windows_.resize(std::max<size_t>(history, 1));
}

void MessageCache::Put(const std::string& id, MessagePtr msg) {
  freeRetired(kFreedPerPut);
  auto [it, fresh] = entries_.try_emplace(id);
  // A repeated ID keeps its first message and window, so it is neither refreshed nor listed twice.
  if (!fresh) return;
  it->second.msg = std::move(msg);
  windows_.front().push_back(Ref{&it->first, &it->second.msg->topic()});
}

MessagePtr MessageCache::GetForPeer(const std::string& id, const PeerId& peer) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return nullptr;
  auto& served = it->second.served;
  if (!served) served = std::make_unique<std::unordered_map<PeerId, int>>();
  int& n = (*served)[peer];
  // With retransmissions_ at 3, a peer gets the message three times and null from the fourth
  // request on.
  if (n >= retransmissions_) return nullptr;
  ++n;
  return it->second.msg;
}

std::vector<std::string> MessageCache::GossipIDs(const std::string& topic, size_t max,
                                                 std::mt19937_64& rng) const {
  // Reservoir sampling: a burst's tens of thousands of IDs are not all copied to keep `max`.
  std::vector<std::string> out;
  size_t seen = 0;
  for (size_t w = 0; w < gossip_ && w < windows_.size(); ++w) {
    for (const Ref& r : windows_[w]) {
      if (*r.topic != topic) continue;
      // Counts matches so that each is kept with equal chance: with max 2, the fifth draws k from
      // 0 to 4 and replaces a kept ID when k is 0 or 1.
      ++seen;
      if (out.size() < max) {
        out.push_back(*r.id);
      } else if (size_t k = std::uniform_int_distribution<size_t>(0, seen - 1)(rng); k < max) {
        out[k] = *r.id;
      }
    }
  }
  return out;
}

void MessageCache::freeRetired(size_t n) {
  while (n-- > 0 && !retired_.empty()) retired_.pop_back();
}

void MessageCache::Shift() {
  freeRetired(kFreedPerShift);
  for (const Ref& r : windows_.back()) {
    // Unlinked now (Has and GetForPeer no longer find it), freed later.
    if (auto it = entries_.find(*r.id); it != entries_.end()) {
      // Extracting moves the node without destroying the message, which is left to freeRetired.
      retired_.push_back(entries_.extract(it));
    }
  }
  windows_.pop_back();
  windows_.emplace_front();
}

SeenCache::SeenCache(Clock::duration ttl, size_t max_entries)
    : ttl_(ttl),
      slice_(std::max<Clock::duration>(ttl / kSlices, std::chrono::milliseconds(1))),
      max_(max_entries) {}

bool SeenCache::Has(const std::string& id) const {
  // Newest first: duplicates are mostly recent.
  for (auto it = slices_.rbegin(); it != slices_.rend(); ++it) {
    if (it->ids.contains(id)) return true;
  }
  return false;
}

bool SeenCache::Add(const std::string& id, Clock::time_point now) {
  freeRetired(kFreedPerAdd);
  if (Has(id)) return false;
  // The size bound follows the total: with 80000 IDs a slice closes at 10000, with 8000 at 4096.
  if (slices_.empty() || now - slices_.back().start >= slice_ ||
      slices_.back().ids.size() >= std::max(kMinSliceIDs, size_ / kSlices)) {
    size_t last = slices_.empty() ? 0 : slices_.back().ids.size();
    slices_.push_back(Slice{now, now, {}});
    // Sized for as many IDs as the last slice took: at a steady rate the set never rehashes.
    slices_.back().ids.reserve(std::min(last, max_));
  }
  Slice& current = slices_.back();
  current.ids.insert(id);
  current.newest = std::max(current.newest, now);
  ++size_;
  while (size_ > max_) {
    // One ID of the oldest slice; the slice goes once empty.
    Slice& oldest = slices_.front();
    // No slice is ever left empty here, so begin() is valid: a new slice gets its ID at once and
    // goes with its last one.
    oldest.ids.erase(oldest.ids.begin());
    --size_;
    if (oldest.ids.empty()) slices_.pop_front();
  }
  return true;
}

// Age counts from a slice's newest ID. With a ttl of 80 s slices span 10 s, so IDs added at 0 s
// and 9 s both become due at 89 s.
void SeenCache::Expire(Clock::time_point now) {
  freeRetired(kFreedPerExpire);
  while (!slices_.empty() && now - slices_.front().newest >= ttl_) retireOldest();
}

void SeenCache::retireOldest() {
  // The size is taken before the move, which leaves the set's contents unspecified.
  size_ -= slices_.front().ids.size();
  retired_.push_back(std::move(slices_.front().ids));
  slices_.pop_front();
}

void SeenCache::freeRetired(size_t n) {
  while (n > 0 && !retired_.empty()) {
    auto& ids = retired_.back();
    // Dropping an emptied set does not use up the budget n, which counts IDs.
    if (ids.empty()) {
      retired_.pop_back();
      continue;
    }
    ids.erase(ids.begin());
    --n;
  }
}

size_t SeenCache::Retired() const {
  size_t n = 0;
  for (const auto& ids : retired_) n += ids.size();
  return n;
}

}  // namespace qov::libp2p::pubsub
