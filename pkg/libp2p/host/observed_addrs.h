// The addresses peers report seeing us at (identify's observedAddr), per connection. An
// observed address (IP and port, on the transport of one of our listen addresses) becomes one of
// our own once enough distinct observers report it: distinct peers on distinct IPs (an IPv6
// observer counts by its /56), so that one host with many peer IDs, or one peer on many
// addresses, cannot confirm an address alone. It stops being ours when the connections that
// reported it are gone. Observations over relayed connections (limited, or with /p2p-circuit
// addresses) say nothing about our own address and are ignored. Pure bookkeeping: no I/O, no
// clock.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "pkg/libp2p/core/stream.h"
#include "pkg/libp2p/multiformats/multiaddr.h"

namespace qov::libp2p::host {

class ObservedAddrManager {
 public:
  // Connections tracked at once; the oldest observation goes first beyond it.
  static constexpr size_t kMaxObservations = 1024;

  // threshold: distinct observers that make an observed address ours (at least 1).
  explicit ObservedAddrManager(size_t threshold = 2) : threshold_(threshold < 1 ? 1 : threshold) {}

  // What a peer reported on one connection. listen: our listen addresses as bound; the
  // observation counts when the connection's local address is on the port of one of them (an
  // inbound connection, or a dial from the listening port), and observed has that address's
  // transport and IP family. The observation replaces the connection's previous one. Returns
  // true when the confirmed set changed.
  bool Add(const Multiaddr& observed, const ConnInfo& conn, const std::vector<Multiaddr>& listen);
  // Forgets the observations of connections not in live. Returns true when the confirmed set
  // changed.
  bool Retain(const std::set<uint64_t>& live);

  struct Observation {
    Multiaddr addr;    // the observed IP and port, with our listen address's suffix
    Multiaddr local;   // our listen address it maps
    size_t observers;  // distinct observers (peers on distinct IPs)
    bool confirmed;    // observers >= threshold
  };
  // Every current observation, most observers first (ties in address order).
  std::vector<Observation> All() const;
  // The confirmed addresses, most observers first.
  std::vector<Multiaddr> Confirmed() const;
  size_t threshold() const { return threshold_; }

 private:
  struct Entry {
    Multiaddr addr;
    Multiaddr local;
    PeerId peer;
    std::string observer_ip;  // observer's IPv4 address or IPv6 /56, as bytes
    uint64_t order;           // insertion order, for eviction
  };
  std::set<Multiaddr> confirmedSet() const;

  size_t threshold_;
  uint64_t next_order_ = 0;
  std::map<uint64_t, Entry> by_conn_;
};

}  // namespace qov::libp2p::host
