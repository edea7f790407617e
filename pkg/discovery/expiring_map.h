// A map whose entries each carry an expiry time, bounded in size. Entries are kept in write
// order; since every writer gives the same lifetime, that is also expiry order, so evicting the
// oldest write when full evicts what would expire first, in O(1). Not thread-safe: the owner
// locks.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

namespace qov::discovery {

template <class V>
class ExpiringMap {
 public:
  using Time = std::chrono::system_clock::time_point;

  struct Entry {
    V value;
    Time expires_at;
    bool Expired(Time now) const { return now > expires_at; }
  };

  explicit ExpiringMap(size_t max_entries) : max_(max_entries) {}

  // Stores (or replaces) key. When the map is full the oldest writes are evicted to make room;
  // returns how many.
  size_t Put(const std::string& key, V value, Time expires_at) {
    auto it = map_.find(key);
    if (it != map_.end()) {
      order_.erase(it->second.pos);
      map_.erase(it);
    }
    size_t evicted = 0;
    // Full: the oldest writes go, expired or not (they expire first).
    while (map_.size() >= max_ && !order_.empty()) {
      map_.erase(order_.front());
      order_.pop_front();
      evicted++;
    }
    order_.push_back(key);
    map_.emplace(key, Slot{Entry{std::move(value), expires_at}, std::prev(order_.end())});
    return evicted;
  }

  // The entry, expired or not; nullptr when absent. Valid until the next change.
  const Entry* Find(const std::string& key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second.entry;
  }

  bool Erase(const std::string& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return false;
    order_.erase(it->second.pos);
    map_.erase(it);
    return true;
  }

  // Removes every expired entry; returns how many. Entries written out of expiry order (a clock
  // stepped back) are still found: the walk covers the whole map.
  size_t Prune(Time now) {
    size_t removed = 0;
    for (auto it = order_.begin(); it != order_.end();) {
      auto m = map_.find(*it);
      if (m->second.entry.Expired(now)) {
        map_.erase(m);
        it = order_.erase(it);
        removed++;
      } else {
        ++it;
      }
    }
    return removed;
  }

  size_t Size() const { return map_.size(); }
  size_t MaxSize() const { return max_; }

  // fn(key, entry) for every entry, oldest write first.
  template <class Fn>
  void ForEach(Fn&& fn) const {
    for (const auto& key : order_) fn(key, map_.at(key).entry);
  }

 private:
  struct Slot {
    Entry entry;
    typename std::list<std::string>::iterator pos;
  };
  size_t max_;
  std::list<std::string> order_;
  std::unordered_map<std::string, Slot> map_;
};

}  // namespace qov::discovery
