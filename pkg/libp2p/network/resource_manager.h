// The resource manager: limits on connections and streams per scope, checked whenever one is
// opened. Infinite() sets no limit at all (every limit 2^63-1); ForOpenFiles() gives limits that
// normal use never meets but that keep one host's flood of connections from exhausting the
// process's descriptors and memory.
//
// Inbound connections are admitted in two steps. At accept, before any byte is read:
// AdmitInbound counts the connection against the system's inbound limit, the transient scope
// (connections still in their handshake) and its remote IP address; a connection over any of
// them is closed at once. When the handshake ends, EndHandshake leaves the transient scope;
// the address stays counted until ReleaseInbound, when the connection is gone.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>

#include "pkg/libp2p/multiformats/peer_id.h"
#include "pkg/util/error.h"

namespace qov::libp2p::network {

struct Limits {
  static constexpr int64_t kUnlimited = std::numeric_limits<int64_t>::max();
  int64_t streams = kUnlimited;
  int64_t streams_inbound = kUnlimited;
  int64_t streams_outbound = kUnlimited;
  int64_t conns = kUnlimited;
  int64_t conns_inbound = kUnlimited;
  int64_t conns_outbound = kUnlimited;
  int64_t fd = kUnlimited;
  int64_t memory = kUnlimited;
};

// One limit set per scope, as libp2p resource managers lay them out, plus the inbound
// connections one remote IP address may hold (in their handshake or established).
struct LimitConfig {
  Limits system, transient, allowlisted_system, allowlisted_transient, service_default,
      service_peer_default, protocol_default, protocol_peer_default, peer_default, conn, stream;
  int64_t inbound_conns_per_ip = Limits::kUnlimited;
  static LimitConfig Infinite() { return LimitConfig{}; }
  // For a process allowed open_files descriptors: inbound connections system-wide the smaller
  // of 4,096 and half the descriptors, 256 in their handshake at once, 128 per remote address,
  // 2,048 inbound streams per peer (yamux bounds one connection to 1,024). Everything else
  // stays unlimited.
  static LimitConfig ForOpenFiles(uint64_t open_files);
};

class ResourceManager {
 public:
  explicit ResourceManager(LimitConfig cfg = LimitConfig::Infinite()) : cfg_(cfg) {}

  // Reserve or release a connection (system and peer scopes; the peer is unknown until the
  // handshake, so inbound connections are counted against the system scope first).
  // Error: "resource limit exceeded: <scope> <what>" (kLimit).
  Result<void> OpenConnection(const PeerId& peer, bool inbound);
  void CloseConnection(const PeerId& peer, bool inbound);
  Result<void> OpenStream(const PeerId& peer, bool inbound);
  void CloseStream(const PeerId& peer, bool inbound);

  // Key of a remote address for the per-address limit: the bytes of its IP.
  using AddrKey = std::string;
  // Error: "resource limit exceeded: <scope> <what>" (kLimit); nothing is counted then.
  Result<void> AdmitInbound(const AddrKey& addr);
  void EndHandshake();
  void ReleaseInbound(const AddrKey& addr);

  // Connections refused at admission since the start.
  uint64_t RefusedInbound() const { return refused_inbound_; }
  int64_t Handshaking() const { return transient_; }

  const LimitConfig& Config() const { return cfg_; }
  LimitConfig& MutableConfig() { return cfg_; }

 private:
  struct Usage {
    int64_t conns_in = 0, conns_out = 0, streams_in = 0, streams_out = 0;
    bool Empty() const { return conns_in == 0 && conns_out == 0 && streams_in == 0 && streams_out == 0; }
  };
  static Result<void> check(const Limits& l, const Usage& u, bool conn, bool inbound,
                            const char* scope);
  LimitConfig cfg_;
  Usage system_;
  std::unordered_map<PeerId, Usage> peers_;
  int64_t transient_ = 0;
  std::unordered_map<AddrKey, int64_t> per_addr_;
  uint64_t refused_inbound_ = 0;
};

}  // namespace qov::libp2p::network
