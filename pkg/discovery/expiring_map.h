// A map whose entries each carry an expiry time, bounded in entries and in bytes. Entries are
// kept in write order; since every writer gives the same lifetime, that is also expiry order, so
// evicting the oldest write when full evicts what would expire first. Pinned entries (the node's
// own records) count towards the bounds but are never evicted. Not thread-safe: the owner locks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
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
    size_t bytes = 0;  // what the entry is charged, its key included
    bool pinned = false;
    bool Expired(Time now) const { return now > expires_at; }
  };

  explicit ExpiringMap(size_t max_entries, size_t max_bytes = SIZE_MAX)
      : max_(max_entries), max_bytes_(max_bytes) {}

  // Stores (or replaces) key, charged `bytes` (plus the key's length). When the map is full the
  // oldest unpinned writes are evicted to make room; returns how many. Should only pinned
  // entries remain, the new one is stored all the same.
  size_t Put(const std::string& key, V value, Time expires_at, size_t bytes = 0,
             bool pinned = false) {
    Erase(key);
    bytes += key.size();
    size_t evicted = 0;
    auto it = order_.begin();
    while ((map_.size() >= max_ || bytes_ + bytes > max_bytes_) && it != order_.end()) {
      auto m = map_.find(*it);
      if (m->second.entry.pinned) {
        ++it;
        continue;
      }
      bytes_ -= m->second.entry.bytes;
      map_.erase(m);
      it = order_.erase(it);
      evicted++;
    }
    order_.push_back(key);
    bytes_ += bytes;
    map_.emplace(key, Slot{Entry{std::move(value), expires_at, bytes, pinned}, std::prev(order_.end())});
    return evicted;
  }

  // The entry, expired or not; nullptr when absent. Valid until the next change.
  const Entry* Find(const std::string& key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second.entry;
  }

  // Removes key and hands its entry back (to be changed and stored again).
  std::optional<Entry> Take(const std::string& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    Entry e = std::move(it->second.entry);
    bytes_ -= e.bytes;
    e.bytes -= key.size();
    order_.erase(it->second.pos);
    map_.erase(it);
    return e;
  }

  bool Erase(const std::string& key) { return Take(key).has_value(); }

  // Removes every expired entry; returns how many. Entries written out of expiry order (a clock
  // stepped back) are still found: the walk covers the whole map.
  size_t Prune(Time now) {
    size_t removed = 0;
    for (auto it = order_.begin(); it != order_.end();) {
      auto m = map_.find(*it);
      if (m->second.entry.Expired(now)) {
        bytes_ -= m->second.entry.bytes;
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
  size_t Bytes() const { return bytes_; }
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
  size_t max_bytes_;
  size_t bytes_ = 0;
  std::list<std::string> order_;
  std::unordered_map<std::string, Slot> map_;
};

}  // namespace qov::discovery
