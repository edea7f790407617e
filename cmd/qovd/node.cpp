#include "cmd/qovd/node.h"

#include <cstdio>
#include <cstdlib>
#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cmd/qovd/agent.h"
#include "cmd/qovd/api/a2a_adapters.h"
#include "cmd/qovd/api/server.h"
#include "cmd/qovd/banner.h"
#include "cmd/qovd/card_publish.h"
#include "cmd/qovd/topics.h"
#include "cmd/qovd/dispatch.h"
#include "cmd/qovd/health.h"
#include "cmd/qovd/offline_mail.h"
#include "cmd/qovd/peer_cache.h"
#include "pkg/libp2p/kad/bootstrap_peers.h"
#include "pkg/util/gofmt.h"
#include "pkg/util/log.h"

namespace qov::cmd {

namespace asio = boost::asio;

void StopList::RunReverse() {
  for (auto it = stops_.rbegin(); it != stops_.rend(); ++it) {
    it->second();
    if (!it->first.empty()) Log("🛑 Stopped {}", it->first);
  }
  stops_.clear();
}

[[noreturn]] void Fatal(const std::string& message) {
  Log("{}", message);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

Node::Node(Config cfg, StopList& stops) : cfg_(std::move(cfg)), stops_(stops) {}

Node::~Node() {
  work_.reset();
  io_.stop();
  if (network_thread_.joinable()) network_thread_.join();
  workers_.join();
}

void Node::onNetwork(std::function<void()> fn) {
  std::promise<void> done;
  asio::post(io_, [&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

void Node::OpenPeerCache() { peers_ = LoadPeerCache(cfg_.data_dir); }

void Node::Assemble(identity::QOVIdentity id, Context root) {
  identity_ = std::move(id);
  root_ = std::move(root);
  work_.emplace(io_.get_executor());
  network_thread_ = std::thread([this] { io_.run(); });
  std::promise<void> done;
  asio::co_spawn(io_, assemble(), [&](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        Fatal(std::string("assembly failed: ") + ex.what());
      }
    }
    done.set_value();
  });
  done.get_future().wait();
}

asio::awaitable<void> Node::assemble() {
  // 1. The host, on the identity's key.
  p2p::HostConfig hc;
  hc.ListenPort = cfg_.listen_port;
  hc.HostKey = identity_.Libp2pPrivKey();
  hc.RelayEnabled = cfg_.relay_enabled;
  hc.RelayClient = cfg_.relay_client;
  hc.AnnounceAddresses = cfg_.announce_addresses;
  auto host = p2p::NewHost(root_, io_.get_executor(), hc);
  if (!host) Fatal(fmt::format("create host: {}", host.error().message()));
  host_ = host.value();
  stops_.Add("host", [this] { onNetwork([this] { (void)host_->Close(); }); });
  WarnOnHostKeyMismatch(*host_, identity_);

  // 2. The cached peers are dialled again, before pubsub and the DHT, which take up the
  // connections that exist when they start.
  if (peers_) co_await RestoreCachedPeers(host_, *peers_);

  // 3. The publish/subscribe service; its Close waits for the topic readers on the network
  // thread.
  // Message signatures are checked partly on the worker pool, so that a busy topic does not
  // hold the network thread.
  auto verify_on_workers = [this](libp2p::pubsub::Options& o) {
    o.verify_executor = workers_.get_executor();
  };
  auto pubsub = p2p::NewPubSubService(root_, *host_, {verify_on_workers});
  if (!pubsub) Fatal(fmt::format("create pubsub: {}", pubsub.error().message()));
  pubsub_ = pubsub.value();
  stops_.Add("publish/subscribe service", [this] {
    std::promise<void> closed;
    asio::co_spawn(io_, pubsub_->Close(), [&](std::exception_ptr) { closed.set_value(); });
    closed.get_future().wait();
  });

  // 4. The bootstrap list; custom peers are dialled now.
  co_await connectBootstrapPeers();

  // 5-7. The DHT discovery: only exactly "client" makes a client.
  discovery::DHTConfig dht_cfg;
  dht_cfg.Mode = cfg_.dht_mode == "client" ? libp2p::kad::Mode::kClient : libp2p::kad::Mode::kServer;
  dht_cfg.BootstrapPeers = bootstrap_;
  auto dht = discovery::NewDHTDiscovery(root_, *host_, dht_cfg);
  if (!dht) Fatal(fmt::format("create DHT: {}", dht.error().message()));
  dht_ = dht.value();
  stops_.Add("DHT discovery", [this] { onNetwork([this] { (void)dht_->Close(); }); });
  if (auto r = co_await dht_->Bootstrap(root_); !r) {
    Log("⚠️ DHT bootstrap warning: {}", r.error().message());
  }
  if (auto r = co_await dht_->RegisterIdentity(root_, identity_); !r) {
    Log("⚠️ Register identity warning: {}", r.error().message());
  }

  // 8. The stream protocol with its pool, and the acknowledgement tracker. Inbound envelopes
  // are verified on the worker pool.
  stream_ = p2p::NewStreamProtocolWithIdentity(host_, identity_, workers_.get_executor());
  acks_ = p2p::NewAckTracker(stream_, host_, io_.get_executor());
  stops_.Add("acknowledgement tracker", [this] { onNetwork([this] { acks_->Close(); }); });

  // 9. The agent card service with the saved card; the card file is written on the worker pool.
  a2a::CardOptions card_opts;
  card_opts.disk = workers_.get_executor();
  cards_ = a2a::NewAgentCardService(a2a::AdaptIdentity(identity_), a2a::AdaptDHT(dht_),
                                    cfg_.data_dir, card_opts);
  // The task service sends and reports tasks on the stream protocol.
  tasks_ = a2a::NewA2ATaskServiceWithStream(a2a::AdaptIdentity(identity_), a2a::AdaptDHT(dht_),
                                            a2a::AdaptStream(stream_), io_.get_executor());
  Log("🃏 A2A layer ready (AgentCard + Task)");

  // 10. The built-in agent answers every fresh task that reaches the node.
  tasks_->OnTaskUpdate(NewBuiltInAgent(tasks_));

  // 11. The inbound message handler (after the A2A services of steps 9 and 10).
  stream_->SetHandler(NewInboundMessageHandler(acks_, stream_, root_, pubsub_, tasks_));

  // 12. The global topic; a subscription error is not reported.
  (void)pubsub_->Subscribe(root_, kGlobalTopic, NewBroadcastHandler());

  // 13. The gossip discovery on "qov-discovery": announced now and every 10 minutes, its cache
  // pruned every few minutes.
  gossip_ = discovery::NewGossipDiscovery(discovery::AdaptPubSub(pubsub_), host_->ID());
  (void)pubsub_->Subscribe(root_, discovery::kDiscoveryTopic, NewDiscoveryTopicHandler(gossip_));
  if (auto r = co_await gossip_->AnnounceIdentity(root_, identity_); !r) {
    Log("⚠️ Gossip announce failed: {}", r.error().message());
  }
  asio::co_spawn(io_, gossip_->StartAnnounceLoop(root_, identity_), asio::detached);
  asio::co_spawn(io_, gossip_->StartPruneLoop(root_), asio::detached);
  Log("📡 GossipDiscovery started");

  // 14. The DHT discovery asks the topic for DIDs it cannot resolve.
  dht_->SetGossipDiscovery(gossip_);
  // The card service asks the topic for cards, and every published card is announced again.
  cards_->SetGossipDiscovery(a2a::AdaptGossip(gossip_));
  cards_->OnPublish(NewCardPublishHandler(gossip_, identity_));

  // 15. The mail server, when this node is one: its disk work runs on the worker pool.
  if (cfg_.mail_server) {
    mailbox::MailServerOptions mail_opts;
    mail_opts.disk = workers_.get_executor();
    auto mail = mailbox::NewPersistentMailServer(io_.get_executor(), cfg_.mail_data_dir,
                                                 std::chrono::seconds(0), mail_opts);
    if (!mail) Fatal(fmt::format("create persistent mail server: {}", mail.error().message()));
    mail_server_ = mail.value();
    auto ops = std::static_pointer_cast<mailbox::MailServerOps>(mail_server_);
    host_->Libp2pHost().SetStreamHandler(
        mailbox::kMailboxProtocol,
        [ops](std::shared_ptr<libp2p::Stream> s) {
          return mailbox::handleMailboxRequest(std::move(s), ops);
        },
        libp2p::host::StreamHandlerOptions{.allow_limited = true});  // relayed requests too
    Log("📬 Persistent Mail Server enabled: {}", cfg_.mail_data_dir);
  }

  // 16. The mailbox client; its primary is the first mail server entry that decodes.
  mailbox_ =
      mailbox::NewMailboxClient(host_, stream_, identity_.DID, {}, workers_.get_executor());
  mailbox_->OnMail(NewOfflineMailHandler(tasks_));
  for (const auto& entry : cfg_.mail_server_peers) {
    auto peer = libp2p::PeerId::Decode(entry);
    if (!peer) {
      Log("⚠️ Invalid mail server peer {}: {}", entry, peer.error().message());
      continue;
    }
    mailbox_->SetPrimary(peer.value());
    Log("📬 Mail Server configured: {}", peer.value().ToBase58());
    break;
  }
  mailbox_->Start();
  stops_.Add("mailbox client", [this] { onNetwork([this] { mailbox_->Stop(); }); });

  // 17. Tasks and their updates that cannot be sent directly go to a mail server.
  tasks_->SetMailbox(a2a::AdaptMailbox(mailbox_));
  Log("📬 A2A Task Mailbox fallback enabled");

  // 18. The group manager; groups are not rejoined at start-up.
  groups_ = group::NewManager(host_, stream_, pubsub_, identity_.DID);
  groups_->SetDHT(a2a::AdaptDHT(dht_));
  stops_.Add("group manager", [this] { onNetwork([this] { groups_->Close(); }); });
  Log("👥 Group manager ready");

  // 19. The HTTP API; a listener that cannot open is logged by the server and the node runs on.
  api_ = api::NewAPIServer(cfg_.api_port, cfg_.api_host, host_, identity_, dht_, gossip_, pubsub_,
                           acks_, stream_, mail_server_, mailbox_, groups_,
                           api::AdaptCardService(cards_), api::AdaptTaskService(tasks_));
  if (auto r = api_->Start(); !r) Fatal(fmt::format("start API: {}", r.error().message()));

  LogIdentityPersisted(fmt::format("{}/identity.json", cfg_.data_dir), identity_);
  printReadyBanner();

  // 22. The health loop; the peer cache file is written on the worker pool.
  HealthOptions health;
  health.disk = workers_.get_executor();
  asio::co_spawn(io_,
                 healthCheckLoop(root_, host_, dht_, pubsub_, acks_, mail_server_, groups_,
                                 bootstrap_, gossip_, peers_, health),
                 asio::detached);
}

asio::awaitable<void> Node::connectBootstrapPeers() {
  auto public_peers = libp2p::kad::DefaultBootstrapPeers();
  if (cfg_.bootstrap_peers.empty()) {
    Log("Using {} public DHT bootstrap peers (no custom configured)", public_peers.size());
    bootstrap_ = std::move(public_peers);
    co_return;
  }
  Log("Using {} custom bootstrap peers", cfg_.bootstrap_peers.size());
  auto custom = parseBootstrapPeers(cfg_.bootstrap_peers);
  if (!custom) Fatal(fmt::format("parse bootstrap peers: {}", custom.error().message()));
  bootstrap_ = custom.value();
  bootstrap_.insert(bootstrap_.end(), public_peers.begin(), public_peers.end());

  for (const auto& peer : custom.value()) {
    std::string shortid = libp2p::ShortPeerID(peer.id.ToBase58());
    for (int attempt = 1; attempt <= 3; attempt++) {
      auto r = co_await host_->Connect(root_, peer);
      if (r) {
        Log("🔗 Connected to bootstrap {}", shortid);
        break;
      }
      if (attempt == 3) {
        Log("⚠️ Connect to bootstrap {} failed after 3 attempts: {}", shortid, r.error().message());
        break;
      }
      Log("⚠️ Connect to bootstrap {} (attempt {}/3): {}", shortid, attempt, r.error().message());
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::seconds(2));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
}

void Node::printReadyBanner() {
  std::vector<std::string> addrs;
  for (const auto& a : host_->Addrs()) addrs.push_back(a.ToString());
  PrintReadyBanner(identity_.PeerID, cfg_.api_port, cfg_.mail_server, pubsub_->ListTopics(), addrs);
}

void Node::Shutdown() {
  // The mail server first: every store answered "ok" is on disk, later ones are refused.
  // No new request reaches it; one under way ends with an error once the store is closed.
  if (mail_server_) {
    onNetwork([this] {
      host_->Libp2pHost().RemoveStreamHandler(mailbox::kMailboxProtocol);
      (void)mail_server_->Close();
    });
  }
  root_.Cancel();
  if (peers_ && host_) {
    onNetwork([this] { AddConnectedPeers(*host_, *peers_); });
    SavePeerCacheAtShutdown(*peers_);
  }
}

}  // namespace qov::cmd
