// Auto-relay: while this host is not publicly reachable (Reachability::kPrivate), it keeps
// reservations on `want` relays and advertises the relayed addresses
// ("<relay addr>/p2p/<relay>/p2p-circuit") through the host's Addrs(), emitting
// kLocalAddrsUpdated when they change. Candidates are the configured relays and connected
// peers whose identify lists the hop protocol. A reservation is renewed before it expires, and
// replaced when its relay goes away or refuses; once the host is public the reservations are
// let go and the relayed addresses withdrawn.
//
// Runs on the host's executor; Close() before the host goes.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "pkg/libp2p/core/reachability.h"
#include "pkg/libp2p/host/basic_host.h"
#include "pkg/libp2p/relay/relay.h"

namespace qov::libp2p::relay {

struct AutoRelayConfig {
  std::vector<PeerAddrInfo> static_relays = {};  // asked first, in this order
  size_t want = 2;                          // reservations to hold
  // A reservation is renewed once less than this remains of it (or half its life, if shorter).
  std::chrono::seconds renew_before{std::chrono::minutes(5)};
  // A relay that refused or failed is not asked again for this long.
  std::chrono::steady_clock::duration backoff = std::chrono::minutes(1);
  // How often the reservations are looked at when nothing happens.
  std::chrono::steady_clock::duration tick = std::chrono::seconds(15);
  std::chrono::steady_clock::duration timeout = kDefaultTimeout;  // per reservation exchange
  size_t max_candidates = 32;  // hop-speaking peers considered per round
};

class AutoRelay : public std::enable_shared_from_this<AutoRelay> {
 public:
  // Subscribes to the host's events and starts the loop. Reachability starts kUnknown.
  static std::shared_ptr<AutoRelay> New(std::shared_ptr<host::BasicHost> host,
                                        AutoRelayConfig cfg = {});
  AutoRelay(std::shared_ptr<host::BasicHost> host, AutoRelayConfig cfg);
  ~AutoRelay();

  // The reachability to act on (tests and the AutoNAT service's events).
  void SetReachability(Reachability r);
  Reachability CurrentReachability() const { return reach_; }
  // Where a kReachabilityChanged event takes the new value from.
  void SetReachabilitySource(std::function<Reachability()> source) { source_ = std::move(source); }

  std::vector<Reservation> Reservations() const;
  // The relayed addresses advertised now.
  std::vector<Multiaddr> RelayAddrs() const { return addrs_; }

  // Stops the loop, lets the reservations go and withdraws the addresses.
  void Close();

 private:
  struct Held {
    Reservation r;
    std::chrono::steady_clock::time_point renew_at;
  };
  asio::awaitable<void> run();
  asio::awaitable<void> step();
  asio::awaitable<bool> reserve(PeerId relay);
  std::vector<PeerId> candidates(std::chrono::steady_clock::time_point now) const;
  void drop(const PeerId& relay);
  void publish();
  void poke();

  std::weak_ptr<host::BasicHost> host_;
  asio::any_io_executor ex_;
  PeerId self_;
  AutoRelayConfig cfg_;
  Reachability reach_ = Reachability::kUnknown;
  std::function<Reachability()> source_;
  std::map<PeerId, Held> held_;
  std::map<PeerId, std::chrono::steady_clock::time_point> backoff_until_;
  std::vector<Multiaddr> addrs_;
  asio::steady_timer wake_;
  bool closed_ = false;
};

}  // namespace qov::libp2p::relay
