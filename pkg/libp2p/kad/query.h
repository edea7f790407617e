// The iterative Kademlia lookup as a state machine: fed with the peers' answers and the clock,
// it says whom to ask next, when to wake up, and when the lookup is over. The driver that moves
// messages (lookup.h) stays small, and the lookup is tested without sockets.
//
// The lookup ends when the k closest peers it knows of, leaving out those that failed, have all
// answered (libp2p/specs kad-dht); when nobody is left to ask; when `quorum` peers reported
// having what was looked for (value and provider lookups); when Finish is called; or at the
// overall deadline. At most `alpha` peers are asked at once; a peer that has not answered
// within `peer_timeout` counts as failed and frees its place. Work is bounded: each peer is
// asked once, and at most `max_peers` candidates are kept (the farthest unasked ones go first).
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "pkg/libp2p/kad/key.h"
#include "pkg/libp2p/multiformats/peer_id.h"

namespace qov::libp2p::kad {

struct QueryConfig {
  size_t alpha = 10;
  size_t k = 20;
  size_t quorum = 0;  // 0: never ends early on values
  size_t max_peers = 1000;
  std::chrono::steady_clock::duration peer_timeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(60);
};

class Query {
 public:
  using Clock = std::chrono::steady_clock;

  enum class PeerState { kHeard, kWaiting, kSucceeded, kFailed };
  enum class End { kNone, kConverged, kStarved, kQuorum, kFinished, kTimeout };

  struct Action {
    enum Kind { kContact, kWait, kDone } kind = kWait;
    std::vector<PeerId> peers;                 // kContact: ask these now
    std::optional<Clock::time_point> wake_at;  // kWait: call Next again by then
  };

  // self is never asked nor returned; seeds are the first candidates (depth 1).
  Query(const KadKey& target, const PeerId& self, std::vector<PeerId> seeds, QueryConfig config,
        Clock::time_point now);

  Action Next(Clock::time_point now);
  // p answered with these closer peers; has_value: it had what the lookup looks for.
  void OnSuccess(const PeerId& p, const std::vector<PeerId>& closer, Clock::time_point now,
                 bool has_value = false);
  void OnFailure(const PeerId& p);
  void Finish();

  bool Done() const { return end_ != End::kNone; }
  End Ending() const { return end_; }
  // Up to n peers that answered, closest to the target first.
  std::vector<PeerId> Closest(size_t n) const;
  std::optional<PeerState> State(const PeerId& p) const;
  // How many answers away from the seeds p was learnt (seeds: 1); 0 when unknown.
  int Depth(const PeerId& p) const;
  size_t Asked() const { return asked_; }
  size_t Waiting() const { return waiting_; }

 private:
  struct Candidate {
    PeerId id;
    PeerState state = PeerState::kHeard;
    Clock::time_point started;
    int depth = 1;
  };
  void add(const PeerId& p, int depth);
  void expire(Clock::time_point now);
  bool converged() const;

  KadKey target_;
  PeerId self_;
  QueryConfig config_;
  Clock::time_point deadline_;
  // Candidates by XOR distance to the target (unique per peer: SHA-256 keys).
  std::map<KadKey, Candidate> by_distance_;
  std::unordered_map<PeerId, KadKey> distance_of_;
  size_t waiting_ = 0;
  size_t asked_ = 0;
  size_t values_ = 0;
  End end_ = End::kNone;
};

}  // namespace qov::libp2p::kad
