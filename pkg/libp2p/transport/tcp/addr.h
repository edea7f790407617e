// Multiaddrs of the TCP transport and their socket endpoints.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "pkg/libp2p/core/byte_stream.h"
#include "pkg/libp2p/multiformats/multiaddr.h"

namespace qov::libp2p::tcp {

// The first component of an address, as far as dialing it goes.
enum class AddrKind {
  kIP,       // /ip4|ip6/A/tcp/N[/p2p/ID]
  kDNS,      // /dns|dns4|dns6/host/tcp/N[/p2p/ID]
  kDNSAddr,  // /dnsaddr/host[/p2p/ID]
  kOther,
};
AddrKind Classify(const Multiaddr& addr);

// /ip4/A/tcp/N or /ip6/A/tcp/N, optionally followed by /p2p/<id>. Errors (kInvalidArgument)
// name the address.
Result<asio::ip::tcp::endpoint> ToEndpoint(const Multiaddr& addr);
Multiaddr FromEndpoint(const asio::ip::tcp::endpoint& ep);

// addr with its first component replaced by /ip4/<ip> or /ip6/<ip>.
Multiaddr ReplaceHost(const Multiaddr& addr, const asio::ip::address& ip);
// Everything after the first component (empty when there is nothing).
Multiaddr AfterFirst(const Multiaddr& addr);

}  // namespace qov::libp2p::tcp
