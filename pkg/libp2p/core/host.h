// The host: our peer identity, listening, dialing, stream handlers by protocol ID and the
// address book. Protocols (identify, ping, kad, pubsub) are built on this interface alone.
// Every method runs on the host's network thread (its executor); none is thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "pkg/libp2p/core/stream.h"
#include "pkg/libp2p/crypto/keys.h"
#include "pkg/util/context.h"

namespace qov::libp2p {

enum class Connectedness { kNotConnected, kConnected };

// Peer data learned from identify, dials and configuration.
class Peerstore {
 public:
  using Duration = std::chrono::steady_clock::duration;
  static constexpr Duration kPermanentAddrTTL = Duration::max();
  static constexpr Duration kConnectedAddrTTL = std::chrono::hours(24 * 365 * 10);
  static constexpr Duration kRecentlyConnectedAddrTTL = std::chrono::minutes(15);
  static constexpr Duration kTempAddrTTL = std::chrono::minutes(2);

  virtual ~Peerstore() = default;
  // Adds addresses, extending (never shortening) the TTL of ones already known.
  virtual void AddAddrs(const PeerId& p, const std::vector<Multiaddr>& addrs, Duration ttl) = 0;
  // Replaces the TTL of every address of p (0 forgets them).
  virtual void UpdateAddrs(const PeerId& p, Duration old_ttl, Duration new_ttl) = 0;
  virtual std::vector<Multiaddr> Addrs(const PeerId& p) const = 0;
  virtual void ClearAddrs(const PeerId& p) = 0;
  virtual void SetProtocols(const PeerId& p, std::vector<std::string> protocols) = 0;
  virtual std::vector<std::string> Protocols(const PeerId& p) const = 0;
  // The subset of protocols that p is known to support, in the order given.
  virtual std::vector<std::string> SupportsProtocols(const PeerId& p,
                                                     const std::vector<std::string>& protocols) const = 0;
  virtual void SetPublicKey(const PeerId& p, const crypto::PublicKey& key) = 0;
  virtual std::optional<crypto::PublicKey> PublicKey(const PeerId& p) const = 0;
  // Free-form values such as "AgentVersion" and "ProtocolVersion".
  virtual void Put(const PeerId& p, const std::string& key, std::string value) = 0;
  virtual std::optional<std::string> Get(const PeerId& p, const std::string& key) const = 0;
  virtual std::vector<PeerId> PeersWithAddrs() const = 0;
  // Forgets everything held about p: addresses, key, protocols, values and record.
  virtual void RemovePeer(const PeerId& p) = 0;

  // Certified addresses: those of a peer record that p signed itself (the caller checked the
  // envelope and the signer). A record is taken only when its seq is above that of the record
  // held for p; its addresses then become p's certified addresses (with ttl, as AddAddrs), the
  // ones it no longer lists stay as plain addresses, and Addrs lists the certified ones first.
  // envelope: the record as received, to pass on. Returns false for a record not newer.
  virtual bool ConsumePeerRecord(const PeerId& p, uint64_t seq, const std::vector<Multiaddr>& addrs,
                                 Bytes envelope, Duration ttl) = 0;
  virtual std::vector<Multiaddr> CertifiedAddrs(const PeerId& p) const = 0;
  // The serialized signed peer record last taken for p; empty when none.
  virtual Bytes PeerRecordEnvelope(const PeerId& p) const = 0;
};

// kReachabilityChanged carries this host's own ID; the new value is the AutoNAT service's.
struct HostEvent {
  enum Kind {
    kConnected,
    kDisconnected,
    kIdentified,
    kProtocolsUpdated,
    kLocalAddrsUpdated,
    kReachabilityChanged,
  } kind;
  PeerId peer;
};

class Host {
 public:
  using StreamHandler = std::function<asio::awaitable<void>(std::shared_ptr<Stream>)>;
  using EventHandler = std::function<void(const HostEvent&)>;

  virtual ~Host() = default;
  virtual asio::any_io_executor Executor() const = 0;
  virtual const PeerId& ID() const = 0;
  virtual const crypto::PublicKey& PublicKey() const = 0;
  // The identity key, for records the host signs about itself (its signed peer record).
  virtual const crypto::Ed25519PrivateKey& PrivateKey() const = 0;
  // Listen addresses (0.0.0.0 expanded to the interfaces) passed through the address factory.
  virtual std::vector<Multiaddr> Addrs() const = 0;
  virtual Peerstore& Peers() = 0;

  // Each inbound stream that negotiates `protocol` runs handler on a task of its own; the
  // stream is closed when the handler returns.
  virtual void SetStreamHandler(const std::string& protocol, StreamHandler handler) = 0;
  virtual void RemoveStreamHandler(const std::string& protocol) = 0;
  virtual std::vector<std::string> Protocols() const = 0;

  // Connects to the peer (no-op when already connected), using info.addrs and what the
  // peerstore knows. The addresses are kept in the peerstore.
  virtual Task<void> Connect(Context ctx, PeerAddrInfo info) = 0;
  // Opens a stream to p for the first protocol of the list that p accepts, dialing first when
  // needed. Single-protocol streams are negotiated lazily.
  virtual Task<std::shared_ptr<Stream>> NewStream(Context ctx, PeerId p,
                                                  std::vector<std::string> protocols) = 0;

  virtual std::vector<PeerId> ConnectedPeers() const = 0;
  virtual Connectedness ConnectednessTo(const PeerId& p) const = 0;
  virtual std::vector<ConnInfo> ConnsToPeer(const PeerId& p) const = 0;
  // Closes every connection to p.
  virtual void ClosePeer(const PeerId& p) = 0;

  // Subscribes to connection and identify events; runs on the network thread.
  virtual void Subscribe(EventHandler handler) = 0;
  // Delivers an event to the subscribers (used by protocol services such as identify).
  virtual void Emit(const HostEvent& event) = 0;
  // The address the remote side reported seeing us at (from identify), for Addrs().
  virtual void AddObservedAddr(const Multiaddr& observed, const ConnInfo& conn) = 0;
  // Every address that peers on direct connections currently report seeing us at, confirmed or
  // not (NAT mappings to other ports included), most observers first.
  virtual std::vector<Multiaddr> ObservedAddrs() const = 0;

  virtual void Close() = 0;
};

}  // namespace qov::libp2p
