// qov-conn-flood: opens N connections to one peer from N fresh identities (hosts) in this
// process and holds them until standard input closes, so that the target's memory per
// connection can be read. Prints "ready <connected>" once every dial has finished.
//   qov-conn-flood <multiaddr with /p2p/> <N> [noise|tls]
#include <unistd.h>

#include <iostream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include "pkg/libp2p/host/basic_host.h"
#include "pkg/libp2p/transport/tcp/tcp.h"
#include "pkg/util/file.h"

using namespace qov;
using namespace qov::libp2p;
namespace asio = boost::asio;

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::cerr << "usage: qov-conn-flood <multiaddr/p2p/id> <N> [noise|tls]\n";
    return 2;
  }
  auto ma = Multiaddr::FromString(argv[1]);
  if (!ma) return std::cerr << ma.error().message() << "\n", 2;
  auto info = AddrInfoFromMultiaddr(ma.value());
  if (!info) return std::cerr << info.error().message() << "\n", 2;
  int n = std::atoi(argv[2]);
  RaiseOpenFileLimit();  // one socket per connection
  std::string security = argc == 4 && std::string(argv[3]) == "tls" ? "/tls/1.0.0" : "/noise";
  asio::io_context io;
  std::vector<std::shared_ptr<host::BasicHost>> hosts;
  int done = 0, ok = 0;
  for (int i = 0; i < n; i++) {
    host::HostOptions opts;
    opts.transports = {std::make_shared<tcp::Transport>(io.get_executor())};
    opts.security = {security};
    auto h = host::NewBasicHost(io.get_executor(), opts);
    if (!h) return std::cerr << h.error().message() << "\n", 1;
    hosts.push_back(h.value());
    asio::co_spawn(io, [h = h.value(), target = info.value(), &done, &ok, n]() -> asio::awaitable<void> {
      if (co_await h->Connect(Context::Background(), target)) ok++;
      if (++done == n) std::cout << "ready " << ok << std::endl;
    }, asio::detached);
  }
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    asio::posix::stream_descriptor in(io, ::dup(0));
    char c;
    co_await asio::async_read(in, asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
    for (auto& h : hosts) h->Close();
    io.stop();
  }, asio::detached);
  io.run();
  return 0;
}
