// Reactor state reserved at start: sockets opened later, up to the number reserved, take no
// new memory for it, so a burst of connections leaves none of it scattered over the heap.
#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "pkg/libp2p/network/socket_states.h"

namespace {
std::atomic<bool> counting{false};
std::atomic<size_t> allocations{0};
}  // namespace

// Every allocation of this test binary, counted while `counting` is set.
void* operator new(size_t n) {
  if (counting) allocations++;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace qov::libp2p::network {
namespace {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

TEST(ReserveSocketStates, SocketsUpToTheReservedNumberTakeNoNewMemory) {
  struct Case {
    size_t reserved, opened;
    bool allocates;
  };
  // One reserved socket stands for a reactor already running with none to spare.
  for (const Case& c : {Case{1, 64, true}, Case{64, 64, false}, Case{64, 65, true}}) {
    SCOPED_TRACE(std::to_string(c.reserved) + " reserved, " + std::to_string(c.opened) + " opened");
    asio::io_context io;
    ReserveSocketStates(io.get_executor(), c.reserved);
    std::vector<Tcp::socket> sockets;
    sockets.reserve(c.opened);
    allocations = 0;
    counting = true;
    for (size_t i = 0; i < c.opened; i++) {
      sockets.emplace_back(io);
      boost::system::error_code ec;
      sockets.back().open(Tcp::v4(), ec);
      ASSERT_FALSE(ec) << ec.message();
    }
    counting = false;
    EXPECT_EQ(allocations > 0, c.allocates) << allocations << " allocations";
  }
}

}  // namespace
}  // namespace qov::libp2p::network
