/*
 * Turns the messages of one dial request into an outcome, and the outcomes of many servers into a
 * status per address. ClientRequest maps each server message to the next step, either dial data to
 * send or a final answer. Tracker files answers under the candidate they concern; Record and
 * SettleExhausted move an address out of the unknown state, NextFor picks what a server is asked
 * next, and Current folds the statuses into one reachability. Nothing here does I/O or reads a
 * clock: the caller passes the time in, and sets candidates before recording answers.
 */
#include "pkg/libp2p/protocol/autonat/client_state.h"

#include <algorithm>

#include <fmt/format.h>

namespace qov::libp2p::autonat {

std::string_view OutcomeName(Outcome o) {
  switch (o) {
    case Outcome::kReachable:
      return "reachable";
    case Outcome::kUnreachable:
      return "unreachable";
    case Outcome::kInconclusive:
      return "inconclusive";
    case Outcome::kRefused:
      return "refused";
  }
  return "?";
}

ClientRequest::ClientRequest(Multiaddr addr, uint64_t nonce, uint64_t max_dial_data)
    : addr_(std::move(addr)), nonce_(nonce), max_dial_data_(max_dial_data) {}

// Carries exactly one address, which is why OnMessage accepts no index but 0 in the replies.
pb::Message ClientRequest::Request() const {
  pb::Message m;
  auto* r = m.mutable_dialrequest();
  r->add_addrs(std::string(addr_.bytes().begin(), addr_.bytes().end()));
  r->set_nonce(nonce_);
  return m;
}

// The verdict is fixed when the dial response is handled, so NonceSeen must have been called
// before that message is fed in; a nonce arriving later does not change the answer.
Result<ClientRequest::Step> ClientRequest::OnMessage(const pb::Message& m) {
  if (m.has_dialdatarequest()) {
    const auto& d = m.dialdatarequest();
    if (data_sent_) return Error("dial data requested twice", ErrorKind::kProtocol);
    if (d.addridx() != 0) {
      return Error(fmt::format("answer for an address we did not send ({})", d.addridx()),
                   ErrorKind::kProtocol);
    }
    // The bound is inclusive: with a maximum of 100,000, a demand for 100,000 bytes passes and
    // 100,001 fails.
    if (d.numbytes() > max_dial_data_) {
      return Error(fmt::format("dial data request too large ({} bytes)", d.numbytes()),
                   ErrorKind::kLimit);
    }
    data_sent_ = true;
    return Step(SendData{d.numbytes()});
  }
  if (!m.has_dialresponse()) return Error("unexpected autonat message", ErrorKind::kProtocol);
  const auto& r = m.dialresponse();
  // The response status is judged before the index, because a refusal or internal error says
  // nothing about an address and its index need not be meaningful.
  switch (r.status()) {
    case pb::DialResponse::OK:
      break;
    case pb::DialResponse::E_DIAL_REFUSED:
      return Step(Answer{Outcome::kRefused, "dial refused"});
    case pb::DialResponse::E_REQUEST_REJECTED:
      return Step(Answer{Outcome::kRefused, "request rejected"});
    default:  // internal error, or a status we do not know: discarded
      return Step(
          Answer{Outcome::kInconclusive, fmt::format("status {}", static_cast<int>(r.status()))});
  }
  if (r.addridx() != 0) {
    return Error(fmt::format("answer for an address we did not send ({})", r.addridx()),
                 ErrorKind::kProtocol);
  }
  switch (r.dialstatus()) {
    case pb::OK:
      // The server's word alone is not enough: without the nonce there is no proof that a
      // dial-back arrived, so the claim counts neither for nor against the address.
      if (!nonce_seen_) return Step(Answer{Outcome::kInconclusive, "dial-back without our nonce"});
      return Step(Answer{Outcome::kReachable, "dialled back"});
    case pb::E_DIAL_ERROR:
      return Step(Answer{Outcome::kUnreachable, "dial error"});
    case pb::E_DIAL_BACK_ERROR:
      return Step(Answer{Outcome::kInconclusive, "dial-back error"});
    default:
      return Step(Answer{Outcome::kInconclusive,
                         fmt::format("dial status {}", static_cast<int>(r.dialstatus()))});
  }
}

// Rebuilds both lists in the new order. An address that stays keeps its answers and status; one
// that is dropped loses them and starts again as unknown if it returns.
void Tracker::SetCandidates(const std::vector<Multiaddr>& addrs) {
  std::vector<Multiaddr> order;
  std::vector<std::pair<Multiaddr, Entry>> entries;
  for (const auto& a : addrs) {
    if (order.size() >= kMaxCandidates) break;
    // Duplicates must be skipped before the lookup below: the first occurrence moves the old entry
    // out, so a second would pick up a moved-from one.
    if (std::find(order.begin(), order.end(), a) != order.end()) continue;
    order.push_back(a);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](auto& e) { return e.first == a; });
    entries.emplace_back(a, it != entries_.end() ? std::move(it->second) : Entry{});
  }
  order_ = std::move(order);
  entries_ = std::move(entries);
}

// Inconclusive and refused answers count for neither side. With a confidence of 3, three reachable
// against two unreachable confirms reachable, while three against three confirms nothing.
bool Tracker::confirms(const Entry& e, Status s) const {
  int ok = 0, bad = 0;
  for (const auto& a : e.answers) {
    if (a.outcome == Outcome::kReachable) ++ok;
    if (a.outcome == Outcome::kUnreachable) ++bad;
  }
  if (s == Status::kReachable) return ok >= cfg_.confidence && ok > bad;
  if (s == Status::kUnreachable) return bad >= cfg_.confidence && bad > ok;
  return false;
}

void Tracker::Record(const Multiaddr& addr, const PeerId& server, Outcome o,
                     Clock::time_point now) {
  auto it =
      std::find_if(entries_.begin(), entries_.end(), [&](auto& e) { return e.first == addr; });
  if (it == entries_.end()) return;
  Entry& e = it->second;
  // Removing the server's earlier answer first keeps it to one vote, and keeps a repeat answer
  // from pushing out another server's when the list is full.
  std::erase_if(e.answers, [&](const Answer& a) { return a.server == server; });
  if (e.answers.size() >= kMaxAnswersPerAddr) {
    auto oldest = std::min_element(e.answers.begin(), e.answers.end(),
                                   [](const Answer& x, const Answer& y) { return x.at < y.at; });
    e.answers.erase(oldest);
  }
  e.answers.push_back(Answer{server, o, now});
  // When neither side is confirmed the status stays as it was, so a decided address does not fall
  // back to unknown as answers are replaced or forgotten.
  if (confirms(e, Status::kReachable))
    e.status = Status::kReachable;
  else if (confirms(e, Status::kUnreachable))
    e.status = Status::kUnreachable;
}

// Any outcome counts as having been asked, so a server that refused is also left alone until the
// interval has passed.
bool Tracker::askedLately(const Entry& e, const PeerId& server, Clock::time_point now,
                          Clock::duration recheck) {
  return std::any_of(e.answers.begin(), e.answers.end(),
                     [&](const Answer& a) { return a.server == server && now - a.at < recheck; });
}

void Tracker::SettleExhausted(const std::vector<PeerId>& servers, Clock::time_point now) {
  // all_of is true for an empty range, so without this return every undecided address would look
  // exhausted when no server is connected.
  if (servers.empty()) return;
  for (auto& [addr, e] : entries_) {
    if (e.status != Status::kUnknown) continue;
    bool exhausted = std::all_of(servers.begin(), servers.end(), [&](const PeerId& s) {
      return askedLately(e, s, now, cfg_.recheck);
    });
    if (!exhausted) continue;
    // All remembered answers count here. One reachable and one refused settles as reachable; one
    // reachable and one unreachable, or only inconclusive ones, leaves the address unknown.
    int ok = 0, bad = 0;
    for (const auto& a : e.answers) {
      if (a.outcome == Outcome::kReachable) ++ok;
      if (a.outcome == Outcome::kUnreachable) ++bad;
    }
    if (ok > 0 && bad == 0) e.status = Status::kReachable;
    if (bad > 0 && ok == 0) e.status = Status::kUnreachable;
  }
}

// Walks the candidates in order of preference, so an earlier address that still needs answers is
// offered before later ones.
std::optional<Multiaddr> Tracker::NextFor(const PeerId& server, Clock::time_point now) const {
  for (const auto& [addr, e] : entries_) {
    if (askedLately(e, server, now, cfg_.recheck)) continue;
    // Only decisive answers renew an address; a refusal must not postpone its recheck. The zero
    // start value is never compared for a confirmed address, since confirmation needs at least one
    // decisive answer.
    Clock::time_point newest{};
    for (const auto& a : e.answers) {
      if (a.outcome == Outcome::kReachable || a.outcome == Outcome::kUnreachable) {
        newest = std::max(newest, a.at);
      }
    }
    // An address decided on fewer answers than `confidence` (SettleExhausted) stays open to
    // servers not yet asked.
    bool settled =
        e.status != Status::kUnknown && confirms(e, e.status) && now - newest < cfg_.recheck;
    if (!settled) return addr;
  }
  return std::nullopt;
}

// An address that is not a candidate reads the same as one still undecided.
Tracker::Status Tracker::StatusOf(const Multiaddr& addr) const {
  auto it =
      std::find_if(entries_.begin(), entries_.end(), [&](auto& e) { return e.first == addr; });
  return it == entries_.end() ? Status::kUnknown : it->second.status;
}

Reachability Tracker::Current(bool have_servers) const {
  bool unreachable = false;
  for (const auto& [addr, e] : entries_) {
    // One reachable address settles the result at once, whereas an unreachable one is only noted,
    // as a later candidate may still be reachable.
    if (e.status == Status::kReachable) return Reachability::kPublic;
    if (e.status == Status::kUnreachable) unreachable = true;
  }
  if (unreachable) return Reachability::kPrivate;
  if (entries_.empty() && have_servers) return Reachability::kPrivate;
  return Reachability::kUnknown;
}

}  // namespace qov::libp2p::autonat
