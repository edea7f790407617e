// What a DHT server keeps for others: value records (validated before they get here) and
// provider records, each expiring after its time to live (48 h by default), with bounds on
// the number of keys and of providers per key. Pure data structure: no I/O, not thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/libp2p/kad/codec.h"
#include "pkg/libp2p/kad/validator.h"

namespace qov::libp2p::kad {

struct StoreConfig {
  std::chrono::system_clock::duration record_ttl = std::chrono::hours(48);
  std::chrono::system_clock::duration provider_ttl = std::chrono::hours(48);
  size_t max_records = 10000;
  size_t max_provider_keys = 10000;
  size_t max_providers_per_key = 100;
};

class RecordStore {
 public:
  using SysTime = std::chrono::system_clock::time_point;

  struct Stored {
    Bytes value;
    SysTime received;
  };

  explicit RecordStore(StoreConfig config = {}) : config_(config) {}

  // Keeps value unless the record held is better by the validator's choice. Errors
  // (kInvalidArgument): "old record" when the held one wins; (kLimit) "record store full".
  Result<void> Put(const std::string& key, Bytes value, SysTime now, const Validator& v);
  // The record unless it has expired.
  std::optional<Stored> Get(const std::string& key, SysTime now) const;
  void Remove(const std::string& key);

  // Adds or refreshes p as a provider of key. Beyond the per-key bound the entry expiring
  // first is replaced. Errors (kLimit): "provider store full" for a new key past the bound.
  Result<void> AddProvider(const std::string& key, const PeerId& p, SysTime now);
  // Up to max unexpired providers of key, most recently announced first.
  std::vector<PeerId> Providers(const std::string& key, SysTime now, size_t max) const;

  // Drops what has expired.
  void Prune(SysTime now);
  size_t RecordCount() const { return records_.size(); }
  size_t ProviderKeyCount() const { return providers_.size(); }

 private:
  StoreConfig config_;
  std::map<std::string, Stored> records_;
  std::map<std::string, std::map<PeerId, SysTime>> providers_;  // key -> provider -> announced
};

}  // namespace qov::libp2p::kad
