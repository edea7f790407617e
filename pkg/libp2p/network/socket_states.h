// Room in the reactor for a burst of sockets, made at start.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace qov::libp2p::network {

// Asio's reactor keeps the state of every socket it has registered (about 170 bytes) for the
// next socket, and never frees it. Made one after another at start, n of these states sit
// together; made during a burst of connections, each lands among the buffers of its connection
// and keeps that page of the heap from going back to the system once the burst is over. Opens
// and closes up to n sockets (fewer when descriptors run out first).
inline void ReserveSocketStates(boost::asio::any_io_executor ex, size_t n) {
  std::vector<boost::asio::ip::tcp::socket> sockets;
  sockets.reserve(n);
  for (size_t i = 0; i < n; i++) {
    boost::asio::ip::tcp::socket s(ex);
    boost::system::error_code ec;
    s.open(boost::asio::ip::tcp::v4(), ec);
    if (ec) break;
    sockets.push_back(std::move(s));
  }
}  // the sockets close here; their states wait in the reactor for the next ones

}  // namespace qov::libp2p::network
