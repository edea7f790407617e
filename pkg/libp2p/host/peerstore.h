// An in-memory peerstore: addresses with time-to-live (certified ones, from the peer's signed
// record, apart and first), protocols, public keys and a few free-form values per peer.
// Bounded: at most kMaxAddrsPerPeer addresses (a plain address never displaces a certified one),
// kMaxProtocols protocols and one signed record of at most kMaxRecordBytes per peer.
#pragma once

#include <chrono>
#include <map>
#include <unordered_map>

#include "pkg/libp2p/core/host.h"

namespace qov::libp2p::host {

class MemoryPeerstore final : public Peerstore {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxAddrsPerPeer = 64;
  static constexpr size_t kMaxProtocols = 256;
  static constexpr size_t kMaxValueBytes = 1024;
  static constexpr size_t kMaxRecordBytes = 16 * 1024;

  void AddAddrs(const PeerId& p, const std::vector<Multiaddr>& addrs, Duration ttl) override;
  void UpdateAddrs(const PeerId& p, Duration old_ttl, Duration new_ttl) override;
  std::vector<Multiaddr> Addrs(const PeerId& p) const override;
  void ClearAddrs(const PeerId& p) override;
  void SetProtocols(const PeerId& p, std::vector<std::string> protocols) override;
  std::vector<std::string> Protocols(const PeerId& p) const override;
  std::vector<std::string> SupportsProtocols(const PeerId& p,
                                             const std::vector<std::string>& protocols) const override;
  void SetPublicKey(const PeerId& p, const crypto::PublicKey& key) override;
  std::optional<crypto::PublicKey> PublicKey(const PeerId& p) const override;
  void Put(const PeerId& p, const std::string& key, std::string value) override;
  std::optional<std::string> Get(const PeerId& p, const std::string& key) const override;
  std::vector<PeerId> PeersWithAddrs() const override;
  void RemovePeer(const PeerId& p) override;
  // Records larger than kMaxRecordBytes are refused (false).
  bool ConsumePeerRecord(const PeerId& p, uint64_t seq, const std::vector<Multiaddr>& addrs,
                         Bytes envelope, Duration ttl) override;
  std::vector<Multiaddr> CertifiedAddrs(const PeerId& p) const override;
  Bytes PeerRecordEnvelope(const PeerId& p) const override;

 private:
  struct Addr {
    Clock::time_point expires;
    Duration ttl;
    bool certified = false;
  };
  struct Peer {
    std::map<Multiaddr, Addr> addrs;
    std::vector<std::string> protocols;
    std::optional<crypto::PublicKey> key;
    std::map<std::string, std::string> values;
    std::optional<uint64_t> record_seq;
    Bytes record;
  };
  static Clock::time_point expiry(Duration ttl);
  // Adds or extends one address; leaves it out when the peer is full of addresses that outlive
  // it or outrank it (certified over plain).
  static void addAddr(Peer& peer, const Multiaddr& a, Clock::time_point exp, Duration ttl,
                      bool certified);
  std::unordered_map<PeerId, Peer> peers_;
};

}  // namespace qov::libp2p::host
