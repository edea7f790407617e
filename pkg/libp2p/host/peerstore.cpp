/*
 * Keeps what is known about each peer in one map entry, created by the first call that stores
 * something. Addresses carry an expiry, the ttl they were given and a certified flag; readers skip
 * expired ones, which stay in the map until they are evicted, erased or renewed. Plain addresses
 * and those from signed records both go in through addAddr(), which enforces the limit per peer.
 * Signed records are ordered by sequence number, and a newer one takes over the certified flag.
 */
#include "pkg/libp2p/host/peerstore.h"

#include <algorithm>

namespace qov::libp2p::host {

MemoryPeerstore::Clock::time_point MemoryPeerstore::expiry(Duration ttl) {
  auto now = Clock::now();
  // Compares against the time left on the clock before adding, so a huge ttl becomes "never
  // expires" instead of overflowing.
  if (ttl >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + ttl;
}

void MemoryPeerstore::addAddr(Peer& peer, const Multiaddr& a, Clock::time_point exp, Duration ttl,
                              bool certified) {
  if (a.empty()) return;
  auto it = peer.addrs.find(a);
  if (it != peer.addrs.end()) {
    // An expiry is only ever extended here: an address good for an hour keeps that hour when it is
    // added again for a minute. The ttl changes along with it, because UpdateAddrs() matches on
    // it.
    if (exp > it->second.expires) {
      it->second.expires = exp;
      it->second.ttl = ttl;
    }
    // A plain report does not take the flag away; only a newer signed record does.
    it->second.certified = it->second.certified || certified;
    return;
  }
  if (peer.addrs.size() >= kMaxAddrsPerPeer) {
    // Make room by dropping the plain address closest to expiry (a certified one only for
    // another certified one).
    auto victim = std::min_element(peer.addrs.begin(), peer.addrs.end(), [](auto& x, auto& y) {
      return std::pair(x.second.certified, x.second.expires) <
             std::pair(y.second.certified, y.second.expires);
    });
    // The newcomer gives way if the victim outranks it, or has equal rank and lasts at least as
    // long. With 64 certified addresses stored, a plain one is dropped whatever its ttl.
    if (victim->second.certified > certified ||
        (victim->second.certified == certified && victim->second.expires >= exp)) {
      return;
    }
    peer.addrs.erase(victim);
  }
  peer.addrs.emplace(a, Addr{exp, ttl, certified});
}

void MemoryPeerstore::AddAddrs(const PeerId& p, const std::vector<Multiaddr>& addrs, Duration ttl) {
  // Returns before peers_[p], which would create an empty entry for the peer.
  if (ttl <= Duration::zero() || addrs.empty()) return;
  Peer& peer = peers_[p];
  auto exp = expiry(ttl);
  for (const auto& a : addrs) addAddr(peer, a, exp, ttl, false);
}

bool MemoryPeerstore::ConsumePeerRecord(const PeerId& p, uint64_t seq,
                                        const std::vector<Multiaddr>& addrs, Bytes envelope,
                                        Duration ttl) {
  if (ttl <= Duration::zero() || envelope.size() > kMaxRecordBytes) return false;
  Peer& peer = peers_[p];
  // An equal or lower number is refused, so replaying a record changes nothing. The optional tells
  // "no record yet" from sequence number 0.
  if (peer.record_seq && seq <= *peer.record_seq) return false;
  // Addresses of the previous record become plain and live on until their own expiry; those also
  // in the new record are certified again below.
  for (auto& [a, info] : peer.addrs) info.certified = false;
  auto exp = expiry(ttl);
  size_t n = std::min(addrs.size(), kMaxAddrsPerPeer);
  for (size_t i = 0; i < n; ++i) addAddr(peer, addrs[i], exp, ttl, true);
  peer.record_seq = seq;
  peer.record = std::move(envelope);
  return true;
}

std::vector<Multiaddr> MemoryPeerstore::CertifiedAddrs(const PeerId& p) const {
  std::vector<Multiaddr> out;
  auto it = peers_.find(p);
  if (it == peers_.end()) return out;
  auto now = Clock::now();
  for (auto& [a, info] : it->second.addrs) {
    if (info.certified && info.expires > now) out.push_back(a);
  }
  return out;
}

Bytes MemoryPeerstore::PeerRecordEnvelope(const PeerId& p) const {
  auto it = peers_.find(p);
  return it == peers_.end() ? Bytes{} : it->second.record;
}

void MemoryPeerstore::UpdateAddrs(const PeerId& p, Duration old_ttl, Duration new_ttl) {
  auto it = peers_.find(p);
  if (it == peers_.end()) return;
  auto& addrs = it->second.addrs;
  for (auto a = addrs.begin(); a != addrs.end();) {
    // Matches the ttl the address was stored with, not the time it has left, so the caller can
    // move a whole class of addresses to another lifetime. A new ttl of zero or less removes them.
    if (a->second.ttl == old_ttl) {
      if (new_ttl <= Duration::zero()) {
        a = addrs.erase(a);
        continue;
      }
      a->second.expires = expiry(new_ttl);
      a->second.ttl = new_ttl;
    }
    ++a;
  }
}

std::vector<Multiaddr> MemoryPeerstore::Addrs(const PeerId& p) const {
  // Certified addresses lead the list; the loop below adds only plain ones, so none appears twice.
  std::vector<Multiaddr> out = CertifiedAddrs(p);
  auto it = peers_.find(p);
  if (it == peers_.end()) return out;
  auto now = Clock::now();
  for (auto& [a, info] : it->second.addrs) {
    if (!info.certified && info.expires > now) out.push_back(a);
  }
  return out;
}

void MemoryPeerstore::ClearAddrs(const PeerId& p) {
  // Protocols, key, values and the signed record with its sequence number stay; RemovePeer()
  // forgets those as well.
  if (auto it = peers_.find(p); it != peers_.end()) it->second.addrs.clear();
}

void MemoryPeerstore::RemovePeer(const PeerId& p) { peers_.erase(p); }

void MemoryPeerstore::SetProtocols(const PeerId& p, std::vector<std::string> protocols) {
  // Keeps the first kMaxProtocols entries and drops the rest.
  if (protocols.size() > kMaxProtocols) protocols.resize(kMaxProtocols);
  peers_[p].protocols = std::move(protocols);
}

std::vector<std::string> MemoryPeerstore::Protocols(const PeerId& p) const {
  auto it = peers_.find(p);
  return it == peers_.end() ? std::vector<std::string>{} : it->second.protocols;
}

std::vector<std::string> MemoryPeerstore::SupportsProtocols(
    const PeerId& p, const std::vector<std::string>& protocols) const {
  std::vector<std::string> out;
  auto it = peers_.find(p);
  if (it == peers_.end()) return out;
  // The answer follows the order of the request, not the order in which the peer listed its
  // protocols.
  for (const auto& want : protocols) {
    if (std::find(it->second.protocols.begin(), it->second.protocols.end(), want) !=
        it->second.protocols.end()) {
      out.push_back(want);
    }
  }
  return out;
}

void MemoryPeerstore::SetPublicKey(const PeerId& p, const crypto::PublicKey& key) {
  peers_[p].key = key;
}

std::optional<crypto::PublicKey> MemoryPeerstore::PublicKey(const PeerId& p) const {
  auto it = peers_.find(p);
  return it == peers_.end() ? std::nullopt : it->second.key;
}

void MemoryPeerstore::Put(const PeerId& p, const std::string& key, std::string value) {
  // Longer values are cut to the limit, not refused.
  if (value.size() > kMaxValueBytes) value.resize(kMaxValueBytes);
  peers_[p].values[key] = std::move(value);
}

std::optional<std::string> MemoryPeerstore::Get(const PeerId& p, const std::string& key) const {
  auto it = peers_.find(p);
  if (it == peers_.end()) return std::nullopt;
  auto v = it->second.values.find(key);
  return v == it->second.values.end() ? std::nullopt : std::optional(v->second);
}

std::vector<PeerId> MemoryPeerstore::PeersWithAddrs() const {
  std::vector<PeerId> out;
  auto now = Clock::now();
  for (auto& [p, peer] : peers_) {
    for (auto& [a, info] : peer.addrs) {
      if (info.expires > now) {
        out.push_back(p);
        // One live address is enough, and stopping here lists the peer once.
        break;
      }
    }
  }
  return out;
}

}  // namespace qov::libp2p::host
