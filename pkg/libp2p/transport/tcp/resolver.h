// DNS lookups for the TCP transport: addresses for /dns, /dns4 and /dns6, TXT records for
// /dnsaddr. The c-ares resolver runs its sockets on the network thread's io_context; no thread
// per lookup.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>

#include "pkg/libp2p/core/byte_stream.h"

namespace qov::libp2p::tcp {

enum class IPFamily { kAny, kV4, kV6 };

class Resolver {
 public:
  virtual ~Resolver() = default;
  // The addresses of host (A and/or AAAA records, or the hosts file). Fails with kNotFound
  // "lookup <host>: ..." when the name has none of the family asked for.
  virtual Task<std::vector<asio::ip::address>> LookupIP(std::string host, IPFamily family) = 0;
  // The TXT records of name, each one's strings joined. kNotFound when there are none.
  virtual Task<std::vector<std::string>> LookupTXT(std::string name) = 0;
};

struct ResolverOptions {
  // Name servers as "host:port,host:port" ("127.0.0.1:5353", "[::1]:53"); empty: the system's
  // (/etc/resolv.conf).
  std::string servers;
  std::chrono::milliseconds timeout{2000};  // per try
  int tries = 2;
};

// A c-ares resolver on ex. Must be destroyed before its io_context. Errors: the c-ares
// initialisation or the server list failing.
Result<std::shared_ptr<Resolver>> NewCaresResolver(asio::any_io_executor ex,
                                                   ResolverOptions options = {});

}  // namespace qov::libp2p::tcp
