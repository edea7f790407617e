// qov-testpeer: our host driven by the same flags and JSON-line protocol as the js peer
// (tests/interop/peer.mjs), so that interop tests can put our stack on either side.
// Flags: --listen <multiaddr> (repeatable), --key-seed <hex32>, --services <list> (identify,
// ping, echo, perf, gossipsub, floodsub, autonat; default identify,ping,echo), --security noise;
// --kad-* and --autonat-* (kad_cmds.h, autonat_cmds.h).
// Commands (stdin): dial, ping, identify, echo, streams, perf, connections, hangup, exit; with
// gossipsub or floodsub also subscribe, unsubscribe, publish, topic-peers and pubsub-stats
// (counters of our router: accepted, duplicates, invalid, ...).
// Events (stdout): ready, connected, disconnected, identify, echo-served, perf-served, message
// (as the js peer's, plus "receivedFrom").
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <iostream>
#include <nlohmann/json.hpp>

#include "tests/interop/testpeer/peer.h"

int main(int argc, char** argv) {
  using namespace qov::testpeer;
  auto opts = ParseFlags(argc, argv);
  if (!opts) {
    std::cerr << opts.error().message() << "\n";
    return 2;
  }
  boost::asio::io_context io;
  auto peer = Peer::Start(io.get_executor(), opts.value());
  if (!peer) {
    std::cerr << "start: " << peer.error().message() << "\n";
    return 1;
  }
  boost::asio::co_spawn(io, peer.value()->ReadCommands(), [&](std::exception_ptr) { io.stop(); });
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) { io.stop(); });
  io.run();
  peer.value()->Close();
  return 0;
}
