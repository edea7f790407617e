/*
 * Two maps hold value records and provider announcements, and the caller passes in the current
 * time. Reads skip expired entries without removing them; Prune clears them, and it also runs when
 * a new key meets a full map. An entry counts as expired from the exact moment its time to live is
 * over, the same test in reads and in pruning.
 */
#include "pkg/libp2p/kad/record_store.h"

#include <algorithm>

namespace qov::libp2p::kad {

Result<void> RecordStore::Put(const std::string& key, Bytes value, SysTime now,
                              const Validator& v) {
  auto it = records_.find(key);
  // An expired record does not compete: it is overwritten without asking the validator.
  if (it != records_.end() && now < it->second.received + config_.record_ttl) {
    if (it->second.value == value) {
      it->second.received = now;
      return Ok();
    }
    // The new value comes first, so an index of 0 means it wins.
    std::vector<BytesView> both{value, it->second.value};
    if (v.Select(key, both) != 0) return Error("old record", ErrorKind::kInvalidArgument);
  }
  if (it == records_.end()) {
    if (records_.size() >= config_.max_records) {
      Prune(now);
      if (records_.size() >= config_.max_records) {
        return Error("record store full", ErrorKind::kLimit);
      }
    }
    records_.emplace(key, Stored{std::move(value), now});
  } else {
    it->second = Stored{std::move(value), now};
  }
  return Ok();
}

std::optional<RecordStore::Stored> RecordStore::Get(const std::string& key, SysTime now) const {
  auto it = records_.find(key);
  if (it == records_.end() || now >= it->second.received + config_.record_ttl) return std::nullopt;
  return it->second;
}

void RecordStore::Remove(const std::string& key) { records_.erase(key); }

Result<void> RecordStore::AddProvider(const std::string& key, const PeerId& p, SysTime now) {
  auto it = providers_.find(key);
  if (it == providers_.end()) {
    if (providers_.size() >= config_.max_provider_keys) {
      Prune(now);
      if (providers_.size() >= config_.max_provider_keys) {
        return Error("provider store full", ErrorKind::kLimit);
      }
    }
    it = providers_.emplace(key, std::map<PeerId, SysTime>{}).first;
  }
  auto& m = it->second;
  // A provider already listed is only refreshed. With a bound of 100, the 101st pushes out the one
  // announced longest ago.
  if (!m.contains(p) && m.size() >= config_.max_providers_per_key) {
    auto oldest = std::min_element(
        m.begin(), m.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    m.erase(oldest);
  }
  m[p] = now;
  return Ok();
}

std::vector<PeerId> RecordStore::Providers(const std::string& key, SysTime now, size_t max) const {
  auto it = providers_.find(key);
  if (it == providers_.end()) return {};
  std::vector<std::pair<SysTime, PeerId>> live;
  for (const auto& [p, t] : it->second) {
    if (now < t + config_.provider_ttl) live.emplace_back(t, p);
  }
  // Newest first, so that cutting at max keeps the latest announcements.
  std::sort(live.begin(), live.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<PeerId> out;
  for (size_t i = 0; i < live.size() && i < max; i++) out.push_back(live[i].second);
  return out;
}

void RecordStore::Prune(SysTime now) {
  std::erase_if(records_,
                [&](const auto& kv) { return now >= kv.second.received + config_.record_ttl; });
  for (auto it = providers_.begin(); it != providers_.end();) {
    std::erase_if(it->second,
                  [&](const auto& kv) { return now >= kv.second + config_.provider_ttl; });
    // A key left without providers is dropped, or it would still count against max_provider_keys.
    // erase returns the next iterator, which keeps the loop valid.
    it = it->second.empty() ? providers_.erase(it) : std::next(it);
  }
}

}  // namespace qov::libp2p::kad
