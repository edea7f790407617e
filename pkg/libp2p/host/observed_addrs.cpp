/*
 * Turns the addresses that peers report into a list of confirmed ones. Add() checks a report
 * against the listen addresses and stores it under its connection id; Retain() drops the entries
 * of connections that are gone. Nothing derived is stored: All() regroups the entries by address
 * and counts their observers on each call, and Confirmed() filters that result. Both mutators
 * compare the confirmed set before and after to tell the caller whether it changed.
 */
#include "pkg/libp2p/host/observed_addrs.h"

#include <algorithm>
#include <functional>

namespace qov::libp2p::host {

namespace {

bool IsIP(uint64_t code) { return code == multiaddr_code::kIp4 || code == multiaddr_code::kIp6; }
bool IsTransport(uint64_t code) {
  return code == multiaddr_code::kTcp || code == multiaddr_code::kUdp;
}
bool Relayed(const Multiaddr& a) { return a.First(multiaddr_code::kP2pCircuit).has_value(); }
bool Unspecified(const MultiaddrComponent& ip) {
  return std::all_of(ip.value.begin(), ip.value.end(), [](uint8_t b) { return b == 0; });
}

std::string Text(const std::vector<MultiaddrComponent>& comps, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    out += "/" + comps[i].name;
    std::string v = comps[i].ValueText();
    if (!v.empty()) out += "/" + v;
  }
  return out;
}

// Largest set of (peer, IP) pairs with no peer and no IP twice: Kuhn's augmenting paths.
size_t DistinctObservers(const std::vector<std::pair<PeerId, std::string>>& pairs) {
  // A bipartite graph of peers and IPs, with IPs numbered in order of first appearance. Three
  // peers on one IP, or one peer on three IPs, count as 1, since a match uses up both its peer and
  // its IP.
  std::map<PeerId, std::vector<size_t>> edges;
  std::map<std::string, size_t> ips;
  for (const auto& [peer, ip] : pairs) {
    size_t id = ips.emplace(ip, ips.size()).first->second;
    auto& e = edges[peer];
    if (std::find(e.begin(), e.end(), id) == e.end()) e.push_back(id);
  }
  std::vector<const std::vector<size_t>*> adj;
  for (const auto& [peer, e] : edges) adj.push_back(&e);
  std::vector<long> owner(ips.size(), -1);
  size_t matched = 0;
  for (size_t p = 0; p < adj.size(); ++p) {
    // Starts afresh for each peer; within one search it stops the recursion from trying an IP
    // twice.
    std::vector<bool> seen(ips.size(), false);
    std::function<bool(size_t)> augment = [&](size_t q) {
      for (size_t ip : *adj[q]) {
        if (seen[ip]) continue;
        seen[ip] = true;
        // Takes a free IP, or moves its owner to another one. If A holds ip1 but also has ip2, and
        // B has only ip1, A moves to ip2 and B gets ip1, giving 2.
        if (owner[ip] < 0 || augment(static_cast<size_t>(owner[ip]))) {
          owner[ip] = static_cast<long>(q);
          return true;
        }
      }
      return false;
    };
    if (augment(p)) ++matched;
  }
  return matched;
}

}  // namespace

bool ObservedAddrManager::Add(const Multiaddr& observed, const ConnInfo& conn,
                              const std::vector<Multiaddr>& listen) {
  if (conn.limited || Relayed(conn.remote_addr) || Relayed(conn.local_addr) || Relayed(observed)) {
    return false;
  }
  auto obs = observed.Components();
  auto local = conn.local_addr.Components();
  auto remote = conn.remote_addr.Components();
  if (obs.size() < 2 || local.size() < 2 || remote.empty()) return false;
  if (!IsIP(obs[0].code) || !IsTransport(obs[1].code) || !IsIP(remote[0].code)) return false;
  // The report must share the IP family and transport of the connection it came over.
  if (obs[0].code != local[0].code || obs[1].code != local[1].code) return false;
  // The listen address the connection's local address belongs to.
  const Multiaddr* mapped = nullptr;
  std::vector<MultiaddrComponent> mapped_comps;
  for (const auto& l : listen) {
    auto lc = l.Components();
    if (lc.size() < 2 || lc[0].code != local[0].code || lc[1].code != local[1].code) continue;
    if (lc[1].value != local[1].value) continue;
    // Ports already match here; the IP must be equal too unless the listener is bound to the
    // unspecified address. The first match in listen order wins.
    if (lc[0].value != local[0].value && !Unspecified(lc[0])) continue;
    mapped = &l;
    mapped_comps = std::move(lc);
    break;
  }
  if (!mapped) return false;
  // IP and port come from the report, anything after them from the listen address: an observed
  // port 5000 over TCP and a listen address ending in /tcp/4001/ws give an address ending in
  // /tcp/5000/ws.
  auto addr = Multiaddr::FromString(Text(obs, 0, 2) + Text(mapped_comps, 2, mapped_comps.size()));
  if (!addr) return false;
  const Bytes& ip = remote[0].value;
  // Seven bytes are the 56-bit prefix of an IPv6 address; an IPv4 address is kept whole.
  size_t keep = remote[0].code == multiaddr_code::kIp6 ? std::min<size_t>(7, ip.size()) : ip.size();

  auto before = confirmedSet();
  // A repeated report also gets a new order number, so its connection becomes the youngest for
  // eviction.
  by_conn_[conn.id] =
      Entry{std::move(addr).value(), *mapped, conn.remote_peer,
            std::string(ip.begin(), ip.begin() + static_cast<long>(keep)), next_order_++};
  // One call adds at most one entry, so removing one restores the bound.
  if (by_conn_.size() > kMaxObservations) {
    auto oldest = std::min_element(by_conn_.begin(), by_conn_.end(), [](auto& x, auto& y) {
      return x.second.order < y.second.order;
    });
    by_conn_.erase(oldest);
  }
  return confirmedSet() != before;
}

bool ObservedAddrManager::Retain(const std::set<uint64_t>& live) {
  auto before = confirmedSet();
  std::erase_if(by_conn_, [&](const auto& kv) { return !live.contains(kv.first); });
  return confirmedSet() != before;
}

std::vector<ObservedAddrManager::Observation> ObservedAddrManager::All() const {
  struct Group {
    Multiaddr local;
    std::vector<std::pair<PeerId, std::string>> observers;
  };
  std::map<Multiaddr, Group> groups;
  for (const auto& [id, e] : by_conn_) {
    auto& g = groups[e.addr];
    if (g.observers.empty()) g.local = e.local;
    g.observers.emplace_back(e.peer, e.observer_ip);
  }
  std::vector<Observation> out;
  for (auto& [addr, g] : groups) {
    size_t n = DistinctObservers(g.observers);
    out.push_back(Observation{addr, g.local, n, n >= threshold_});
  }
  // The groups come out of the map in address order, and the stable sort keeps that order among
  // equal counts.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& x, const auto& y) { return x.observers > y.observers; });
  return out;
}

std::vector<Multiaddr> ObservedAddrManager::Confirmed() const {
  std::vector<Multiaddr> out;
  for (auto& o : All()) {
    if (o.confirmed) out.push_back(o.addr);
  }
  return out;
}

// As a set, so that a mere change of ranking does not count as a change.
std::set<Multiaddr> ObservedAddrManager::confirmedSet() const {
  auto c = Confirmed();
  return {c.begin(), c.end()};
}

}  // namespace qov::libp2p::host
