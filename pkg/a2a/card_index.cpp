/*
 * Keeps cards and label lists in hash maps, each paired with a list of keys ordered from least to
 * most recently used. Entries store their own list iterator, so a use or a removal needs no search
 * of that list. The index also keeps by_did_, the way back from a DID to its labels, which has to
 * change together with labels_ and entries_. The two classes do not call each other, so the caller
 * must take the DIDs that Put evicts out of the index.
 */
#include "pkg/a2a/card_index.h"

#include <algorithm>

namespace qov::a2a {

size_t CardCache::ChargeOf(const std::string& did, const v1::AgentCard& card) {
  return did.size() + card.ByteSizeLong() + 64;  // the key and the entry's bookkeeping
}

std::vector<std::string> CardCache::Put(const std::string& did, v1::AgentCard card) {
  // Stored with the entry, so that its removal takes off bytes_ exactly what was added.
  size_t charge = ChargeOf(did, card);
  auto it = cards_.find(did);
  if (it != cards_.end()) {
    bytes_ -= it->second.charge;
    if (it->second.lru != lru_.end()) lru_.erase(it->second.lru);
    cards_.erase(it);
  }
  Entry e{std::move(card), charge, lru_.end()};
  if (did != pinned_) e.lru = lru_.insert(lru_.end(), did);
  cards_.emplace(did, std::move(e));
  bytes_ += charge;

  std::vector<std::string> evicted;
  // With max_cards_ 2 and A, B stored, putting C makes 3 and evicts A. The new card sits at the
  // back, so it reaches the front only when it is alone, and then it stays even if over the
  // bounds.
  while ((cards_.size() > max_cards_ || bytes_ > max_bytes_) && !lru_.empty()) {
    std::string victim = lru_.front();
    if (victim == did && lru_.size() == 1) break;  // the new card alone is kept
    lru_.pop_front();
    auto v = cards_.find(victim);
    bytes_ -= v->second.charge;
    cards_.erase(v);
    evicted.push_back(std::move(victim));
  }
  return evicted;
}

std::optional<v1::AgentCard> CardCache::Get(const std::string& did) {
  auto it = cards_.find(did);
  if (it == cards_.end()) return std::nullopt;
  // splice moves the node without invalidating the stored iterator; the pinned card has no node to
  // move.
  if (it->second.lru != lru_.end()) lru_.splice(lru_.end(), lru_, it->second.lru);
  return it->second.card;
}

void CardCache::ForEach(
    const std::function<void(const std::string&, const v1::AgentCard&)>& fn) const {
  for (const auto& [did, e] : cards_) fn(did, e.card);
}

void CapabilityIndex::touch(Label& l) { lru_.splice(lru_.end(), lru_, l.lru); }

// May leave the label with no DIDs; dropping or refilling it is up to the caller.
void CapabilityIndex::dropAt(const std::string& label, Label& l, size_t i) {
  auto b = by_did_.find(l.dids[i]);
  if (b != by_did_.end()) {
    b->second.erase(label);
    if (b->second.empty()) by_did_.erase(b);
  }
  l.dids.erase(l.dids.begin() + static_cast<std::ptrdiff_t>(i));
  entries_--;
}

void CapabilityIndex::dropLabel(std::unordered_map<std::string, Label>::iterator it) {
  while (!it->second.dids.empty()) dropAt(it->first, it->second, it->second.dids.size() - 1);
  // The list node goes first, since its iterator lives in the map entry erased next.
  lru_.erase(it->second.lru);
  labels_.erase(it);
}

// Evicts least recently used labels (other than keep and those holding the pinned DID) until a
// new entry fits; false when nothing more can go.
bool CapabilityIndex::makeRoom(const std::string& keep) {
  // The label is already in the map, hence >, but the entry is still to be added, hence >=: with
  // max_entries_ 3, room means at most 2.
  while (labels_.size() > max_labels_ || entries_ >= max_entries_) {
    auto victim = lru_.end();
    for (auto l = lru_.begin(); l != lru_.end(); ++l) {
      if (*l == keep) continue;
      const auto& dids = labels_.at(*l).dids;
      if (!pinned_.empty() && std::find(dids.begin(), dids.end(), pinned_) != dids.end()) continue;
      victim = l;
      break;
    }
    if (victim == lru_.end()) return false;
    dropLabel(labels_.find(*victim));
  }
  return true;
}

void CapabilityIndex::Append(const std::string& label, const std::string& did) {
  auto it = labels_.find(label);
  if (it == labels_.end()) {
    it = labels_.emplace(label, Label{{}, lru_.insert(lru_.end(), label)}).first;
  } else {
    touch(it->second);
    const auto& dids = it->second.dids;
    if (std::find(dids.begin(), dids.end(), did) != dids.end()) return;
  }
  Label& l = it->second;
  if (l.dids.size() >= max_per_label_) {
    for (size_t i = 0; i < l.dids.size(); i++) {
      if (l.dids[i] != pinned_) {
        dropAt(label, l, i);
        break;
      }
    }
  }
  if (!makeRoom(label) && did != pinned_) {
    // A label just created for the refused DID must not stay behind empty.
    if (l.dids.empty()) dropLabel(labels_.find(label));
    return;
  }
  l.dids.push_back(did);
  by_did_[did].insert(label);
  entries_++;
}

std::vector<std::string> CapabilityIndex::Get(const std::string& label) {
  auto it = labels_.find(label);
  if (it == labels_.end()) return {};
  touch(it->second);
  return it->second.dids;
}

void CapabilityIndex::Remove(const std::string& label, const std::string& did) {
  auto it = labels_.find(label);
  if (it == labels_.end()) return;
  auto& dids = it->second.dids;
  auto pos = std::find(dids.begin(), dids.end(), did);
  if (pos == dids.end()) return;
  dropAt(label, it->second, static_cast<size_t>(pos - dids.begin()));
  if (dids.empty()) dropLabel(it);
}

void CapabilityIndex::RemoveDID(const std::string& did) {
  // LabelsOf returns a copy, which is needed because Remove changes the set in by_did_.
  for (const auto& label : LabelsOf(did)) Remove(label, did);
}

std::vector<std::string> CapabilityIndex::LabelsOf(const std::string& did) const {
  auto b = by_did_.find(did);
  if (b == by_did_.end()) return {};
  return {b->second.begin(), b->second.end()};
}

}  // namespace qov::a2a
