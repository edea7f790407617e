// APIServer: the node's local HTTP JSON API. It serves the route table below on
// api_host:api_port, calls the node's components and answers with JSON. It holds nothing of
// its own but the references it was built with, its start time and its listener.
//
// There is no login, so the server refuses what a web page could send it: requests whose Host
// is not an IP address, "localhost" or the configured API host (DNS rebinding), and requests
// whose Origin is not the API's own (cross-site requests). Scripts and local tools send
// neither. Headers are bounded (8 KiB), bodies too (8 MiB), a client has 30 s to send its
// request, an idle keep-alive connection is closed after 60 s, and at most 512 connections
// are served at once.
//
// Everything runs on the host's executor (the network thread); each connection is a task of
// its own, and a request's context ends when its client goes away.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "cmd/qovd/api/http.h"
#include "cmd/qovd/api/providers.h"
#include "pkg/identity/did.h"
#include "pkg/libp2p/crypto/keys.h"

namespace qov::p2p {
class Host;
class PubSubService;
class AckTracker;
class StreamProtocol;
}  // namespace qov::p2p
namespace qov::discovery {
class DHTDiscovery;
class GossipDiscovery;
}  // namespace qov::discovery
namespace qov::group {
class Manager;
}  // namespace qov::group
namespace qov::mailbox {
struct Stats;
class MailServerStorer;
class MailboxClient;
}  // namespace qov::mailbox

namespace qov::api {

struct Limits {
  size_t max_header_bytes = 8 * 1024;
  size_t max_body_bytes = 8 * 1024 * 1024;
  std::chrono::milliseconds request_read{30000};    // from the first byte to the whole body
  std::chrono::milliseconds idle{60000};            // between requests on one connection
  std::chrono::milliseconds response_write{30000};  // a client that does not read
  size_t max_connections = 512;
};

class APIServer;
class Listener;
using Handler = asio::awaitable<Response> (APIServer::*)(Request);

struct QueryParam {
  std::string_view name;
  bool required;
  std::string_view description;
};

// One entry of the route table; the OpenAPI document is made from these.
struct Route {
  std::string_view path;
  bool post_only;  // other methods get 405; the rest take any method
  std::string_view handler;
  Handler fn;
  std::string_view summary;
  RequestRecord body;  // the request record; empty when the body is not read
  std::span<const QueryParam> query;
  std::string_view answer_type;  // JSON type of the success answer: "object" or "array"
  std::string_view answer;       // what the success answer holds
  // The handler waits on other nodes with the request's context, which then ends when the
  // client goes away; other handlers answer at once.
  bool waits = false;
};

class APIServer : public std::enable_shared_from_this<APIServer> {
 public:
  // Use NewAPIServer.
  APIServer(int64_t port, std::string api_host, std::shared_ptr<p2p::Host> host,
            identity::QOVIdentity id, std::shared_ptr<discovery::DHTDiscovery> dht,
            std::shared_ptr<discovery::GossipDiscovery> gossip,
            std::shared_ptr<p2p::PubSubService> pubsub, std::shared_ptr<p2p::AckTracker> ack,
            std::shared_ptr<p2p::StreamProtocol> stream,
            std::shared_ptr<mailbox::MailServerStorer> mail_srv,
            std::shared_ptr<mailbox::MailboxClient> mail_client,
            std::shared_ptr<group::Manager> groups, std::shared_ptr<A2AProvider> a2a,
            std::shared_ptr<A2ATaskProvider> a2a_tasks);
  ~APIServer();

  // Logs "🌐 HTTP API listening on <api_host>:<port>" and starts serving on a task of its own;
  // returns before the listener is open and never fails. A listener that cannot open is
  // logged ("⚠️ API server error: ...") and the node runs on without the API.
  Result<void> Start();
  // Closes the listener and every connection. Idempotent.
  void Close();
  // The port the listener is bound to; 0 until it is open (or when it failed).
  uint16_t ListeningPort() const { return bound_port_.load(); }
  // Set before Start.
  void SetLimits(Limits limits) { limits_ = limits; }
  const Limits& limits() const { return limits_; }
  const std::string& apiHost() const { return apiHost_; }
  asio::any_io_executor executor() const;

  // The route table, in one fixed order.
  static const std::vector<Route>& Routes();
  // The route of a path; nothing for a path that has none.
  static const Route* FindRoute(std::string_view path);
  // Routes one request that passed the connection's checks.
  asio::awaitable<Response> Serve(Request req);

 private:
  friend class Listener;
  static std::vector<Route> nodeRoutes();
  static std::vector<Route> discoveryRoutes();
  static std::vector<Route> mailboxGroupRoutes();
  static std::vector<Route> a2aRoutes();

  // Node and direct messages.
  asio::awaitable<Response> handleStatus(Request r);
  asio::awaitable<Response> handleHealth(Request r);
  asio::awaitable<Response> handleIdentity(Request r);
  asio::awaitable<Response> handlePeers(Request r);
  asio::awaitable<Response> handleTopics(Request r);
  asio::awaitable<Response> handleMessageSend(Request r);
  asio::awaitable<Response> handleConnect(Request r);
  asio::awaitable<Response> handleAckStatus(Request r);
  asio::awaitable<Response> handleOpenAPI(Request r);
  // Discovery.
  asio::awaitable<Response> handleDHTResolve(Request r);
  asio::awaitable<Response> handleDHTRegister(Request r);
  asio::awaitable<Response> handleGossipAnnounce(Request r);
  asio::awaitable<Response> handleGossipStats(Request r);
  asio::awaitable<Response> handleGossipCachedPeers(Request r);
  // Mailbox.
  asio::awaitable<Response> handleMailboxStats(Request r);
  asio::awaitable<Response> handleMailboxPull(Request r);
  asio::awaitable<Response> handleMailboxDeliver(Request r);
  // Groups.
  asio::awaitable<Response> handleGroupCreate(Request r);
  asio::awaitable<Response> handleGroupList(Request r);
  asio::awaitable<Response> handleGroupInfo(Request r);
  asio::awaitable<Response> handleGroupJoin(Request r);
  asio::awaitable<Response> handleGroupLeave(Request r);
  asio::awaitable<Response> handleGroupSend(Request r);
  // Agent cards and tasks.
  asio::awaitable<Response> handleA2ACard(Request r);
  asio::awaitable<Response> handleA2ADiscover(Request r);
  asio::awaitable<Response> handleA2AMatch(Request r);
  asio::awaitable<Response> handleA2APublish(Request r);
  asio::awaitable<Response> handleA2ATaskSend(Request r);
  asio::awaitable<Response> handleA2ATaskGet(Request r);
  asio::awaitable<Response> handleA2ATaskList(Request r);
  asio::awaitable<Response> handleA2ATaskCancel(Request r);
  asio::awaitable<Response> handleA2ATaskComplete(Request r);

  // The body as the route's request record; nothing when it does not decode.
  std::optional<Body> decode(const Request& r, RequestRecord record) const;
  int64_t uptimeSeconds() const;
  int64_t groupCount() const;
  // A human text message from this node: ID prefix + time in nanoseconds, our DID, the text.
  v1::QOVEnvelope textEnvelope(std::string_view prefix, const std::string& text) const;
  // A mail server's counters with their field names as keys, in field order.
  static OrderedJSON mailStatsJSON(const mailbox::Stats& s);

  int64_t port_;
  std::string apiHost_;
  std::shared_ptr<p2p::Host> host_;
  identity::QOVIdentity id_;
  std::shared_ptr<discovery::DHTDiscovery> dht_;
  std::shared_ptr<discovery::GossipDiscovery> gossipDisc_;
  std::shared_ptr<p2p::PubSubService> pubsub_;
  std::shared_ptr<p2p::AckTracker> ack_;
  std::shared_ptr<p2p::StreamProtocol> stream_;
  std::shared_ptr<mailbox::MailServerStorer> mailSrv_;
  std::shared_ptr<mailbox::MailboxClient> mailClient_;
  std::shared_ptr<group::Manager> groupMgr_;
  std::shared_ptr<A2AProvider> a2aSvc_;
  std::shared_ptr<A2ATaskProvider> a2aTaskSvc_;
  std::chrono::steady_clock::time_point startTime_;

  std::optional<libp2p::crypto::Ed25519PrivateKey> signingKey_;  // id_'s, derived once
  Limits limits_;
  std::atomic<uint16_t> bound_port_{0};
  std::shared_ptr<Listener> listener_;
};

std::shared_ptr<APIServer> NewAPIServer(
    int64_t port, std::string api_host, std::shared_ptr<p2p::Host> host, identity::QOVIdentity id,
    std::shared_ptr<discovery::DHTDiscovery> dht,
    std::shared_ptr<discovery::GossipDiscovery> gossip, std::shared_ptr<p2p::PubSubService> pubsub,
    std::shared_ptr<p2p::AckTracker> ack, std::shared_ptr<p2p::StreamProtocol> stream,
    std::shared_ptr<mailbox::MailServerStorer> mail_srv,
    std::shared_ptr<mailbox::MailboxClient> mail_client, std::shared_ptr<group::Manager> groups,
    std::shared_ptr<A2AProvider> a2a, std::shared_ptr<A2ATaskProvider> a2a_tasks);

// Why a request with these headers is refused (403), or nothing when it may be served. host
// and origin are the header values, absent when the request had none.
std::optional<std::string> RefuseReason(const std::optional<std::string_view>& host,
                                        const std::optional<std::string_view>& origin,
                                        std::string_view api_host);

// The OpenAPI 3.1 document of the route table, served at server_url.
OrderedJSON OpenAPIDocument(const std::vector<Route>& routes, const std::string& server_url);

}  // namespace qov::api
