// The server's side of a dial request, without sockets: which address to dial (if any),
// whether the client must pay for the dial in data first, and the rate limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include <variant>

#include "pkg/libp2p/multiformats/multiaddr.h"
#include "pkg/libp2p/multiformats/peer_id.h"
#include "pkg/libp2p/protocol/autonat/addr_policy.h"
#include "pkg/libp2p/protocol/autonat/pb/autonat_v2.pb.h"

namespace qov::libp2p::autonat {

using Clock = std::chrono::steady_clock;

struct ServerConfig {
  AddrPolicy policy;
  // A request listing more addresses is a protocol violation (honest clients send a few).
  size_t max_addrs = 8;
  // Dial-backs we do for others, in any window of `window`: overall and per requesting peer.
  int max_dials = 60;
  int max_dials_per_peer = 12;
  Clock::duration window = std::chrono::minutes(1);
  // Dial data asked before dialing an IP other than the one the request came from.
  uint64_t dial_data_min = 30'000;
  uint64_t dial_data_max = 100'000;
  // Requests served at once, overall and per peer; more are reset at once.
  int max_concurrent = 8;
  int max_concurrent_per_peer = 2;
  // Bound on one request: reading it, the dial data, the dial-back and the answer.
  Clock::duration timeout = std::chrono::seconds(30);
};

// Sliding-window counts of dial-backs, overall and per peer. Holds at most `max_dials`
// timestamps in all, so its memory is bounded whatever peers do.
class RateLimiter {
 public:
  RateLimiter(int max_dials, int max_dials_per_peer, Clock::duration window);
  // True (and the dial counted) when neither limit is reached at `now`.
  bool Allow(const PeerId& p, Clock::time_point now);
  size_t TrackedPeers() const { return per_peer_.size(); }

 private:
  void expire(Clock::time_point now);

  int max_, max_per_peer_;
  Clock::duration window_;
  std::deque<std::pair<Clock::time_point, PeerId>> all_;
  std::unordered_map<PeerId, int> per_peer_;
};

// The request is answered without a dial; `reason` is for the one log line (peer values in it
// already made safe for logging).
struct Refusal {
  pb::DialResponse::ResponseStatus status;
  std::string reason;
};
// Dial addrs[idx] with the nonce, after dial_data bytes (0: none needed).
struct DialPlan {
  uint32_t idx = 0;
  Multiaddr addr;
  uint64_t nonce = 0;
  uint64_t dial_data = 0;
};
using Decision = std::variant<Refusal, DialPlan>;

// Decides on the first message of a dial-request stream from `requester`, whose connection
// comes from `observed`. Picks the first address that is public TCP and does not name another
// peer; refuses (E_DIAL_REFUSED) when there is none, and rejects (E_REQUEST_REJECTED) when the
// rate limit is reached (only then is the dial counted). `pick(min, max)` chooses the amount
// of dial data. Errors (the stream is reset): kProtocol "expected a dial request", "dial
// request without addresses"; kLimit "too many addresses in dial request (N)".
Result<Decision> Decide(const pb::Message& first, const PeerId& requester,
                        const Multiaddr& observed, const ServerConfig& cfg, RateLimiter& limiter,
                        Clock::time_point now,
                        const std::function<uint64_t(uint64_t, uint64_t)>& pick);

// Counts the dial data the client sends.
class DialDataCounter {
 public:
  explicit DialDataCounter(uint64_t want);
  // True once at least `want` bytes have come (the last message may bring more). Errors:
  // kProtocol "expected dial data" for any other message; kLimit "dial data in too many
  // messages" when the client dribbles it in tiny pieces.
  Result<bool> Feed(const pb::Message& m);
  uint64_t received() const { return received_; }

 private:
  uint64_t want_, received_ = 0, messages_ = 0, max_messages_;
};

pb::Message DialResponseMessage(pb::DialResponse::ResponseStatus status, uint32_t idx,
                                pb::DialStatus dial_status);
pb::Message DialDataRequestMessage(uint32_t idx, uint64_t bytes);

}  // namespace qov::libp2p::autonat
