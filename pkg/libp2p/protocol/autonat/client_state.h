// The client's side without sockets: one dial request about one of our addresses, and the
// tracker that turns the answers of distinct servers into our reachability.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pkg/libp2p/core/reachability.h"
#include "pkg/libp2p/multiformats/multiaddr.h"
#include "pkg/libp2p/multiformats/peer_id.h"
#include "pkg/libp2p/protocol/autonat/pb/autonat_v2.pb.h"

namespace qov::libp2p::autonat {

using Clock = std::chrono::steady_clock;

// What one server's answer says about an address.
enum class Outcome {
  kReachable,     // dialled back, and our nonce came over the dial-back
  kUnreachable,   // the server could not connect
  kInconclusive,  // connected but the dial-back failed, our nonce did not come, internal error
  kRefused,       // the server would not dial (refused, rate-limited)
};
std::string_view OutcomeName(Outcome o);

// One request about one address. The client sends Request(), then feeds every message the
// server sends until an Answer comes.
class ClientRequest {
 public:
  ClientRequest(Multiaddr addr, uint64_t nonce, uint64_t max_dial_data);

  pb::Message Request() const;
  uint64_t nonce() const { return nonce_; }
  const Multiaddr& addr() const { return addr_; }

  struct SendData {
    uint64_t bytes;
  };
  struct Answer {
    Outcome outcome;
    std::string detail;  // e.g. "dial error", "status 100"
  };
  using Step = std::variant<SendData, Answer>;
  // Errors (the stream is reset): kProtocol "unexpected autonat message", "dial data
  // requested twice", "answer for an address we did not send (N)"; kLimit "dial data request
  // too large (N bytes)".
  Result<Step> OnMessage(const pb::Message& m);

  // Our dial-back handler saw this request's nonce.
  void NonceSeen() { nonce_seen_ = true; }

 private:
  Multiaddr addr_;
  uint64_t nonce_;
  uint64_t max_dial_data_;
  bool data_sent_ = false;
  bool nonce_seen_ = false;
};

struct TrackerConfig {
  // Agreeing answers from distinct servers needed to call an address reachable or unreachable
  // (and more of them than of the opposite answer).
  int confidence = 3;
  // A decided address is asked about again after this long; a server is not asked about the
  // same address twice within it.
  Clock::duration recheck = std::chrono::minutes(15);
};

// Bounds: candidates tracked, and answers remembered per address (one per server, the oldest
// server's forgotten first).
inline constexpr size_t kMaxCandidates = 8;
inline constexpr size_t kMaxAnswersPerAddr = 16;

class Tracker {
 public:
  explicit Tracker(TrackerConfig cfg) : cfg_(cfg) {}

  // Our public addresses to test, in order of preference; answers about others are dropped.
  // Keeps the first kMaxCandidates.
  void SetCandidates(const std::vector<Multiaddr>& addrs);
  const std::vector<Multiaddr>& Candidates() const { return order_; }

  // `server`'s answer about `addr` (ignored when addr is not a candidate). A later answer
  // from the same server replaces its earlier one.
  void Record(const Multiaddr& addr, const PeerId& server, Outcome o, Clock::time_point now);

  // Decides undecided addresses that no server in `servers` is left to ask about (each was
  // asked within the recheck interval) when the answers that say something all agree: in a
  // network of fewer servers than `confidence` the answers we can get are what we go by.
  void SettleExhausted(const std::vector<PeerId>& servers, Clock::time_point now);

  // The address `server` should test next, if any: one not yet decided or due a recheck,
  // which this server has not been asked about within the recheck interval.
  std::optional<Multiaddr> NextFor(const PeerId& server, Clock::time_point now) const;

  enum class Status { kUnknown, kReachable, kUnreachable };
  Status StatusOf(const Multiaddr& addr) const;

  // kPublic when an address is reachable; else kPrivate when one is unreachable, or when we
  // have no public address at all while servers are there to ask (nothing a peer could dial);
  // kUnknown otherwise.
  Reachability Current(bool have_servers) const;

 private:
  struct Answer {
    PeerId server;
    Outcome outcome;
    Clock::time_point at;
  };
  struct Entry {
    std::vector<Answer> answers;
    Status status = Status::kUnknown;  // changes only when the other side is confirmed
  };
  // Whether the current answers confirm `s`.
  bool confirms(const Entry& e, Status s) const;
  static bool askedLately(const Entry& e, const PeerId& server, Clock::time_point now,
                          Clock::duration recheck);

  TrackerConfig cfg_;
  std::vector<Multiaddr> order_;
  std::vector<std::pair<Multiaddr, Entry>> entries_;  // parallel to order_
};

}  // namespace qov::libp2p::autonat
