/*
 * Keeps the candidates of one lookup and moves them from heard through waiting to succeeded or
 * failed. by_distance_ orders them by distance to the target, distance_of_ finds a peer's place in
 * it, and the two must change together. Next does more than report: it marks the peers it returns
 * as waiting, so the caller has to ask them and report back through OnSuccess or OnFailure. Time
 * comes in through the callers, and once end_ is set it keeps its value.
 */
#include "pkg/libp2p/kad/query.h"

namespace qov::libp2p::kad {

Query::Query(const KadKey& target, const PeerId& self, std::vector<PeerId> seeds,
             QueryConfig config, Clock::time_point now)
    : target_(target), self_(self), config_(config), deadline_(now + config.timeout) {
  for (const auto& p : seeds) add(p, 1);
}

void Query::add(const PeerId& p, int depth) {
  if (p == self_ || distance_of_.contains(p)) return;
  KadKey d = Xor(KeyForPeer(p), target_);
  if (by_distance_.size() >= config_.max_peers) {
    // Make room by dropping the farthest peer not yet asked, if the newcomer is closer.
    auto far = by_distance_.end();
    for (auto it = by_distance_.rbegin(); it != by_distance_.rend(); ++it) {
      if (it->second.state == PeerState::kHeard) {
        far = std::prev(it.base());
        break;
      }
    }
    if (far == by_distance_.end() || !(d < far->first)) return;
    // The id lives in the node that the second erase destroys, so distance_of_ must go first.
    distance_of_.erase(far->second.id);
    by_distance_.erase(far);
  }
  by_distance_.emplace(d, Candidate{p, PeerState::kHeard, {}, depth});
  distance_of_.emplace(p, d);
}

void Query::expire(Clock::time_point now) {
  for (auto& [d, c] : by_distance_) {
    if (c.state == PeerState::kWaiting && now >= c.started + config_.peer_timeout) {
      c.state = PeerState::kFailed;
      waiting_--;
    }
  }
}

// Failed peers are skipped rather than counted, so a farther one takes their place among the k.
// With fewer than k left, all of them must have answered; with none, this is true and Next ends
// the query as starved.
bool Query::converged() const {
  size_t seen = 0;
  for (const auto& [d, c] : by_distance_) {
    if (seen == config_.k) break;
    if (c.state == PeerState::kFailed) continue;
    if (c.state != PeerState::kSucceeded) return false;
    seen++;
  }
  return true;
}

Query::Action Query::Next(Clock::time_point now) {
  if (end_ != End::kNone) return Action{Action::kDone, {}, {}};
  if (now >= deadline_) {
    end_ = End::kTimeout;
    return Action{Action::kDone, {}, {}};
  }
  // Comes first so that places freed by timed-out peers can be filled in this same call.
  expire(now);
  if (converged()) {
    // A lookup that has no answer at all (no candidates, or all failed) is starved.
    end_ = Closest(1).empty() ? End::kStarved : End::kConverged;
    return Action{Action::kDone, {}, {}};
  }
  Action act{Action::kContact, {}, {}};
  // Only candidates among the k closest non-failed peers are worth asking.
  size_t window = 0;
  for (auto& [d, c] : by_distance_) {
    // With alpha 10 and 8 peers waiting, at most 2 are picked. waiting_ is raised after the loop,
    // as the new ones are counted through act.peers here.
    if (window == config_.k || waiting_ + act.peers.size() >= config_.alpha) break;
    if (c.state == PeerState::kFailed) continue;
    window++;
    if (c.state != PeerState::kHeard) continue;
    c.state = PeerState::kWaiting;
    c.started = now;
    act.peers.push_back(c.id);
  }
  waiting_ += act.peers.size();
  asked_ += act.peers.size();
  if (!act.peers.empty()) return act;
  if (waiting_ == 0) {
    end_ = End::kStarved;
    return Action{Action::kDone, {}, {}};
  }
  Clock::time_point wake = deadline_;
  for (const auto& [d, c] : by_distance_) {
    if (c.state == PeerState::kWaiting) wake = std::min(wake, c.started + config_.peer_timeout);
  }
  return Action{Action::kWait, {}, wake};
}

void Query::OnSuccess(const PeerId& p, const std::vector<PeerId>& closer, Clock::time_point now,
                      bool has_value) {
  auto it = distance_of_.find(p);
  if (it == distance_of_.end()) return;
  Candidate& c = by_distance_.at(it->second);
  // Ignores a second answer and one from a peer not asked. A failed peer passes, and its place was
  // given back already, so waiting_ stays.
  if (c.state == PeerState::kSucceeded || c.state == PeerState::kHeard) return;
  if (c.state == PeerState::kWaiting) waiting_--;
  // A late answer (after the peer timed out) still counts: what it says is as good as ever.
  c.state = PeerState::kSucceeded;
  int depth = c.depth + 1;
  if (end_ == End::kNone) {
    for (const auto& q : closer) add(q, depth);
  }
  if (has_value && ++values_ >= config_.quorum && config_.quorum > 0 && end_ == End::kNone) {
    end_ = End::kQuorum;
  }
}

// After a timeout the peer is already failed, so a late error does not lower waiting_ twice.
void Query::OnFailure(const PeerId& p) {
  auto it = distance_of_.find(p);
  if (it == distance_of_.end()) return;
  Candidate& c = by_distance_.at(it->second);
  if (c.state == PeerState::kWaiting) waiting_--;
  if (c.state == PeerState::kWaiting || c.state == PeerState::kHeard) c.state = PeerState::kFailed;
}

void Query::Finish() {
  if (end_ == End::kNone) end_ = End::kFinished;
}

std::vector<PeerId> Query::Closest(size_t n) const {
  std::vector<PeerId> out;
  for (const auto& [d, c] : by_distance_) {
    if (out.size() == n) break;
    if (c.state == PeerState::kSucceeded) out.push_back(c.id);
  }
  return out;
}

std::optional<Query::PeerState> Query::State(const PeerId& p) const {
  auto it = distance_of_.find(p);
  if (it == distance_of_.end()) return std::nullopt;
  return by_distance_.at(it->second).state;
}

int Query::Depth(const PeerId& p) const {
  auto it = distance_of_.find(p);
  if (it == distance_of_.end()) return 0;
  return by_distance_.at(it->second).depth;
}

}  // namespace qov::libp2p::kad
