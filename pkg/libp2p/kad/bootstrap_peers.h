// The public libp2p bootstrap peers, the DHT's built-in entry points to the wide-area network.
#pragma once

#include <vector>

#include "pkg/libp2p/multiformats/multiaddr.h"

namespace qov::libp2p::kad {

// One record per peer: the /dnsaddr/bootstrap.libp2p.io peers and the long-standing
// /ip4/104.131.131.82 one, parsed from their text form.
std::vector<PeerAddrInfo> DefaultBootstrapPeers();

}  // namespace qov::libp2p::kad
