// The hole punching exchange of /libp2p/dcutr (libp2p/specs relay/DCUtR.md) as a state machine
// without sockets: frame bodies and the current time go in, frame bodies to send and dial
// orders come out. The driver (service.cpp) moves the frames over a stream on a relayed
// connection and carries out the dials.
//
// The side that accepted the relayed connection is the initiator: it sends CONNECT with its
// addresses and measures the time until the peer's CONNECT comes back; it then sends SYNC and
// dials after half that round trip, while the responder dials as soon as SYNC arrives, so that
// both SYNs leave at about the same moment. A failed dial starts the next round on the same
// stream, up to kMaxAttempts rounds.
//
// Pure code: no I/O, no clock of its own.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "pkg/libp2p/multiformats/multiaddr.h"
#include "pkg/libp2p/multiformats/peer_id.h"
#include "pkg/util/bytes.h"
#include "pkg/util/error.h"

namespace qov::libp2p::dcutr {

using Clock = std::chrono::steady_clock;

// Messages larger than this are refused from their length prefix.
inline constexpr size_t kMaxMessageSize = 4096;
// A message listing more addresses than this is refused as a whole.
inline constexpr size_t kMaxAddrsPerMessage = 32;
// Of the usable addresses a peer sent, at most this many are dialed.
inline constexpr size_t kMaxDialAddrs = 8;
inline constexpr int kMaxAttempts = 3;

struct Message {
  enum Type { kConnect = 100, kSync = 300 };
  Type type = kConnect;
  std::vector<Bytes> addrs;  // binary multiaddrs as they travel
};

// The protobuf body (no length prefix).
Bytes EncodeMessage(const Message& m);
// Errors: kLimit "message too large (N bytes)", "too many addresses (N)"; kProtocol
// "malformed message", "message without a known type".
Result<Message> DecodeMessage(BytesView body);

// Which addresses are worth a hole punch: /ip4 or /ip6, then /tcp with a port other than 0,
// optionally /p2p/<peer> naming `peer`, nothing else (relayed addresses, DNS names, other
// transports are dropped), and an IP that is neither unspecified, loopback, private (RFC 1918,
// 100.64/10, link-local, fc00::/7, fe80::/10), multicast nor broadcast. Everything else,
// including 198.18.0.0/15, counts as public. accept_loopback lets 127/8 and ::1 through, for
// tests on one machine.
struct AddrPolicy {
  bool accept_loopback = false;
  bool Punchable(const Multiaddr& a, const PeerId& peer) const;
};

// What the peer's CONNECT offered: the punchable addresses (without /p2p, duplicates removed,
// at most kMaxDialAddrs) and how many entries were dropped.
struct Offered {
  std::vector<Multiaddr> addrs;
  size_t dropped = 0;
};
Offered FilterOffered(const std::vector<Bytes>& raw, const PeerId& peer, const AddrPolicy& policy);

// What the driver must do after an input.
struct Step {
  std::vector<Bytes> send;  // frame bodies, in order
  // Dial these addresses at `dial_at` (the initiator's half round trip later, the
  // responder's now) and report the outcome with DialResult.
  std::optional<std::vector<Multiaddr>> dial;
  Clock::time_point dial_at{};
  bool done = false;             // a direct connection is up
  std::optional<Error> failed;   // the exchange is over without one
};

class Punch {
 public:
  enum class Role { kInitiator, kResponder };
  enum class State { kIdle, kAwaitConnect, kAwaitSync, kDialing, kDone, kFailed };

  // own: the addresses we offer (already chosen by the caller); peer: the remote peer.
  Punch(Role role, PeerId peer, std::vector<Multiaddr> own, AddrPolicy policy = {});

  // Initiator: sends the first CONNECT. Responder: nothing to send; waits for CONNECT.
  Step Start(Clock::time_point now);
  // One frame body from the peer.
  Step OnMessage(BytesView body, Clock::time_point now);
  // The outcome of the dial the last Step ordered.
  Step DialResult(bool connected, Clock::time_point now, const std::string& why = "");

  State state() const { return state_; }
  Role role() const { return role_; }
  int attempt() const { return attempt_; }  // 1-based once started
  // The relayed round trip of the last CONNECT exchange (initiator only).
  Clock::duration rtt() const { return rtt_; }
  const std::vector<Multiaddr>& remote_addrs() const { return remote_; }
  const std::string& last_error() const { return last_error_; }

 private:
  Step fail(Error err);
  Bytes connectFrame() const;

  Role role_;
  PeerId peer_;
  std::vector<Multiaddr> own_;
  AddrPolicy policy_;
  State state_ = State::kIdle;
  int attempt_ = 0;
  Clock::time_point sent_connect_{};
  Clock::duration rtt_{};
  std::vector<Multiaddr> remote_;
  std::string last_error_;
};

}  // namespace qov::libp2p::dcutr
