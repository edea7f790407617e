// The two stores of the agent card service that the network fills: the cards by DID and the
// index from label (capability or skill tag) to DIDs. Both are bounded and drop their least
// recently used entries, never those of the pinned DID (the node's own). Not thread-safe: the
// service's lock guards them.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pkg/proto/qov/v1/qov.pb.h"

namespace qov::a2a {

class CardCache {
 public:
  CardCache(size_t max_cards, size_t max_bytes) : max_cards_(max_cards), max_bytes_(max_bytes) {}

  // The DID whose card is never evicted.
  void Pin(std::string did) { pinned_ = std::move(did); }
  // Stores card under did (replacing what was there) as the most recently used; returns the
  // DIDs evicted to make room.
  std::vector<std::string> Put(const std::string& did, v1::AgentCard card);
  // A copy of the card, which becomes the most recently used.
  std::optional<v1::AgentCard> Get(const std::string& did);
  bool Contains(const std::string& did) const { return cards_.contains(did); }
  void ForEach(const std::function<void(const std::string&, const v1::AgentCard&)>& fn) const;
  size_t Size() const { return cards_.size(); }
  size_t Bytes() const { return bytes_; }

 private:
  struct Entry {
    v1::AgentCard card;
    size_t charge = 0;
    std::list<std::string>::iterator lru;  // lru_.end() for the pinned DID
  };
  static size_t ChargeOf(const std::string& did, const v1::AgentCard& card);

  size_t max_cards_, max_bytes_;
  std::string pinned_;
  std::unordered_map<std::string, Entry> cards_;
  std::list<std::string> lru_;  // least recently used first; the pinned DID is never in it
  size_t bytes_ = 0;
};

class CapabilityIndex {
 public:
  CapabilityIndex(size_t max_labels, size_t max_dids_per_label, size_t max_entries)
      : max_labels_(max_labels), max_per_label_(max_dids_per_label), max_entries_(max_entries) {}

  // The DID that is never dropped from a label to make room.
  void Pin(std::string did) { pinned_ = std::move(did); }
  // Appends did to the label's list unless it is there already (the list keeps insertion
  // order). A full list drops its oldest DID other than the pinned one; a new label past the
  // bounds evicts the least recently used label that does not hold the pinned DID.
  void Append(const std::string& label, const std::string& did);
  // The label's DIDs in insertion order; the label becomes the most recently used.
  std::vector<std::string> Get(const std::string& label);
  void Remove(const std::string& label, const std::string& did);
  // Takes did out of every label.
  void RemoveDID(const std::string& did);
  // The labels that list did.
  std::vector<std::string> LabelsOf(const std::string& did) const;
  size_t Labels() const { return labels_.size(); }
  size_t Entries() const { return entries_; }

 private:
  struct Label {
    std::vector<std::string> dids;
    std::list<std::string>::iterator lru;
  };
  void touch(Label& l);
  void dropLabel(std::unordered_map<std::string, Label>::iterator it);
  void dropAt(const std::string& label, Label& l, size_t i);
  bool makeRoom(const std::string& keep);

  size_t max_labels_, max_per_label_, max_entries_;
  std::string pinned_;
  std::unordered_map<std::string, Label> labels_;
  std::list<std::string> lru_;  // least recently used label first
  std::unordered_map<std::string, std::unordered_set<std::string>> by_did_;
  size_t entries_ = 0;
};

}  // namespace qov::a2a
