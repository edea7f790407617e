/*
 * Turns a fixed list of multiaddr texts into peer records, in list order, building a new vector on
 * each call.
 */
#include "pkg/libp2p/kad/bootstrap_peers.h"

namespace qov::libp2p::kad {

std::vector<PeerAddrInfo> DefaultBootstrapPeers() {
  static constexpr const char* kPeers[] = {
      "/dnsaddr/bootstrap.libp2p.io/p2p/QmNnooDu7bfjPFoTZYxMNLWUQJyrVwtbZg5gBMjTezGAJN",
      "/dnsaddr/bootstrap.libp2p.io/p2p/QmQCU2EcMqAqQPR2i9bChDtGNJchTbq5TbXJJ16u19uLTa",
      "/dnsaddr/bootstrap.libp2p.io/p2p/QmbLHAnMoJPWSCR5Zhtx6BHJX9KiKNN6tpvbUcqanj75Nb",
      "/dnsaddr/bootstrap.libp2p.io/p2p/QmcZf59bWwK5XFi76CZX8cbJ4BhTzzA3gU1ZjYZcYW3dwt",
      "/ip4/104.131.131.82/tcp/4001/p2p/QmaCpDMGvV2BGHeYERUEnRQAwe3N8SzbUtfsmvsqQLuvuJ",
  };
  std::vector<PeerAddrInfo> out;
  for (const char* text : kPeers) {
    auto addr = Multiaddr::FromString(text);
    // An entry that does not parse is left out without an error, here or in the next step, so the
    // result can be shorter than the list.
    if (!addr) continue;
    auto info = AddrInfoFromMultiaddr(addr.value());
    if (info) out.push_back(std::move(info).value());
  }
  return out;
}

}  // namespace qov::libp2p::kad
