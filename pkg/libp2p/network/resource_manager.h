// The resource manager: limits on connections and streams per scope, checked whenever one is
// opened. The daemon configures it with no limit at all (every limit 2^63-1); tests and
// embedders can set real ones.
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

// One limit set per scope, as libp2p resource managers lay them out.
struct LimitConfig {
  Limits system, transient, allowlisted_system, allowlisted_transient, service_default,
      service_peer_default, protocol_default, protocol_peer_default, peer_default, conn, stream;
  static LimitConfig Infinite() { return LimitConfig{}; }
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

  const LimitConfig& Config() const { return cfg_; }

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
};

}  // namespace qov::libp2p::network
