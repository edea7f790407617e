// The TCP transport: listens on /ip4|ip6/A/tcp/N and dials those and /dns, /dns4, /dns6 and
// /dnsaddr addresses (resolved with c-ares). Connections have TCP_NODELAY set. Everything runs
// on the executor given at construction (the network thread); not thread-safe.
#pragma once

#include <chrono>
#include <memory>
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
};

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

  // Binds and listens (port 0: the system picks one, which Listener::Addr() reports).
  Result<std::unique_ptr<Listener>> Listen(const Multiaddr& addr) override;

  // The /ip4 and /ip6 addresses addr stands for (see ResolveAddr).
  Task<std::vector<Multiaddr>> Resolve(const Multiaddr& addr);

 private:
  // Coroutines take the address by value: the caller's may be gone when they first run.
  Task<std::shared_ptr<RawConn>> dial(Multiaddr addr);
  Task<std::shared_ptr<RawConn>> dialResolved(Multiaddr addr);
  Task<std::vector<Multiaddr>> resolve(Multiaddr addr);
  Result<std::shared_ptr<Resolver>> resolver();

  asio::any_io_executor ex_;
  Config config_;
};

}  // namespace qov::libp2p::tcp
