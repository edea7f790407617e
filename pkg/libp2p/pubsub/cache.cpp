#include "pkg/libp2p/pubsub/cache.h"

namespace qov::libp2p::pubsub {

MessageCache::MessageCache(size_t history, size_t gossip, int retransmissions)
    : gossip_(std::min(gossip, history)), retransmissions_(retransmissions) {
  windows_.resize(std::max<size_t>(history, 1));
}

void MessageCache::Put(const std::string& id, MessagePtr msg) {
  freeRetired(kFreedPerPut);
  auto [it, fresh] = entries_.try_emplace(id);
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
      retired_.push_back(entries_.extract(it));
    }
  }
  windows_.pop_back();
  windows_.emplace_front();
}

bool SeenCache::Add(const std::string& id, Clock::time_point now) {
  auto [it, fresh] = ids_.insert(id);
  if (!fresh) return false;
  order_.push_back(Added{now, &*it});
  if (ids_.size() > max_) evictOldest();
  return true;
}

void SeenCache::evictOldest() {
  if (order_.empty()) return;
  ids_.erase(ids_.find(*order_.front().id));
  order_.pop_front();
}

void SeenCache::Expire(Clock::time_point now) {
  while (!order_.empty() && now - order_.front().at >= ttl_) evictOldest();
}

}  // namespace qov::libp2p::pubsub
