// Turning /dns, /dns4, /dns6 and /dnsaddr multiaddrs into /ip4 and /ip6 ones.
#pragma once

#include <memory>
#include <vector>

#include "pkg/libp2p/multiformats/multiaddr.h"
#include "pkg/libp2p/transport/tcp/resolver.h"

namespace qov::libp2p::tcp {

struct ResolveOptions {
  int max_depth = 4;        // /dnsaddr records pointing to further /dnsaddr names
  size_t max_results = 32;  // addresses returned
  size_t max_lookups = 32;  // DNS queries made for one address
};

// Resolves addr, in the order the records give:
// - /ip4, /ip6 addresses come back as they are;
// - /dns4|dns6|dns/host/... become one address per A/AAAA record, the rest kept;
// - /dnsaddr/host[/...] reads the TXT records of _dnsaddr.host ("dnsaddr=<multiaddr>") and
//   resolves each in turn, keeping only those that end with what followed the host (so
//   /dnsaddr/host/p2p/ID keeps only the entries of peer ID).
// Addresses the TCP transport cannot dial are dropped. Fails with the last lookup error, or
// kNotFound when nothing is left.
Task<std::vector<Multiaddr>> ResolveAddr(std::shared_ptr<Resolver> resolver, Multiaddr addr,
                                         ResolveOptions options = {});

}  // namespace qov::libp2p::tcp
