/*
 * Runs a timed loop around a single housekeeping pass. healthCheckLoop packs its components into
 * one HealthDeps, sleeps until the next tick or the end of ctx, and awaits healthPass before it
 * works out the following tick, so passes never overlap. Within a pass the re-dials come before
 * the cache write, so a peer just reconnected can be saved in the same pass.
 */
#include "cmd/qovd/health.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/util/log.h"

namespace qov::cmd {

namespace asio = boost::asio;

std::string HealthLine(const HealthCounters& c) {
  return fmt::format(
      "📊 Health: peers={}, DHT puts={}, gets={}, topics={}, ack={}, groups={}, "
      "gossip(ann={}/recv={},qry={},cached={})",
      c.peers, c.dht_puts, c.dht_gets, c.topics, c.acks, c.groups, c.announce_sent, c.announce_recv,
      c.query_sent, c.cached);
}

std::string MailLine(const mailbox::Stats& s, int64_t mailboxes) {
  return fmt::format("📬 Mail: total={}, stored={}, fetched={}, pruned={}, mailboxes={}",
                     s.TotalMessages, s.StoreCount, s.FetchCount, s.PruneCount, mailboxes);
}

// The components are read one after another, so the numbers may come from slightly different
// moments. Every pointer used here must be set; only mail and cache may be null, and neither is
// read.
HealthCounters ReadHealthCounters(const HealthDeps& d) {
  HealthCounters c;
  c.peers = d.host->GetConnectedPeers().size();
  auto dht = d.dht->GetStats();
  c.dht_puts = dht.PutCount;
  c.dht_gets = dht.GetCount;
  c.topics = d.pubsub->ListTopics().size();
  c.acks = d.acks->GetPending();
  c.groups = d.groups->ListGroups().size();  // joined groups
  auto gossip = d.gossip->GetStats();
  c.announce_sent = gossip.AnnounceSent;
  c.announce_recv = gossip.AnnounceRecv;
  c.query_sent = gossip.QuerySent;
  c.cached = d.gossip->CacheSize();  // expired entries not yet pruned included
  return c;
}

void AddConnectedPeers(p2p::Host& host, peerstore::PersistentPeerstore& cache) {
  for (const auto& p : host.GetConnectedPeers()) {
    auto addrs = host.Libp2pHost().Peers().Addrs(p);
    if (!addrs.empty()) cache.AddPeer(p, addrs);
  }
}

asio::awaitable<void> healthPass(Context ctx, const HealthDeps& d, HealthOptions opts) {
  Log("{}", HealthLine(ReadHealthCounters(d)));
  if (d.mail) Log("{}", MailLine(d.mail->GetStats(), d.mail->GetMailboxCount()));

  for (const auto& peer : d.bootstrap) {
    // Dials run one at a time, so a slow peer delays those after it, while a failed one is logged
    // and the loop goes on.
    if (d.host->IsConnected(peer.id)) continue;
    std::string shortid = libp2p::ShortPeerID(peer.id.ToBase58());
    auto r = co_await d.host->Connect(ctx, peer);
    if (r) {
      Log("🔗 Reconnected to bootstrap {}", shortid);
    } else {
      Log("⚠️ Reconnect bootstrap {} failed: {}", shortid, r.error().message());
    }
  }

  if (!d.cache) co_return;
  AddConnectedPeers(*d.host, *d.cache);
  // The file is written and flushed off the network thread.
  auto home = co_await asio::this_coro::executor;
  if (opts.disk) co_await asio::post(asio::bind_executor(opts.disk, asio::use_awaitable));
  auto saved = d.cache->Save();
  // Goes back to the starting executor before the pass returns, since healthCheckLoop goes on to
  // use its timer there. The outcome waits in saved across the switch.
  if (opts.disk) co_await asio::post(asio::bind_executor(home, asio::use_awaitable));
  if (!saved) Log("⚠️ Peerstore save failed: {}", saved.error().message());
}

asio::awaitable<void> healthCheckLoop(
    Context ctx, std::shared_ptr<p2p::Host> host, std::shared_ptr<discovery::DHTDiscovery> dht,
    std::shared_ptr<p2p::PubSubService> pubsub, std::shared_ptr<p2p::AckTracker> acks,
    std::shared_ptr<mailbox::MailServerOps> mail, std::shared_ptr<group::Manager> groups,
    std::vector<libp2p::PeerAddrInfo> bootstrap, std::shared_ptr<discovery::GossipDiscovery> gossip,
    std::shared_ptr<peerstore::PersistentPeerstore> cache, HealthOptions opts) {
  using namespace asio::experimental::awaitable_operators;
  using Clock = std::chrono::steady_clock;
  // healthPass takes this by reference, which holds because the loop's frame owns it and awaits
  // each pass.
  HealthDeps deps{std::move(host),      std::move(dht),    std::move(pubsub),
                  std::move(acks),      std::move(mail),   std::move(groups),
                  std::move(bootstrap), std::move(gossip), std::move(cache)};
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The ticks fall on start + k * period. The ticker holds one tick at most: a tick that falls
  // due during a pass waits for its end, later ones are dropped.
  Clock::time_point next_tick = Clock::now() + opts.period;
  bool tick_pending = false;
  for (;;) {
    // A pending tick skips the wait below, so this test is what ends the loop when ctx was
    // cancelled during the previous pass.
    if (ctx.Done()) co_return;
    if (!tick_pending) {
      timer.expires_at(next_tick);
      // Whichever side finishes first cancels the other; index 1 means that ctx ended before the
      // timer fired.
      auto woke = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx.Wait());
      if (woke.index() == 1) co_return;
      next_tick += opts.period;
    }
    co_await healthPass(ctx, deps, opts);
    auto now = Clock::now();
    // With a period of 60 s, a pass that starts at 60 and ends at 200 finds next_tick at 120, so
    // one tick is pending and next_tick moves on to 240. The extra pass starts at once, and if it
    // ends at 205 nothing is pending and the loop sleeps until 240.
    tick_pending = next_tick <= now;
    while (next_tick <= now) next_tick += opts.period;
  }
}

}  // namespace qov::cmd
