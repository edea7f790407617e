// The TCP transport: listens on /ip4|ip6/A/tcp/N and dials those and /dns, /dns4, /dns6 and
// /dnsaddr addresses (resolved with c-ares). Connections have TCP_NODELAY set. Everything runs
// on the executor given at construction (the network thread); not thread-safe.
//
// Listening sockets carry SO_REUSEADDR and SO_REUSEPORT so that dials can leave from the
// listening port: a NAT then maps the port that peers observe us at, and a dial towards a peer
// that dials us at the same moment becomes one connection (TCP simultaneous open). A port
// another socket already listens on is still refused.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "pkg/libp2p/core/transport.h"
#include "pkg/libp2p/transport/tcp/resolve.h"
#include "pkg/libp2p/transport/tcp/resolver.h"

namespace qov::libp2p::tcp {

struct Config {
  // For one Dial: name resolution and every connection attempt together.
  std::chrono::milliseconds dial_timeout{10000};
  // The resolver for DNS addresses; null: a c-ares resolver made on first use from `dns`.
  std::shared_ptr<Resolver> resolver;
  ResolverOptions dns;
  ResolveOptions resolve;
  // Ordinary dials leave from the port we listen on (when we listen on one of the address's
  // family), falling back to a fresh port when that connection's addresses are taken.
  bool dial_from_listen_port = false;
};

// A port one of our listeners is bound to (transport.cpp).
struct ListenPort;

class Transport final : public libp2p::Transport {
 public:
  explicit Transport(asio::any_io_executor ex, Config config = {});
  ~Transport() override;

  // True for /ip4|ip6|dns|dns4|dns6/<host>/tcp/<port> and /dnsaddr/<host>, each optionally
  // ending in /p2p/<id>.
  bool CanDial(const Multiaddr& addr) const override;

  // Resolves addr and tries its addresses in order until one connects. Errors: kInvalidArgument
  // for an address it cannot dial, kDeadlineExceeded past the dial timeout, the lookup's error,
  // or the last connection error ("dial <addr>: connection refused", kIo).
  Task<std::shared_ptr<RawConn>> Dial(const Multiaddr& addr) override;

  // Dials an /ip4|ip6/A/tcp/N address from the port we listen on (never from another): for
  // hole punching. Errors as Dial's, and kNotSupported when we listen on no port of the
  // address's family.
  Task<std::shared_ptr<RawConn>> DialFromListenPort(const Multiaddr& addr) override;
  Task<std::shared_ptr<RawConn>> DialFromFreshPort(const Multiaddr& addr) override;

  // Binds and listens (port 0: the system picks one, which Listener::Addr() reports).
  Result<std::unique_ptr<Listener>> Listen(const Multiaddr& addr) override;

  // The /ip4 and /ip6 addresses addr stands for (see ResolveAddr).
  Task<std::vector<Multiaddr>> Resolve(const Multiaddr& addr);

 private:
  enum class Source { kAny, kPreferListenPort, kListenPort };
  // Coroutines take the address by value: the caller's may be gone when they first run.
  Task<std::shared_ptr<RawConn>> dial(Multiaddr addr, Source source);
  Task<std::shared_ptr<RawConn>> dialResolved(Multiaddr addr, Source source);

  Task<std::vector<Multiaddr>> resolve(Multiaddr addr);
  Result<std::shared_ptr<Resolver>> resolver();

  asio::any_io_executor ex_;
  Config config_;
  std::vector<std::shared_ptr<ListenPort>> listen_ports_;
};

}  // namespace qov::libp2p::tcp
