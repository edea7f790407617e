// Identify (/ipfs/id/1.0.0) and identify push (/ipfs/id/push/1.0.0), libp2p/specs
// identify/README.md. On every new connection we ask the peer who it is and store the answer
// in the peerstore; we answer the same question with our key, listen addresses, protocols and
// the address we see the asker at; when our protocols or addresses change we push the news to
// connected peers that speak push.
//
// Everything runs on the host's executor. The service must be closed (Close()) before the
// host is destroyed; tasks still running then end at their next step.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pkg/libp2p/core/host.h"
#include "pkg/libp2p/protocol/identify/codec.h"

namespace qov::libp2p::identify {

inline constexpr std::string_view kProtocolID = "/ipfs/id/1.0.0";
inline constexpr std::string_view kPushProtocolID = "/ipfs/id/push/1.0.0";

// Peerstore keys of the free-form values.
inline constexpr std::string_view kAgentVersionKey = "AgentVersion";
inline constexpr std::string_view kProtocolVersionKey = "ProtocolVersion";

struct Config {
  std::string agent_version = "qovd/1.0.0";
  std::string protocol_version = "ipfs/0.1.0";
  // Bound on one exchange (opening the stream, reading or writing every message).
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(30);
  // Changes within this window after the first go out in one push.
  std::chrono::steady_clock::duration push_delay = std::chrono::milliseconds(100);
  // Send our signed peer record (our addresses, signed with the host's key) in signedPeerRecord.
  bool send_signed_peer_record = true;
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  // Registers both stream handlers and subscribes to the host's events.
  static std::shared_ptr<Service> New(Host& host, Config config = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Asks p over a new identify stream, stores the answer and emits kIdentified. A message
  // whose public key does not belong to p is ignored (kPeerIDMismatch) and logged once per
  // peer. While an exchange with p is already under way (the one every new connection
  // starts), waits for its answer instead of asking again. Runs on the host's executor;
  // cancel through ctx.
  Task<PeerInfo> IdentifyPeer(Context ctx, PeerId p);

  // Schedules a push of our current information to every connected peer that supports it;
  // calls within push_delay of the first are merged. Called on kProtocolsUpdated and
  // kLocalAddrsUpdated.
  void Push();

  // What we tell a peer on `conn` (observed address = its remote address), with our signed
  // peer record listing the same addresses (sealed again when they change).
  LocalInfo Local(const ConnInfo* conn) const;

  // Removes the handlers and cancels the running exchanges. Idempotent.
  void Close();

 private:
  struct Private {};

 public:
  Service(Private, Host& host, Config config);

 private:
  void start();
  void onEvent(const HostEvent& ev);
  void spawn(asio::awaitable<void> task);
  // An exchange under way with a peer, and its answer once done is cancelled.
  struct Exchange {
    Context done;
    Result<PeerInfo> result = CanceledError();
  };
  std::shared_ptr<Exchange> beginExchange(const PeerId& p);
  Task<PeerInfo> exchange(Context ctx, PeerId p);
  asio::awaitable<void> identifyOnConnect(PeerId p, std::shared_ptr<Exchange> ex);
  Task<PeerInfo> runExchange(Context ctx, PeerId p, std::shared_ptr<Exchange> ex);
  asio::awaitable<void> pushLater();
  asio::awaitable<void> pushTo(PeerId p);
  Task<void> sendPush(Context c, PeerId p);
  Task<void> answer(std::shared_ptr<Stream> s);
  Task<void> receivePush(std::shared_ptr<Stream> s);
  // Reads frames until the end of the stream.
  Task<Bytes> readMessages(Stream& s);
  // Stores what p told us; `push` leaves fields it lacks untouched. A signed peer record that p
  // signed itself makes its addresses p's certified addresses; any other is refused with one
  // log line and the plain listen addresses stand alone.
  void store(const PeerId& p, const PeerInfo& info, bool push);
  // The addresses of p's signed peer record in info, when it is valid and p's own.
  std::optional<std::pair<uint64_t, std::vector<Multiaddr>>> checkRecord(const PeerId& p,
                                                                         const PeerInfo& info);
  void logRejected(const PeerId& p, const Error& err);

  Host& host_;
  Config config_;
  Context ctx_;
  bool closed_ = false;
  bool push_pending_ = false;
  std::unordered_map<PeerId, std::shared_ptr<Exchange>> identifying_;
  std::unordered_set<PeerId> pushing_;      // peers with a push in flight
  std::unordered_set<PeerId> repush_;       // ... and changes since it started
  std::unordered_set<PeerId> warned_;       // peers already logged for a rejected message
  // Peers already logged for a refused signed peer record.
  std::unordered_set<PeerId> warned_records_;
  // Our signed peer record and the addresses it lists.
  mutable std::vector<Multiaddr> record_addrs_;
  mutable Bytes record_;
};

}  // namespace qov::libp2p::identify
