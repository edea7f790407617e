/*
 * Judges a peer's dial request and meters what it costs, leaving the dialling and the I/O to the
 * caller. Decide checks the request, takes the first usable address, charges the RateLimiter for
 * it and returns either a plan or a refusal. When the plan asks for dial data, DialDataCounter is
 * fed the client's messages until enough has come. The limiter is the state shared between
 * requests, and it relies on being given times that do not go backwards.
 */
#include "pkg/libp2p/protocol/autonat/server_state.h"

#include <fmt/format.h>

#include "pkg/util/gofmt.h"

namespace qov::libp2p::autonat {

RateLimiter::RateLimiter(int max_dials, int max_dials_per_peer, Clock::duration window)
    : max_(max_dials), max_per_peer_(max_dials_per_peer), window_(window) {}

// Entries are in time order, so expiry stops at the first one still inside the window. Each
// per-peer count equals that peer's entries in the deque and is erased at zero, so idle peers take
// no memory.
void RateLimiter::expire(Clock::time_point now) {
  while (!all_.empty() && now - all_.front().first >= window_) {
    auto it = per_peer_.find(all_.front().second);
    if (it != per_peer_.end() && --it->second <= 0) per_peer_.erase(it);
    all_.pop_front();
  }
}

// A refused call is not recorded, so retrying does not prolong the wait. With 12 per peer, a 13th
// dial is refused until the first leaves the window.
bool RateLimiter::Allow(const PeerId& p, Clock::time_point now) {
  expire(now);
  if (static_cast<int>(all_.size()) >= max_) return false;
  auto it = per_peer_.find(p);
  if (it != per_peer_.end() && it->second >= max_per_peer_) return false;
  all_.emplace_back(now, p);
  ++per_peer_[p];
  return true;
}

namespace {

// Why an address is not dialled, or "" when it may be.
std::string unusable(const Multiaddr& a, const PeerId& requester, const AddrPolicy& policy) {
  if (!policy.IsPublicTcp(a)) return "is not a public TCP address";
  // An address without a trailing peer ID passes; only one naming a different peer is turned down.
  if (auto p = a.TrailingPeerId(); p && *p != requester) return "names another peer";
  return "";
}

}  // namespace

Result<Decision> Decide(const pb::Message& first, const PeerId& requester,
                        const Multiaddr& observed, const ServerConfig& cfg, RateLimiter& limiter,
                        Clock::time_point now,
                        const std::function<uint64_t(uint64_t, uint64_t)>& pick) {
  if (!first.has_dialrequest()) return Error("expected a dial request", ErrorKind::kProtocol);
  const auto& req = first.dialrequest();
  if (req.addrs_size() == 0) return Error("dial request without addresses", ErrorKind::kProtocol);
  if (static_cast<size_t>(req.addrs_size()) > cfg.max_addrs) {
    return Error(fmt::format("too many addresses in dial request ({})", req.addrs_size()),
                 ErrorKind::kLimit);
  }
  std::string first_reason;
  for (int i = 0; i < req.addrs_size(); ++i) {
    const std::string& raw = req.addrs(i);
    auto a =
        Multiaddr::FromBytes(BytesView(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
    std::string why;
    if (!a) {
      why = "address " + std::to_string(i) + " does not parse";
    } else if (auto u = unusable(a.value(), requester, cfg.policy); !u.empty()) {
      why = "address " + LogSafe(a.value().ToString(), 128) + " " + u;
    } else {
      // Asked only once a usable address is found, so requests refused for their addresses use up
      // no dials.
      if (!limiter.Allow(requester, now)) {
        return Decision(Refusal{pb::DialResponse::E_REQUEST_REJECTED, "rate limit reached"});
      }
      DialPlan plan;
      // The position in the client's own list, skipped addresses included: if address 0 is
      // unusable and 1 is chosen, this is 1.
      plan.idx = static_cast<uint32_t>(i);
      plan.addr = a.value();
      plan.nonce = req.nonce();
      auto ip = IpOf(plan.addr);
      // Only the IPs are compared, so another port on the same IP costs no data.
      if (ip != IpOf(observed)) plan.dial_data = pick(cfg.dial_data_min, cfg.dial_data_max);
      return Decision(std::move(plan));
    }
    if (first_reason.empty()) first_reason = std::move(why);
  }
  // Reached only when every address was refused, so three addresses give the first reason and "2
  // more refused".
  if (req.addrs_size() > 1)
    first_reason += fmt::format(" (and {} more refused)", req.addrs_size() - 1);
  return Decision(Refusal{pb::DialResponse::E_DIAL_REFUSED, std::move(first_reason)});
}

// Allows an average message of slightly under 100 bytes: 30,000 wanted bytes may take up to 316
// messages.
DialDataCounter::DialDataCounter(uint64_t want) : want_(want), max_messages_(want / 100 + 16) {}

Result<bool> DialDataCounter::Feed(const pb::Message& m) {
  if (!m.has_dialdataresponse()) return Error("expected dial data", ErrorKind::kProtocol);
  // Counted before the size is looked at, so empty messages also use up the allowance.
  if (++messages_ > max_messages_)
    return Error("dial data in too many messages", ErrorKind::kLimit);
  received_ += m.dialdataresponse().data().size();
  return received_ >= want_;
}

pb::Message DialResponseMessage(pb::DialResponse::ResponseStatus status, uint32_t idx,
                                pb::DialStatus dial_status) {
  pb::Message m;
  auto* r = m.mutable_dialresponse();
  r->set_status(status);
  r->set_addridx(idx);
  r->set_dialstatus(dial_status);
  return m;
}

pb::Message DialDataRequestMessage(uint32_t idx, uint64_t bytes) {
  pb::Message m;
  auto* r = m.mutable_dialdatarequest();
  r->set_addridx(idx);
  r->set_numbytes(bytes);
  return m;
}

}  // namespace qov::libp2p::autonat
