// Circuit relay v2, the client side (libp2p/specs relay/circuit-v2.md): reservations on a
// relay over /libp2p/circuit/relay/0.2.0/hop, connections through a relay (hop CONNECT), and
// relayed connections accepted over /libp2p/circuit/relay/0.2.0/stop. We never relay for
// others.
//
// The /p2p-circuit transport makes relayed connections ordinary transport connections for the
// swarm: dialing "<relay addr>/p2p/<relay>/p2p-circuit/p2p/<target>" opens a hop stream to the
// relay and asks it to connect us; the stream then carries our security handshake and muxer as
// the initiator. Listening on "/p2p-circuit" accepts the relay's stop streams, which carry the
// other side's handshake with us as the responder. A circuit under the relay's limits yields a
// connection marked limited (ConnInfo::limited): the host runs streams on it only for
// protocols that accept it (host::StreamHandlerOptions / host::NewStreamOptions), and the
// connection ends when the relay's duration or data limit is reached.
//
// Everything runs on the host's executor. Every message read is bounded (kMaxMessageSize) and
// every exchange with a relay by the configured timeout.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "pkg/libp2p/core/host.h"
#include "pkg/libp2p/core/transport.h"

namespace qov::libp2p::relay {

inline constexpr std::string_view kHopProtocol = "/libp2p/circuit/relay/0.2.0/hop";
inline constexpr std::string_view kStopProtocol = "/libp2p/circuit/relay/0.2.0/stop";
// A hop or stop message larger than this is refused before it is read.
inline constexpr size_t kMaxMessageSize = 4096;
// Relay addresses taken from one reservation; the rest are ignored.
inline constexpr size_t kMaxReservationAddrs = 16;
inline constexpr auto kDefaultTimeout = std::chrono::seconds(10);

// The limits a relay applies to a relayed connection; zero means none.
struct Limit {
  std::chrono::seconds duration{0};
  uint64_t data = 0;  // bytes in each direction
  bool operator==(const Limit&) const = default;
};

// An accepted reservation, checked: its voucher (when the relay sent one) is signed by the
// relay and names us, the relay and the same expiration.
struct Reservation {
  PeerId relay;
  std::chrono::system_clock::time_point expire;
  // The relay's public addresses, each ending in /p2p/<relay> (at most kMaxReservationAddrs).
  std::vector<Multiaddr> addrs;
  Bytes voucher;  // the signed envelope as received (empty when the relay sent none)
  std::optional<Limit> limit;
};

// The parts of "<relay addr>/p2p/<relay>/p2p-circuit[/p2p/<target>]".
struct CircuitAddr {
  Multiaddr relay_addr;  // the relay's transport address; empty when the address has none
  PeerId relay;
  std::optional<PeerId> target;
};
// Errors (kInvalidArgument): "not a relay address: ...", "relay address names no relay: ...".
Result<CircuitAddr> ParseCircuitAddr(const Multiaddr& addr);
// "<relay addr>/p2p/<relay>/p2p-circuit" (relay_addr may already end in /p2p/<relay>).
Multiaddr RelayedAddr(const Multiaddr& relay_addr, const PeerId& relay);

// Reserves a slot on relay over host (connecting first with what the peerstore knows), and
// checks the answer. Errors: "reservation refused: <STATUS>", "reservation: ..." naming what
// was wrong (a forged or foreign voucher, an expired reservation, an oversized message), or
// the stream's error; bounded by ctx and timeout.
Task<Reservation> Reserve(Host& host, Context ctx, PeerId relay,
                          std::chrono::steady_clock::duration timeout = kDefaultTimeout);

struct TransportConfig {
  // Bound on each exchange with a relay (opening the stream, the hop or stop messages).
  std::chrono::steady_clock::duration timeout = kDefaultTimeout;
  // Relayed connections accepted but not yet taken by the swarm; more are refused.
  size_t max_pending = 16;
};

class Listener;

// The /p2p-circuit transport. Create it with the host's other transports, then Attach it to
// the host once the host exists (it registers the stop handler and dials through the host).
class Transport final : public libp2p::Transport, public std::enable_shared_from_this<Transport> {
 public:
  explicit Transport(asio::any_io_executor ex, TransportConfig cfg = {});
  ~Transport() override;

  // Keeps a weak reference to host; until then dials fail and stop streams are not served.
  void Attach(std::shared_ptr<Host> host);

  // True for addresses with a /p2p-circuit part (and for "/p2p-circuit" alone, to listen).
  bool CanDial(const Multiaddr& addr) const override;
  // Errors: "dial <addr>: ..." with the relay's refusal ("relay refused: NO_RESERVATION"),
  // the stream's error or "timed out".
  Task<std::shared_ptr<RawConn>> Dial(const Multiaddr& addr) override;
  // Only "/p2p-circuit": accepts relayed connections from any relay. One listener at a time.
  Result<std::unique_ptr<libp2p::Listener>> Listen(const Multiaddr& addr) override;

  const TransportConfig& Config() const { return cfg_; }

 private:
  friend class Listener;
  asio::awaitable<void> serveStop(std::shared_ptr<Stream> s);

  asio::any_io_executor ex_;
  TransportConfig cfg_;
  std::weak_ptr<Host> host_;
  Listener* listener_ = nullptr;  // the open listener, if any
};

}  // namespace qov::libp2p::relay
