/*
 * Decides which peers get which pubsub messages and queues the resulting RPCs per peer, leaving
 * the sending to the caller. HandleRPC applies a peer's subscriptions and control entries and
 * returns new messages as candidates; the caller must answer each with Accept, which caches and
 * forwards it, or Reject. The send helpers append to one outbox per peer, which the caller drains
 * with TakeDirty and then TakePending. Heartbeat has to run regularly, since it repairs meshes,
 * emits gossip and resets or ages the per-peer limits. Two invariants tie the maps together: mesh_
 * has an entry for exactly the joined topics, and mesh and fanout members are also in topics_ for
 * that topic.
 */
#include "pkg/libp2p/pubsub/gossipsub.h"

#include <algorithm>
#include <cmath>

namespace qov::libp2p::pubsub {

namespace {

// Rough wire size of an outbox entry, for the per-peer bound.
constexpr size_t kEntryOverhead = 8;

}  // namespace

// The match is exact, so any other protocol ID, including a different version of a known one,
// yields nullopt.
std::optional<PeerKind> KindOfProtocol(std::string_view protocol) {
  if (protocol == kGossipSubID11) return PeerKind::kGossipSub11;
  if (protocol == kGossipSubID10) return PeerKind::kGossipSub10;
  if (protocol == kFloodSubID) return PeerKind::kFloodSub;
  return std::nullopt;
}

// The caches are built from cfg_, not from the moved-from parameter, which works because cfg_ is
// declared before them in the class. The seed drives every random peer choice.
GossipSub::GossipSub(Config cfg, PeerId self, uint64_t seed)
    : cfg_(std::move(cfg)),
      self_(std::move(self)),
      rng_(seed),
      mcache_(cfg_.history_length, cfg_.history_gossip, cfg_.gossip_retransmission),
      seen_(cfg_.seen_ttl, cfg_.max_seen) {}

// ---- outbox -----------------------------------------------------------------------------------

GossipSub::Outbox& GossipSub::outbox(const PeerId& p) {
  // A peer is marked dirty when its entry is created, not on each addition. Until TakePending
  // erases the entry, later additions do not list the peer again, so a caller that has taken the
  // dirty list must still remember peers it has not drained.
  auto [it, fresh] = out_.try_emplace(p);
  if (fresh) dirty_.push_back(p);
  return it->second;
}

// Callers check this before outbox(), so a refused entry neither creates an empty outbox nor marks
// the peer dirty. Subscriptions, GRAFT and PRUNE skip the check but still add to the byte count.
// With the default bound of 16777216 and 16777000 bytes pending, an entry of 216 fits and one of
// 217 is dropped.
bool GossipSub::room(const PeerId& p, size_t bytes) {
  auto it = out_.find(p);
  size_t have = it == out_.end() ? 0 : it->second.bytes;
  if (have + bytes <= cfg_.max_pending_bytes) return true;
  stats_.dropped_outbound++;
  return false;
}

void GossipSub::sendSubscription(const PeerId& p, const std::string& topic, bool subscribe) {
  Outbox& o = outbox(p);
  auto* s = o.rpc.add_subscriptions();
  s->set_subscribe(subscribe);
  s->set_topicid(topic);
  o.bytes += topic.size() + kEntryOverhead;
}

void GossipSub::sendMessage(const PeerId& p, const MessagePtr& msg) {
  size_t size = msg->ByteSizeLong() + kEntryOverhead;
  if (!room(p, size)) return;
  Outbox& o = outbox(p);
  *o.rpc.add_publish() = *msg;
  o.bytes += size;
}

void GossipSub::sendGraft(const PeerId& p, const std::string& topic) {
  Outbox& o = outbox(p);
  o.rpc.mutable_control()->add_graft()->set_topicid(topic);
  o.bytes += topic.size() + kEntryOverhead;
}

void GossipSub::sendPrune(const PeerId& p, const std::string& topic, Clock::duration backoff) {
  Outbox& o = outbox(p);
  auto* pr = o.rpc.mutable_control()->add_prune();
  pr->set_topicid(topic);
  auto it = peers_.find(p);
  // The backoff field belongs to v1.1, so older peers get a bare PRUNE. The wire value is in whole
  // seconds; a fraction is cut off.
  if (it != peers_.end() && it->second.kind == PeerKind::kGossipSub11) {
    pr->set_backoff(
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(backoff).count()));
  }
  o.bytes += topic.size() + 2 * kEntryOverhead;
}

void GossipSub::sendIHave(const PeerId& p, const std::string& topic,
                          const std::vector<std::string>& ids) {
  size_t size = topic.size() + kEntryOverhead;
  // The 2 extra bytes per ID approximate its protobuf tag and length.
  for (const auto& id : ids) size += id.size() + 2;
  if (!room(p, size)) return;
  Outbox& o = outbox(p);
  auto* h = o.rpc.mutable_control()->add_ihave();
  h->set_topicid(topic);
  for (const auto& id : ids) h->add_messageids(id);
  o.bytes += size;
}

void GossipSub::sendIWant(const PeerId& p, const std::vector<std::string>& ids) {
  size_t size = kEntryOverhead;
  for (const auto& id : ids) size += id.size() + 2;
  if (!room(p, size)) return;
  Outbox& o = outbox(p);
  auto* w = o.rpc.mutable_control()->add_iwant();
  for (const auto& id : ids) w->add_messageids(id);
  o.bytes += size;
}

// The list may name a peer that was removed since, for which TakePending returns an empty RPC.
std::vector<PeerId> GossipSub::TakeDirty() { return std::exchange(dirty_, {}); }

pb::RPC GossipSub::TakePending(const PeerId& p) {
  auto it = out_.find(p);
  if (it == out_.end()) return {};
  pb::RPC rpc = std::move(it->second.rpc);
  // Erasing the entry, rather than clearing it, is what makes the next addition mark the peer
  // dirty again.
  out_.erase(it);
  return rpc;
}

bool GossipSub::HasPending(const PeerId& p) const { return out_.contains(p); }

size_t GossipSub::PendingBytes(const PeerId& p) const {
  auto it = out_.find(p);
  return it == out_.end() ? 0 : it->second.bytes;
}

// ---- peers and topics -------------------------------------------------------------------------

bool GossipSub::isGossip(const PeerId& p) const {
  auto it = peers_.find(p);
  return it != peers_.end() && it->second.kind != PeerKind::kFloodSub;
}

void GossipSub::AddPeer(const PeerId& p, PeerKind kind, bool outbound) {
  auto [it, fresh] = peers_.try_emplace(p);
  // A known peer keeps its kind, direction, topics and counters; changing them takes a RemovePeer
  // first.
  if (!fresh) return;
  it->second.kind = kind;
  it->second.outbound = outbound;
}

void GossipSub::Greet(const PeerId& p) {
  if (!peers_.contains(p)) return;
  for (const auto& t : joined_) sendSubscription(p, t, true);
}

void GossipSub::RemovePeer(const PeerId& p) {
  auto it = peers_.find(p);
  if (it == peers_.end()) return;
  // Walking the peer's own topic set is enough to clear topics_, mesh_ and fanout_, because
  // membership in any of them implies the topic is in that set. Backoffs stay, so a peer that
  // reconnects is still held to them.
  for (const auto& t : it->second.topics) forget(p, t);
  peers_.erase(it);
  out_.erase(p);
  invalid_.erase(p);
}

// Leaves Peer::topics alone, which lets RemovePeer iterate over that set while calling this; other
// callers erase the topic there themselves. An emptied mesh entry is kept because its presence
// marks the topic as joined, whereas an emptied topics_ entry is dropped.
void GossipSub::forget(const PeerId& p, const std::string& topic) {
  auto drop = [&](std::map<std::string, std::set<PeerId>>& m) {
    auto it = m.find(topic);
    if (it != m.end()) it->second.erase(p);
  };
  drop(mesh_);
  drop(fanout_);
  auto it = topics_.find(topic);
  if (it != topics_.end()) {
    it->second.erase(p);
    if (it->second.empty()) topics_.erase(it);
  }
}

void GossipSub::addBackoff(const std::string& topic, const PeerId& p, Clock::time_point until) {
  auto& until_ref = backoff_[topic][p];
  // A backoff can be lengthened but not shortened: with one ending at 60 s, a new one ending at 30
  // s changes nothing. A fresh entry starts at the clock's epoch.
  until_ref = std::max(until_ref, until);
}

bool GossipSub::InBackoff(const std::string& topic, const PeerId& p, Clock::time_point now) const {
  auto t = backoff_.find(topic);
  if (t == backoff_.end()) return false;
  auto it = t->second.find(p);
  return it != t->second.end() && now < it->second;
}

template <class Pred>
std::vector<PeerId> GossipSub::pick(const std::string& topic, size_t n, Pred ok) {
  std::vector<PeerId> out;
  auto it = topics_.find(topic);
  if (it == topics_.end()) return out;
  for (const auto& p : it->second) {
    if (isGossip(p) && ok(p)) out.push_back(p);
  }
  // Shuffling before the cut makes the result a random sample rather than the lowest peer IDs, and
  // callers may cut it further and still have one.
  std::shuffle(out.begin(), out.end(), rng_);
  if (out.size() > n) out.resize(n);
  return out;
}

void GossipSub::Join(const std::string& topic, Clock::time_point now) {
  if (!joined_.insert(topic).second) return;
  for (const auto& [p, peer] : peers_) sendSubscription(p, topic, true);
  std::set<PeerId> mesh;
  auto f = fanout_.find(topic);
  if (f != fanout_.end()) {
    for (const auto& p : f->second) {
      // Fanout peers already receive our messages for the topic, so they get the first places. If
      // 6 are known and 2 are in backoff, 4 move over and pick() looks for 2 more.
      if (mesh.size() < static_cast<size_t>(cfg_.D) && !InBackoff(topic, p, now)) mesh.insert(p);
    }
    fanout_.erase(f);
    last_pub_.erase(topic);
  }
  if (mesh.size() < static_cast<size_t>(cfg_.D)) {
    auto more = pick(topic, cfg_.D - mesh.size(), [&](const PeerId& p) {
      return !mesh.contains(p) && !InBackoff(topic, p, now);
    });
    mesh.insert(more.begin(), more.end());
  }
  for (const auto& p : mesh) sendGraft(p, topic);
  mesh_[topic] = std::move(mesh);
}

void GossipSub::Leave(const std::string& topic, Clock::time_point now) {
  if (joined_.erase(topic) == 0) return;
  for (const auto& [p, peer] : peers_) sendSubscription(p, topic, false);
  auto m = mesh_.find(topic);
  if (m == mesh_.end()) return;
  for (const auto& p : m->second) {
    sendPrune(p, topic, cfg_.unsubscribe_backoff);
    // The backoff is recorded here as well as sent, so a quick rejoin does not GRAFT the same
    // peers before the time we announced has passed.
    addBackoff(topic, p, now + cfg_.unsubscribe_backoff);
  }
  mesh_.erase(m);
}

std::vector<PeerId> GossipSub::TopicPeers(const std::string& topic) const {
  auto it = topics_.find(topic);
  if (it == topics_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

std::vector<PeerId> GossipSub::MeshPeers(const std::string& topic) const {
  auto it = mesh_.find(topic);
  if (it == mesh_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

std::vector<PeerId> GossipSub::FanoutPeers(const std::string& topic) const {
  auto it = fanout_.find(topic);
  if (it == fanout_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

// ---- inbound ----------------------------------------------------------------------------------

bool GossipSub::Graylisted(const PeerId& p) const {
  auto it = invalid_.find(p);
  // The comparison is strict: with a threshold of 16 and no decay in between, the 17th offence is
  // the one that graylists.
  return it != invalid_.end() && it->second > cfg_.graylist_threshold;
}

void GossipSub::ReportMalformed(const PeerId& p) {
  // Unknown peers are not counted, so a late report about a removed peer leaves no entry behind.
  if (peers_.contains(p)) invalid_[p] += 1;
}

std::vector<Candidate> GossipSub::HandleRPC(const PeerId& p, pb::RPC rpc, Clock::time_point now) {
  std::vector<Candidate> out;
  auto pit = peers_.find(p);
  if (pit == peers_.end()) return out;
  if (Graylisted(p)) {
    stats_.graylisted_rpcs++;
    return out;
  }
  Peer& peer = pit->second;
  // Subscriptions come first so that the control entries of the same RPC see the updated topics.
  // Control comes after the messages, so an IHAVE naming a message from this very RPC finds its ID
  // in validating_ and does not ask for it.
  handleSubscriptions(p, peer, rpc);
  for (auto& m : *rpc.mutable_publish()) {
    if (!joined_.contains(m.topic())) {
      stats_.unsubscribed++;
      continue;
    }
    auto info = CheckMessage(m);
    if (!info) {
      stats_.invalid++;
      invalid_[p] += 1;
      continue;
    }
    // Our own message coming back, or someone else's claiming to be ours.
    if (info.value().author == self_) continue;
    const std::string& id = info.value().id;
    if (seen_.Has(id) || validating_.contains(id)) {
      stats_.duplicates++;
      continue;
    }
    // The ID stays here until Accept or Reject; a candidate that got neither would make each later
    // copy count as a duplicate. The insertion must precede the move below, because `id` refers
    // into `info`.
    validating_.insert(id);
    out.push_back(
        Candidate{std::make_shared<const pb::Message>(std::move(m)), std::move(info).value(), p});
  }
  if (rpc.has_control() && peer.kind != PeerKind::kFloodSub) {
    handleIHave(p, peer, rpc.control());
    handleIWant(p, rpc.control());
    handleGraft(p, peer, rpc.control(), now);
    handlePrune(p, rpc.control(), now);
  }
  return out;
}

void GossipSub::handleSubscriptions(const PeerId& p, Peer& peer, const pb::RPC& rpc) {
  for (const auto& s : rpc.subscriptions()) {
    const std::string& topic = s.topicid();
    if (s.subscribe()) {
      if (peer.topics.contains(topic)) continue;
      // Topics past the cap are skipped in both maps, so peer.topics and topics_ keep mirroring
      // each other.
      if (peer.topics.size() >= cfg_.max_peer_topics) continue;
      peer.topics.insert(topic);
      topics_[topic].insert(p);
    } else if (peer.topics.erase(topic) > 0) {
      forget(p, topic);
    }
  }
}

void GossipSub::handleIHave(const PeerId& p, Peer& peer, const pb::ControlMessage& c) {
  if (c.ihave_size() == 0) return;
  // Counts RPCs that carry IHAVEs, not single entries. With the default of 10, the 11th such RPC
  // within a heartbeat is ignored.
  peer.ihaves++;
  if (peer.ihaves > cfg_.max_ihave_messages || peer.asked >= cfg_.max_ihave_length) return;
  std::vector<std::string> want;
  std::unordered_set<std::string> unique;
  for (const auto& h : c.ihave()) {
    if (!joined_.contains(h.topicid())) continue;
    for (const auto& id : h.messageids()) {
      if (seen_.Has(id) || validating_.contains(id) || mcache_.Has(id)) continue;
      if (unique.insert(id).second) want.push_back(id);
    }
  }
  if (want.empty()) return;
  // The early return above guarantees that asked is below the limit, so this cannot wrap. With a
  // limit of 5000, 4900 already asked and 300 wanted, a random 100 are requested, so the peer's
  // ordering does not decide which.
  size_t budget = cfg_.max_ihave_length - peer.asked;
  if (want.size() > budget) {
    std::shuffle(want.begin(), want.end(), rng_);
    want.resize(budget);
  }
  peer.asked += want.size();
  sendIWant(p, want);
}

void GossipSub::handleIWant(const PeerId& p, const pb::ControlMessage& c) {
  for (const auto& w : c.iwant()) {
    for (const auto& id : w.messageids()) {
      // The lookup takes the peer as well as the ID because the cache limits how often one peer is
      // served the same message.
      MessagePtr m = mcache_.GetForPeer(id, p);
      if (!m) continue;
      stats_.iwant_served++;
      sendMessage(p, m);
    }
  }
}

void GossipSub::handleGraft(const PeerId& p, Peer& peer, const pb::ControlMessage& c,
                            Clock::time_point now) {
  for (const auto& g : c.graft()) {
    const std::string& topic = g.topicid();
    // Unknown topics are ignored rather than answered, so GRAFT spam elicits nothing.
    auto m = mesh_.find(topic);
    // mesh_ has entries for joined topics alone, so this also filters out topics we are not in. A
    // repeated GRAFT from a mesh member changes nothing.
    if (m == mesh_.end() || m->second.contains(p)) continue;
    if (InBackoff(topic, p, now)) {
      // Grafting back too early: refuse and extend the backoff.
      sendPrune(p, topic, cfg_.prune_backoff);
      // A peer pruned at 0 s for 60 s that grafts at 20 s is now held off until 80 s.
      addBackoff(topic, p, now + cfg_.prune_backoff);
      continue;
    }
    // Outbound peers are let in even at the high mark, since the mesh needs a quota of them; the
    // next maintainMesh trims the excess.
    if (m->second.size() >= static_cast<size_t>(cfg_.Dhi) && !peer.outbound) {
      sendPrune(p, topic, cfg_.prune_backoff);
      addBackoff(topic, p, now + cfg_.prune_backoff);
      continue;
    }
    // A GRAFT implies the subscription even if the peer's announcement has not arrived.
    if (peer.topics.size() < cfg_.max_peer_topics || peer.topics.contains(topic)) {
      // The topic is recorded along with the mesh place because maintainMesh and RemovePeer rely
      // on each mesh member being a recorded topic peer.
      peer.topics.insert(topic);
      topics_[topic].insert(p);
      m->second.insert(p);
    }
  }
}

void GossipSub::handlePrune(const PeerId& p, const pb::ControlMessage& c, Clock::time_point now) {
  for (const auto& pr : c.prune()) {
    const std::string& topic = pr.topicid();
    auto m = mesh_.find(topic);
    if (m != mesh_.end()) m->second.erase(p);
    // Peer exchange is ignored: without peer scores there is no basis for trusting a peer's
    // suggestions of whom to dial.
    Clock::duration backoff = cfg_.prune_backoff;
    // An absent or zero backoff means our own default. The cap is applied to the raw integer,
    // before the conversion to a duration, so a huge value cannot overflow: 7200 becomes 3600 with
    // the default one-hour cap.
    if (pr.has_backoff() && pr.backoff() > 0) {
      auto max_s = std::chrono::duration_cast<std::chrono::seconds>(cfg_.max_backoff).count();
      backoff =
          std::chrono::seconds(std::min<uint64_t>(pr.backoff(), static_cast<uint64_t>(max_s)));
    }
    // Only for our topics, so PRUNE spam for made-up topics leaves nothing behind.
    if (joined_.contains(topic)) addBackoff(topic, p, now + backoff);
  }
}

// ---- messages ---------------------------------------------------------------------------------

bool GossipSub::Accept(const Candidate& c, Clock::time_point now) {
  const std::string& id = c.info.id;
  // Released before any return, so the ID is freed even when the message is not delivered.
  validating_.erase(id);
  const std::string& topic = c.msg->topic();
  // The topic test comes first, so a message for a topic left meanwhile is not marked as seen and
  // can still be accepted after a rejoin.
  if (!joined_.contains(topic) || !seen_.Add(id, now)) return false;
  stats_.accepted++;
  mcache_.Put(id, c.msg);
  auto skip = [&](const PeerId& p) { return p == c.received_from || p == c.info.author; };
  auto t = topics_.find(topic);
  if (t != topics_.end()) {
    for (const auto& p : t->second) {
      // Floodsub peers are reached through topics_ and gossipsub peers through the mesh, which
      // holds no floodsub peers, so nobody is sent the message twice.
      if (!isGossip(p) && !skip(p)) sendMessage(p, c.msg);
    }
  }
  auto m = mesh_.find(topic);
  if (m != mesh_.end()) {
    for (const auto& p : m->second) {
      if (!skip(p)) sendMessage(p, c.msg);
    }
  }
  return true;
}

void GossipSub::Reject(const Candidate& c) {
  // The ID is not added to seen_, so a valid copy from another peer can still be checked and
  // accepted.
  validating_.erase(c.info.id);
  stats_.invalid++;
  if (peers_.contains(c.received_from)) invalid_[c.received_from] += 1;
}

void GossipSub::Publish(MessagePtr msg, const std::string& id, Clock::time_point now) {
  // Marking our own message as seen keeps handleIHave from requesting it when peers advertise it.
  seen_.Add(id, now);
  mcache_.Put(id, msg);
  const std::string& topic = msg->topic();
  auto t = topics_.find(topic);
  // Flooding reaches both kinds of peer and returns before the fanout code, so in this mode
  // publishing creates no fanout entries.
  if (cfg_.flood_publish) {
    if (t != topics_.end()) {
      for (const auto& p : t->second) sendMessage(p, msg);
    }
    return;
  }
  if (t != topics_.end()) {
    for (const auto& p : t->second) {
      if (!isGossip(p)) sendMessage(p, msg);
    }
  }
  std::set<PeerId>* targets = nullptr;
  auto m = mesh_.find(topic);
  if (m != mesh_.end()) {
    targets = &m->second;
  } else {
    auto& f = fanout_[topic];
    // Peers are chosen on the first publication and reused afterwards; an empty set is tried again
    // each time. Updating last_pub_ is what keeps the entry from expiring in Heartbeat.
    if (f.empty()) {
      auto more = pick(topic, cfg_.D, [&](const PeerId&) { return true; });
      f.insert(more.begin(), more.end());
    }
    last_pub_[topic] = now;
    targets = &f;
  }
  for (const auto& p : *targets) sendMessage(p, msg);
}

// ---- heartbeat --------------------------------------------------------------------------------

void GossipSub::maintainMesh(const std::string& topic, Clock::time_point now) {
  std::set<PeerId>& mesh = mesh_[topic];
  // The peer's clock may run late: graft only once its backoff is over by a heartbeat.
  auto eligible = [&](const PeerId& p) {
    // With a backoff ending at 60 s and a 1 s heartbeat, a peer becomes eligible at 61 s, not at
    // 60 s.
    return !mesh.contains(p) && !InBackoff(topic, p, now - cfg_.heartbeat_interval);
  };
  if (mesh.size() < static_cast<size_t>(cfg_.Dlo)) {
    // The unsigned subtraction needs Dlo to be no larger than D. The picked list is complete
    // before the loop starts, so inserting into the mesh does not disturb the selection.
    for (const auto& p : pick(topic, cfg_.D - mesh.size(), eligible)) {
      mesh.insert(p);
      sendGraft(p, topic);
    }
  }
  if (mesh.size() > static_cast<size_t>(cfg_.Dhi)) {
    std::vector<PeerId> keep(mesh.begin(), mesh.end());
    std::shuffle(keep.begin(), keep.end(), rng_);
    auto outbound = [&](const PeerId& p) { return peers_.at(p).outbound; };
    // Keep at least Dout outbound peers among the D survivors: move outbound peers from the
    // pruned part into the survivors' inbound places, from the back.
    size_t d = static_cast<size_t>(cfg_.D);
    // Taking the first D entries needs Dhi to be at least D. Say D is 6, Dout is 2 and the
    // outbound peers sit at 8 and 10: the first swaps with 5, the second finds 5 outbound and
    // swaps with 4, and the survivors hold two.
    int have = static_cast<int>(std::count_if(keep.begin(), keep.begin() + d, outbound));
    for (size_t i = d; i < keep.size() && have < cfg_.Dout; ++i) {
      if (!outbound(keep[i])) continue;
      for (size_t j = d; j-- > 0;) {
        if (!outbound(keep[j])) {
          std::swap(keep[i], keep[j]);
          have++;
          break;
        }
      }
    }
    for (size_t i = d; i < keep.size(); ++i) {
      mesh.erase(keep[i]);
      sendPrune(keep[i], topic, cfg_.prune_backoff);
      // Recording the backoff keeps the top-up below, and later heartbeats, from grafting the peer
      // straight back.
      addBackoff(topic, keep[i], now + cfg_.prune_backoff);
    }
  }
  if (mesh.size() >= static_cast<size_t>(cfg_.Dlo)) {
    int have = static_cast<int>(std::count_if(
        mesh.begin(), mesh.end(), [&](const PeerId& p) { return peers_.at(p).outbound; }));
    // This may push the mesh past Dhi: 12 inbound peers plus 2 outbound make 14. The next
    // heartbeat cuts that to D while keeping the outbound ones.
    if (have < cfg_.Dout) {
      auto more = pick(topic, cfg_.Dout - have,
                       [&](const PeerId& p) { return eligible(p) && peers_.at(p).outbound; });
      for (const auto& p : more) {
        mesh.insert(p);
        sendGraft(p, topic);
      }
    }
  }
}

void GossipSub::maintainFanout(const std::string& topic, Clock::time_point now) {
  std::set<PeerId>& f = fanout_[topic];
  if (f.size() < static_cast<size_t>(cfg_.D)) {
    // Tops up places left by peers that forget() removed. Backoff is not consulted, since fanout
    // peers are not grafted.
    auto more = pick(topic, cfg_.D - f.size(), [&](const PeerId& p) { return !f.contains(p); });
    f.insert(more.begin(), more.end());
  }
}

void GossipSub::emitGossip(const std::string& topic, const std::set<PeerId>& exclude) {
  std::vector<PeerId> candidates =
      pick(topic, SIZE_MAX, [&](const PeerId& p) { return !exclude.contains(p); });
  if (candidates.empty()) return;
  // The larger of a fixed count and a share: with the defaults, 40 candidates give 10 peers, while
  // 10 candidates give 6 because the share would be just 3.
  size_t n = std::max(static_cast<size_t>(cfg_.Dlazy),
                      static_cast<size_t>(std::ceil(cfg_.gossip_factor * candidates.size())));
  if (candidates.size() > n) candidates.resize(n);
  std::vector<std::string> ids = mcache_.GossipIDs(topic, cfg_.max_ihave_length, rng_);
  if (ids.empty()) return;
  for (const auto& p : candidates) sendIHave(p, topic, ids);
}

void GossipSub::Heartbeat(Clock::time_point now) {
  for (auto& [p, peer] : peers_) {
    peer.ihaves = 0;
    peer.asked = 0;
  }
  for (auto it = invalid_.begin(); it != invalid_.end();) {
    // A single offence is forgotten after seven heartbeats, when 1 has been halved to about 0.008.
    // A count of 20 is back under the default threshold after one.
    it->second /= 2;
    it = it->second < 0.01 ? invalid_.erase(it) : std::next(it);
  }
  for (auto t = backoff_.begin(); t != backoff_.end();) {
    // Entries outlive their backoff by one heartbeat because maintainMesh tests against a time one
    // interval back; dropping them sooner would defeat that margin.
    std::erase_if(t->second,
                  [&](const auto& e) { return e.second + cfg_.heartbeat_interval <= now; });
    t = t->second.empty() ? backoff_.erase(t) : std::next(t);
  }
  for (const auto& topic : joined_) maintainMesh(topic, now);
  for (auto it = fanout_.begin(); it != fanout_.end();) {
    auto lp = last_pub_.find(it->first);
    if (lp == last_pub_.end() || now - lp->second > cfg_.fanout_ttl) {
      // last_pub_ goes first because its key is read from the fanout entry that the next line
      // destroys.
      last_pub_.erase(it->first);
      it = fanout_.erase(it);
      continue;
    }
    maintainFanout(it->first, now);
    ++it;
  }
  // Gossip follows mesh upkeep, so peers grafted just now are excluded, and precedes Shift, so IDs
  // are drawn before the cache history moves on.
  for (const auto& [topic, mesh] : mesh_) emitGossip(topic, mesh);
  for (const auto& [topic, f] : fanout_) emitGossip(topic, f);
  mcache_.Shift();
  seen_.Expire(now);
}

}  // namespace qov::libp2p::pubsub
