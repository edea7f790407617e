// AutoNAT v2 (/libp2p/autonat/2/dial-request, /libp2p/autonat/2/dial-back), libp2p/specs
// autonat/autonat-v2.md: whether other peers can dial us, one address at a time.
//
// Client: our public TCP addresses (listen addresses and confirmed observed ones, as the host
// lists them) are tested by connected peers that serve dial requests. Each request names one
// address and a random nonce; a test counts as reachable only when the server says it dialled
// back and the nonce came to our dial-back handler. `confidence` agreeing answers from
// distinct servers decide an address (fewer when every connected server has been asked and
// the answers that say something agree); the host's reachability is public when one of them is
// reachable, private when none is and one is not (or when we have no public address while
// servers are there), and it changes only on such evidence. It is re-checked every `recheck`
// and whenever our addresses change; each change is emitted as kReachabilityChanged.
//
// Server: dials back only the one address chosen, only a public TCP address of the requesting
// peer (the handshake of the dial-back must prove that peer), on a connection of its own that
// is closed after the nonce; an IP other than the one the request came from costs the client
// dial data first; dial-backs are rate-limited overall and per peer. Everything else is
// refused with one log line.
//
// Everything runs on the host's executor. Close() before the host is destroyed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pkg/libp2p/core/host.h"
#include "pkg/libp2p/core/reachability.h"
#include "pkg/libp2p/protocol/autonat/addr_policy.h"
#include "pkg/libp2p/protocol/autonat/client_state.h"
#include "pkg/libp2p/protocol/autonat/server_state.h"

namespace qov::libp2p::host {
class BasicHost;
}

namespace qov::libp2p::autonat {

inline constexpr std::string_view kDialRequestProtocol = "/libp2p/autonat/2/dial-request";
inline constexpr std::string_view kDialBackProtocol = "/libp2p/autonat/2/dial-back";

// Dials `addr` on a new connection that must prove `peer`, sends `nonce` on a dial-back
// stream, waits for the acknowledgement and closes the connection. E_DIAL_ERROR when no
// connection came up (connect or handshake failed), E_DIAL_BACK_ERROR when the stream did
// not carry the nonce through, OK otherwise.
using DialBackFunc =
    std::function<asio::awaitable<pb::DialStatus>(Context, PeerId, Multiaddr, uint64_t)>;

// The dial-back of a server: its own TCP transport (so never from our listening port), our
// identity, Noise then TLS, yamux.
DialBackFunc NewFreshConnDialBack(asio::any_io_executor ex, crypto::Ed25519PrivateKey key);

struct Config {
  bool client = true;
  bool server = true;
  // Shared by both roles; tests add ranges (127.0.0.0/8) here.
  AddrPolicy policy;
  ServerConfig server_config;  // its policy is replaced by `policy`
  TrackerConfig tracker;
  // How often the client looks for addresses due a test (it also looks on new servers and on
  // address changes).
  Clock::duration check_interval = std::chrono::minutes(1);
  // Bound on one request of ours, dial data and dial-back included.
  Clock::duration request_timeout = std::chrono::seconds(30);
  // Most dial data we send for one request; larger demands are refused.
  uint64_t max_dial_data = 100'000;
  // Requests of ours under way at once (one per server at a time).
  int max_inflight = 3;
  // Our addresses to test; the host's Addrs() when empty. Non-public ones are skipped.
  std::function<std::vector<Multiaddr>()> candidates;
  // Required for the server role (NewFreshConnDialBack, or a fake in tests).
  DialBackFunc dial_back;
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  static std::shared_ptr<Service> New(Host& host, Config cfg);
  // The same with the fresh-connection dial-back of this host's identity when cfg has none.
  static std::shared_ptr<Service> New(host::BasicHost& host, Config cfg);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  Reachability Current() const { return reach_; }
  Tracker::Status AddrStatus(const Multiaddr& a) const { return tracker_.StatusOf(a); }
  // Requests of ours that have ended (answered, refused or failed).
  size_t AnswersRecorded() const { return answers_; }
  // Looks for tests to run now (as the timer does).
  void Check();
  // Removes the handlers, ends the requests under way. Idempotent.
  void Close();

 private:
  struct Private {};

 public:
  Service(Private, Host& host, Config cfg);

 private:
  void start();
  void onEvent(const HostEvent& ev);
  void spawn(asio::awaitable<void> task);
  void updateReachability();
  std::vector<PeerId> servers() const;

  // Client.
  asio::awaitable<void> ticker();
  asio::awaitable<void> ask(PeerId server, Multiaddr addr);
  Task<ClientRequest::Answer> exchange(Context c, PeerId server,
                                       std::shared_ptr<ClientRequest> req);
  Task<void> answerDialBack(std::shared_ptr<Stream> s);

  // Server.
  asio::awaitable<void> serve(std::shared_ptr<Stream> s);
  Task<void> handleRequest(Context c, std::shared_ptr<Stream> s);

  Host& host_;
  Config cfg_;
  Context ctx_;
  bool closed_ = false;

  Tracker tracker_;
  Reachability reach_ = Reachability::kUnknown;
  bool seen_servers_ = false;
  size_t answers_ = 0;
  std::unordered_set<PeerId> busy_;  // servers with a request of ours under way
  std::unordered_map<uint64_t, std::shared_ptr<ClientRequest>> pending_;  // by nonce

  RateLimiter limiter_;
  int serving_ = 0;
  std::unordered_map<PeerId, int> serving_per_peer_;
};

}  // namespace qov::libp2p::autonat
