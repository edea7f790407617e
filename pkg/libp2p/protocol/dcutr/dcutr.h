// Hole punching: /libp2p/dcutr, direct connection upgrade through relay (libp2p/specs
// relay/DCUtR.md, connections/hole-punching.md). When a peer reaches us through a relay, we (the
// side that accepted the relayed connection) run the exchange of punch.h with it over that
// connection and both sides dial each other from their listening ports at the same moment, so
// that the two NATs see outgoing SYNs and let the other side's through: one TCP connection that
// both sides dialed (simultaneous open). Its security and muxer roles come from the exchange,
// not from the socket: the side that dialed through the relay is the initiator (client), the
// other the responder, as js-libp2p and rust-libp2p assign them (when the first SYN reaches a
// listener instead, on a network without NAT, the roles still agree).
//
// A direct connection that is up replaces the relayed one: new streams prefer it at once
// (the swarm's BestConn) and the relayed connection is closed after a grace period, so that
// streams already running on it can finish and the relay's limits are no longer spent.
//
// Log lines: one when a hole punch starts, one when it succeeds (with the time from the relayed
// connection to the direct one) and one when it fails (with the reason).
//
// Everything runs on the host's executor. Close() the service before the host goes away.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_set>

#include "pkg/libp2p/host/basic_host.h"
#include "pkg/libp2p/protocol/dcutr/punch.h"

namespace qov::libp2p::dcutr {

inline constexpr std::string_view kProtocolID = "/libp2p/dcutr";

struct Config {
  // Bound on each attempt's dials (TCP connect, security and muxer).
  std::chrono::milliseconds dial_timeout{5000};
  // Bound on each wait for the peer's next message.
  std::chrono::milliseconds read_timeout{15000};
  // How long a relayed connection stays open after a direct one replaced it.
  std::chrono::milliseconds relayed_grace{10000};
  // Hole punches at once, both roles together; streams beyond it are refused.
  size_t max_active = 16;
  AddrPolicy policy;  // accept_loopback for tests on one machine
  // The addresses we offer, best first (observed addresses before listen addresses); only the
  // punchable ones are sent. Default: the host's ObservedAddrs(), then its Addrs().
  std::function<std::vector<Multiaddr>()> own_addrs;
};

// How a hole punch ended, for tests and statistics.
struct Outcome {
  PeerId peer;
  bool initiator = false;  // we ran the exchange's initiator side
  bool connected = false;
  int attempts = 0;
  std::chrono::milliseconds relayed_to_direct{0};  // when connected
  std::string error;                               // when not
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  // Serves /libp2p/dcutr (on limited connections too) and starts a hole punch whenever identify
  // completes with a peer that reached us through a relay and speaks the protocol.
  static std::shared_ptr<Service> New(host::BasicHost& host, Config config = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Starts a hole punch with p as the initiator over its relayed connection, unless one with p
  // is under way or a direct connection to p exists. Returns whether one started.
  bool HolePunch(const PeerId& p);

  // Called with the outcome of every hole punch (tests, statistics).
  void OnResult(std::function<void(const Outcome&)> f) { on_result_ = std::move(f); }

  // Removes the handler; running hole punches end at their next step. Idempotent.
  void Close();

 private:
  struct Private {};

 public:
  Service(Private, host::BasicHost& host, Config config);

 private:
  void start();
  asio::awaitable<void> initiate(PeerId p);
  asio::awaitable<void> respond(std::shared_ptr<Stream> s);
  // Runs one exchange over s and reports it; the caller has registered p as active.
  asio::awaitable<void> run(std::shared_ptr<Stream> s, Punch::Role role, PeerId p);
  std::vector<Multiaddr> offer() const;
  bool hasDirect(const PeerId& p) const;
  std::shared_ptr<network::Connection> relayedConn(const PeerId& p, bool inbound_only) const;
  void finish(Outcome r);
  void closeRelayedLater(PeerId p);

  host::BasicHost& host_;
  Config config_;
  Context ctx_;
  bool closed_ = false;
  std::unordered_set<PeerId> active_;
  std::function<void(const Outcome&)> on_result_;
};

}  // namespace qov::libp2p::dcutr
