// The node's periodic housekeeping: once a period it logs the node's counters (and the mail
// server's, when there is one), re-dials the bootstrap peers the host has lost, and writes the
// current connections into the peer cache for the next start.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "pkg/discovery/dht.h"
#include "pkg/discovery/gossip.h"
#include "pkg/group/manager.h"
#include "pkg/mailbox/server.h"
#include "pkg/p2p/ack.h"
#include "pkg/p2p/host.h"
#include "pkg/p2p/pubsub.h"
#include "pkg/peerstore/persistent.h"
#include "pkg/util/context.h"

namespace qov::cmd {

inline constexpr std::chrono::seconds kHealthPeriod{60};

// One pass's readings, in the order the health line prints them.
struct HealthCounters {
  size_t peers = 0;
  int64_t dht_puts = 0, dht_gets = 0;
  size_t topics = 0, acks = 0, groups = 0;
  int64_t announce_sent = 0, announce_recv = 0, query_sent = 0;
  size_t cached = 0;
};

// "📊 Health: peers=%d, DHT puts=%d, gets=%d, topics=%d, ack=%d, groups=%d,
// gossip(ann=%d/recv=%d,qry=%d,cached=%d)".
std::string HealthLine(const HealthCounters& c);
// "📬 Mail: total=%d, stored=%d, fetched=%d, pruned=%d, mailboxes=%d".
std::string MailLine(const mailbox::Stats& s, int64_t mailboxes);

struct HealthOptions {
  // The daemon's is a minute; tests shorten it.
  std::chrono::steady_clock::duration period = kHealthPeriod;
  // Where the peer cache file is written; the loop's own executor when empty.
  boost::asio::any_io_executor disk;
};

// Every component the loop reads. mail and cache are absent when the node has none.
struct HealthDeps {
  std::shared_ptr<p2p::Host> host;
  std::shared_ptr<discovery::DHTDiscovery> dht;
  std::shared_ptr<p2p::PubSubService> pubsub;
  std::shared_ptr<p2p::AckTracker> acks;
  std::shared_ptr<mailbox::MailServerOps> mail;
  std::shared_ptr<group::Manager> groups;
  std::vector<libp2p::PeerAddrInfo> bootstrap;  // re-dialled in this order
  std::shared_ptr<discovery::GossipDiscovery> gossip;
  std::shared_ptr<peerstore::PersistentPeerstore> cache;
};

// Runs on the network thread until ctx ends. The first pass runs one period after the start;
// a pass that outlasts the period is followed at once by one more, and the ticks missed in
// between are dropped. Cancelling ctx while the loop waits ends it without another pass; a pass
// under way runs to its end (its re-dials then fail at once and are logged).
boost::asio::awaitable<void> healthCheckLoop(
    Context ctx, std::shared_ptr<p2p::Host> host, std::shared_ptr<discovery::DHTDiscovery> dht,
    std::shared_ptr<p2p::PubSubService> pubsub, std::shared_ptr<p2p::AckTracker> acks,
    std::shared_ptr<mailbox::MailServerOps> mail, std::shared_ptr<group::Manager> groups,
    std::vector<libp2p::PeerAddrInfo> bootstrap, std::shared_ptr<discovery::GossipDiscovery> gossip,
    std::shared_ptr<peerstore::PersistentPeerstore> cache, HealthOptions opts = {});

// One pass: the health line, the mail line, the bootstrap re-dials and the cache write.
boost::asio::awaitable<void> healthPass(Context ctx, const HealthDeps& deps, HealthOptions opts);

// Reads the counters of the health line (each component under its own lock).
HealthCounters ReadHealthCounters(const HealthDeps& deps);

// Adds every peer the host is connected to, with the addresses its address book holds, to the
// cache; peers without an address are left out. On the network thread.
void AddConnectedPeers(p2p::Host& host, peerstore::PersistentPeerstore& cache);

}  // namespace qov::cmd
