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
  it->second.msg = msg;
  windows_.front().push_back(Ref{id, msg->topic()});
}

MessagePtr MessageCache::GetForPeer(const std::string& id, const PeerId& peer) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return nullptr;
  int& n = it->second.served[peer];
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
      if (r.topic != topic) continue;
      ++seen;
      if (out.size() < max) {
        out.push_back(r.id);
      } else if (size_t k = std::uniform_int_distribution<size_t>(0, seen - 1)(rng); k < max) {
        out[k] = r.id;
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
    auto node = entries_.extract(r.id);
    if (!node.empty()) retired_.push_back(std::move(node));
  }
  windows_.pop_back();
  windows_.emplace_front();
}

bool SeenCache::Add(const std::string& id, Clock::time_point now) {
  auto [it, fresh] = ids_.try_emplace(id, now);
  if (!fresh) return false;
  order_.emplace_back(now, id);
  if (ids_.size() > max_) evictOldest();
  return true;
}

void SeenCache::evictOldest() {
  while (!order_.empty()) {
    auto [t, id] = std::move(order_.front());
    order_.pop_front();
    auto it = ids_.find(id);
    // An entry is in order_ once, at the time it was added.
    if (it != ids_.end() && it->second == t) {
      ids_.erase(it);
      return;
    }
  }
}

void SeenCache::Expire(Clock::time_point now) {
  while (!order_.empty() && now - order_.front().first >= ttl_) {
    auto it = ids_.find(order_.front().second);
    if (it != ids_.end() && it->second == order_.front().first) ids_.erase(it);
    order_.pop_front();
  }
}

}  // namespace qov::libp2p::pubsub
