// The API server itself, its route table, and the endpoints about the node and direct messages.
#include "cmd/qovd/api/server.h"

#include <unordered_map>

#include "cmd/qovd/api/listener.h"
#include "pkg/discovery/dht.h"
#include "pkg/discovery/gossip.h"
#include "pkg/group/manager.h"
#include "pkg/mailbox/client.h"
#include "pkg/mailbox/server.h"
#include "pkg/p2p/ack.h"
#include "pkg/p2p/host.h"
#include "pkg/p2p/pubsub.h"
#include "pkg/p2p/stream.h"
#include "pkg/util/log.h"
#include "pkg/util/uuid.h"

namespace qov::api {

// Builds the server from the node's components, keeps the route table and sends each request to
// its handler. Routes joins the four partial tables once, FindRoute indexes them by path, and
// Serve finds the route, checks the method and calls the handler through its member pointer.
// Handlers call a component and wrap the result as JSON; those with a body decode it first. The
// mail server and the group manager may be null, but the host, the DHT, the pubsub service, the
// ack tracker and the stream protocol are used without a check. The signing key is derived from
// id_, so id_ has to stay declared before it.
APIServer::APIServer(int64_t port, std::string api_host, std::shared_ptr<p2p::Host> host,
                     identity::QOVIdentity id, std::shared_ptr<discovery::DHTDiscovery> dht,
                     std::shared_ptr<discovery::GossipDiscovery> gossip,
                     std::shared_ptr<p2p::PubSubService> pubsub,
                     std::shared_ptr<p2p::AckTracker> ack,
                     std::shared_ptr<p2p::StreamProtocol> stream,
                     std::shared_ptr<mailbox::MailServerStorer> mail_srv,
                     std::shared_ptr<mailbox::MailboxClient> mail_client,
                     std::shared_ptr<group::Manager> groups, std::shared_ptr<A2AProvider> a2a,
                     std::shared_ptr<A2ATaskProvider> a2a_tasks)
    : port_(port),
      apiHost_(std::move(api_host)),
      host_(std::move(host)),
      id_(std::move(id)),
      dht_(std::move(dht)),
      gossipDisc_(std::move(gossip)),
      pubsub_(std::move(pubsub)),
      ack_(std::move(ack)),
      stream_(std::move(stream)),
      mailSrv_(std::move(mail_srv)),
      mailClient_(std::move(mail_client)),
      groupMgr_(std::move(groups)),
      a2aSvc_(std::move(a2a)),
      a2aTaskSvc_(std::move(a2a_tasks)),
      startTime_(std::chrono::steady_clock::now()),
      signingKey_(id_.Libp2pPrivKey()) {}

APIServer::~APIServer() = default;

std::shared_ptr<APIServer> NewAPIServer(
    int64_t port, std::string api_host, std::shared_ptr<p2p::Host> host, identity::QOVIdentity id,
    std::shared_ptr<discovery::DHTDiscovery> dht,
    std::shared_ptr<discovery::GossipDiscovery> gossip, std::shared_ptr<p2p::PubSubService> pubsub,
    std::shared_ptr<p2p::AckTracker> ack, std::shared_ptr<p2p::StreamProtocol> stream,
    std::shared_ptr<mailbox::MailServerStorer> mail_srv,
    std::shared_ptr<mailbox::MailboxClient> mail_client, std::shared_ptr<group::Manager> groups,
    std::shared_ptr<A2AProvider> a2a, std::shared_ptr<A2ATaskProvider> a2a_tasks) {
  // Start calls shared_from_this, which throws std::bad_weak_ptr unless a shared_ptr owns the
  // object; building it here guarantees that.
  return std::make_shared<APIServer>(
      port, std::move(api_host), std::move(host), std::move(id), std::move(dht), std::move(gossip),
      std::move(pubsub), std::move(ack), std::move(stream), std::move(mail_srv),
      std::move(mail_client), std::move(groups), std::move(a2a), std::move(a2a_tasks));
}

// Taken from the host, so the API runs where the host's own work runs and needs the host to be
// set.
asio::any_io_executor APIServer::executor() const { return host_->Libp2pHost().Executor(); }

Result<void> APIServer::Start() {
  // Written before the listener is open and with the configured port: a port of 0 is logged as 0,
  // and the real one is known only later through ListeningPort.
  Log("🌐 HTTP API listening on {}:{}", apiHost_, port_);
  listener_ = StartListener(shared_from_this(), apiHost_, port_);
  return Ok();
}

void APIServer::Close() {
  // Before Start there is no listener and nothing happens. The pointer is kept after closing, so a
  // second Close reaches CloseListener again, which has to accept that.
  if (listener_) CloseListener(*listener_);
}

const std::vector<Route>& APIServer::Routes() {
  // Built on the first call and not changed afterwards; C++ makes the initialisation of a local
  // static thread-safe. The routes therefore keep their addresses for the life of the program,
  // which FindRoute relies on.
  static const std::vector<Route> routes = [] {
    std::vector<Route> all;
    // The order of the parts is the order of the paths in the OpenAPI document.
    for (auto part : {nodeRoutes(), discoveryRoutes(), mailboxGroupRoutes(), a2aRoutes()}) {
      all.insert(all.end(), part.begin(), part.end());
    }
    return all;
  }();
  return routes;
}

const Route* APIServer::FindRoute(std::string_view path) {
  // Keys and values point into the static table of Routes and own nothing. A table that could grow
  // or be rebuilt would leave them dangling.
  static const std::unordered_map<std::string_view, const Route*> by_path = [] {
    std::unordered_map<std::string_view, const Route*> m;
    // emplace keeps the first route when a path occurs twice.
    for (const auto& route : Routes()) m.emplace(route.path, &route);
    return m;
  }();
  // The whole path has to match: "/api/v1/status" is found, "/api/v1/status/" is not.
  auto it = by_path.find(path);
  return it == by_path.end() ? nullptr : it->second;
}

namespace {

// Wraps a finished answer as an awaitable, so that Serve can return it like a handler's. The
// answer is taken by value because the coroutine body runs only when awaited; a reference to the
// caller's local would be dead by then.
asio::awaitable<Response> Ready(Response r) { co_return r; }

}  // namespace

asio::awaitable<Response> APIServer::Serve(Request req) {
  // Not a coroutine itself: the handler's frame is the only one.
  const Route* route = FindRoute(req.path);
  // The path is checked before the method, so an unknown path gets 404 whatever the method.
  if (!route) return Ready(plainText(404, "404 page not found"));
  // A GET to /api/v1/connect ends here with 405, while a GET or a POST to /api/v1/status goes
  // through to its handler.
  if (route->post_only && req.method != "POST") {
    auto r = plainText(405, "method not allowed");
    // HTTP requires a 405 answer to name the methods that are allowed.
    r.allow = "POST";
    return Ready(std::move(r));
  }
  // The request moves into the handler's frame and lives as long as it does. The frame holds only
  // a plain this pointer, so the caller has to keep the server alive until the answer is ready.
  return (this->*route->fn)(std::move(req));
}

std::optional<Body> APIServer::decode(const Request& r, RequestRecord record) const {
  // The body limit of limits_ is applied here as well. The reason for a failure is dropped, and
  // callers answer with a fixed "invalid request".
  auto body = DecodeBody(r.body, record, limits_.max_body_bytes);
  if (!body) return std::nullopt;
  return std::move(body).value();
}

// Measured on the steady clock, so setting the system time does not move it. The cast cuts off
// fractions: 59.9 s is reported as 59.
int64_t APIServer::uptimeSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                          startTime_)
      .count();
}

namespace {

constexpr FieldSpec kConnectRecord[] = {
    {"address", FieldType::kString, true, "the peer's multiaddr ending in /p2p/<peer ID>"},
};
constexpr FieldSpec kMessageSendRecord[] = {
    {"peer_id", FieldType::kString, true, "the receiving peer's ID"},
    {"text", FieldType::kString, true, "the message text"},
};

}  // namespace

// Only message/send and connect set waits, because they alone in this table pass the request's
// context to a component. The document route is an entry like the others, so the document
// describes itself too.
std::vector<Route> APIServer::nodeRoutes() {
  return {
      {"/api/v1/status",
       false,
       "handleStatus",
       &APIServer::handleStatus,
       "node status and counters",
       {},
       {},
       "object",
       "status, uptime, peer_count, group_count, dht_stats, timestamp, and with a mail server "
       "mail_stats and mailboxes"},
      {"/api/v1/health",
       false,
       "handleHealth",
       &APIServer::handleHealth,
       "health verdict and counters",
       {},
       {},
       "object",
       "status (healthy or degraded), connected_peers, dht_put_count, dht_get_count, "
       "dht_cache_hits, uptime_seconds, timestamp, and with a mail server mail_server"},
      {"/api/v1/identity",
       false,
       "handleIdentity",
       &APIServer::handleIdentity,
       "the node's identity",
       {},
       {},
       "object",
       "did, peer_id, name, capabilities"},
      {"/api/v1/peers",
       false,
       "handlePeers",
       &APIServer::handlePeers,
       "connected peers",
       {},
       {},
       "object",
       "count and peers (peer IDs)"},
      {"/api/v1/topics",
       false,
       "handleTopics",
       &APIServer::handleTopics,
       "subscribed topics and their peer counts",
       {},
       {},
       "array",
       "one {name, peer_count} per subscribed topic"},
      {"/api/v1/message/send",
       true,
       "handleMessageSend",
       &APIServer::handleMessageSend,
       "send a text message to a peer",
       kMessageSendRecord,
       {},
       "object",
       "status sent, message_id, peer_id; or the error object",
       true},
      {"/api/v1/connect",
       true,
       "handleConnect",
       &APIServer::handleConnect,
       "connect to a peer by multiaddr",
       kConnectRecord,
       {},
       "object",
       "status connected and address; or the error object",
       true},
      {"/api/v1/ack/status",
       false,
       "handleAckStatus",
       &APIServer::handleAckStatus,
       "number of pending acknowledgements",
       {},
       {},
       "object",
       "pending_count"},
      {"/api/v1/openapi.json",
       false,
       "handleOpenAPI",
       &APIServer::handleOpenAPI,
       "this document",
       {},
       {},
       "object",
       "the OpenAPI 3.1 document of every route"},
  };
}

asio::awaitable<Response> APIServer::handleStatus(Request) {
  auto st = dht_->GetStats();
  // Uptime is in seconds, the timestamp in milliseconds. The inner dht_stats object is built
  // directly and keeps the order written here; only the outer keys go through Sorted.
  Members m{
      {"status", "running"},
      {"uptime", uptimeSeconds()},
      {"peer_count", host_->GetConnectedPeers().size()},
      {"group_count", groupCount()},
      {"dht_stats", OrderedJSON{{"PutCount", st.PutCount},
                                {"GetCount", st.GetCount},
                                {"QueryCount", st.QueryCount},
                                {"CacheHits", st.CacheHits}}},
      {"timestamp", NowMillis()},
  };
  // Added before Sorted runs, so the place of these lines does not decide where the keys appear.
  // Without a mail server both keys are absent, not zero.
  if (mailSrv_) {
    m.emplace_back("mail_stats", mailStatsJSON(mailSrv_->GetStats()));
    m.emplace_back("mailboxes", mailSrv_->GetMailboxCount());
  }
  co_return writeJSON(Sorted(std::move(m)));
}

asio::awaitable<Response> APIServer::handleHealth(Request) {
  auto st = dht_->GetStats();
  // Counted once, so that the verdict and connected_peers in one answer cannot disagree.
  size_t peers = host_->GetConnectedPeers().size();
  // The verdict depends on connected peers alone: none gives "degraded", a single one is enough
  // for "healthy". The DHT and mail counters do not affect it.
  Members m{
      {"status", peers > 0 ? "healthy" : "degraded"},
      {"connected_peers", peers},
      {"dht_put_count", st.PutCount},
      {"dht_get_count", st.GetCount},
      {"dht_cache_hits", st.CacheHits},
      {"uptime_seconds", uptimeSeconds()},
      {"timestamp", NowMillis()},
  };
  // Clients tell a node without a mail server by the missing mail_server key; enabled is not sent
  // as false.
  if (mailSrv_) {
    auto ms = mailSrv_->GetStats();
    m.emplace_back("mail_server", Sorted({{"enabled", true},
                                          {"total_messages", ms.TotalMessages},
                                          {"store_count", ms.StoreCount}}));
  }
  co_return writeJSON(Sorted(std::move(m)));
}

asio::awaitable<Response> APIServer::handleIdentity(Request) {
  // Starts as null and stays so when the node has no capabilities, so clients get null, not an
  // empty array.
  OrderedJSON caps = nullptr;
  if (!id_.Capabilities.empty()) caps = id_.Capabilities;
  co_return writeJSON(Sorted(
      {{"did", id_.DID}, {"peer_id", id_.PeerID}, {"name", id_.Name}, {"capabilities", caps}}));
}

asio::awaitable<Response> APIServer::handlePeers(Request) {
  OrderedJSON peers = OrderedJSON::array();
  for (const auto& p : host_->GetConnectedPeers()) peers.push_back(p.ToBase58());
  // Read before peers is moved into the answer; afterwards the size would no longer be that of the
  // list.
  size_t n = peers.size();
  co_return writeJSON(Sorted({{"count", n}, {"peers", std::move(peers)}}));
}

asio::awaitable<Response> APIServer::handleTopics(Request) {
  OrderedJSON out = OrderedJSON::array();
  for (const auto& t : pubsub_->ListTopics()) {
    // Both lookups happen without a suspension between them, so no other task on the network
    // thread runs while the list is made.
    out.push_back(Sorted({{"name", t}, {"peer_count", pubsub_->TopicPeers(t).size()}}));
  }
  co_return writeJSON(out);
}

asio::awaitable<Response> APIServer::handleConnect(Request r) {
  auto body = decode(r, kConnectRecord);
  if (!body) co_return plainText(400, "invalid request");
  std::string address = body->Str("address");
  // Only an empty address is refused here; other trouble with it comes back from ConnectString as
  // the error object.
  if (address.empty()) co_return plainText(400, "address required");
  auto res = co_await host_->ConnectString(r.ctx, address);
  if (!res) co_return errorObject(res.error());
  co_return writeJSON(Sorted({{"status", "connected"}, {"address", address}}));
}

asio::awaitable<Response> APIServer::handleMessageSend(Request r) {
  auto body = decode(r, kMessageSendRecord);
  if (!body) co_return plainText(400, "invalid request");
  std::string peer_text = body->Str("peer_id"), text = body->Str("text");
  if (peer_text.empty() || text.empty()) co_return plainText(400, "peer_id and text required");
  auto peer = libp2p::PeerId::Decode(peer_text);
  // A peer ID that does not parse gives the error object, unlike a missing one, which gives a
  // plain-text 400.
  if (!peer) co_return errorObject("invalid peer_id: " + peer.error().message());
  // Held by shared pointer so that the handler keeps its own reference and can still read the
  // message ID after the send.
  auto env = std::make_shared<p2p::Envelope>(textEnvelope("msg-", text));
  auto sent = co_await stream_->SendMessage(r.ctx, peer.value(), env);
  if (!sent) co_return errorObject(sent.error());
  co_return writeJSON(
      Sorted({{"status", "sent"}, {"message_id", env->message_id()}, {"peer_id", peer_text}}));
}

asio::awaitable<Response> APIServer::handleAckStatus(Request) {
  co_return writeJSON(Sorted({{"pending_count", ack_->GetPending()}}));
}

int64_t APIServer::groupCount() const {
  // Counts by fetching the list of groups. Without a manager the answer is 0, so group_count in
  // the status is a number either way.
  return groupMgr_ ? static_cast<int64_t>(groupMgr_->ListGroups().size()) : 0;
}

asio::awaitable<Response> APIServer::handleOpenAPI(Request) {
  // A wildcard listening address is reached through loopback.
  std::string host =
      apiHost_.empty() || apiHost_ == "0.0.0.0" || apiHost_ == "::" ? "127.0.0.1" : apiHost_;
  // An IPv6 address needs brackets in a URL, or its colons would run into the port: "::1" becomes
  // "[::1]". The wildcard "::" has already been replaced and has no colon left.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  // The bound port wins once the listener is open; with a configured port of 0 it is the only
  // usable one. Until then the configured port is given.
  int64_t port = ListeningPort() != 0 ? ListeningPort() : port_;
  co_return writeJSON(OpenAPIDocument(Routes(), "http://" + host + ":" + std::to_string(port)));
}

// Fills in the envelope but does not sign it; handleMailboxDeliver does that itself afterwards.
// The prefix, "msg-" or "mail-", shows in the ID which endpoint made the message.
v1::QOVEnvelope APIServer::textEnvelope(std::string_view prefix, const std::string& text) const {
  v1::QOVEnvelope env;
  env.set_message_id(TimeOrderedID(prefix));
  env.set_sender_did(id_.DID);
  // The mutable_ calls create the nested messages on first use, so the envelope becomes a human
  // text message here.
  auto* content = env.mutable_human_msg()->mutable_text();
  content->set_text(text);
  content->set_format("plain");
  return env;
}

// Shared by the status and the mailbox stats endpoints, so both show the counters under the same
// keys.
OrderedJSON APIServer::mailStatsJSON(const mailbox::Stats& s) {
  return OrderedJSON{{"TotalMessages", s.TotalMessages},
                     {"TotalSize", s.TotalSize},
                     {"StoreCount", s.StoreCount},
                     {"FetchCount", s.FetchCount},
                     {"PruneCount", s.PruneCount}};
}

}  // namespace qov::api
