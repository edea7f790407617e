// qov-idle-conns: what idle connections cost. A server host (identify, ping, perf) and N client
// hosts of ours in this process, each client connected to the server (handshake, identify);
// once all are idle, prints the heap in use (malloc's count) and the resident size, before and
// after, per connection. Both ends of every connection live here, so a connection's figure
// covers its two sides; run it under heaptrack or massif to see where the bytes are.
//   qov-idle-conns [--conns N] [--settle-ms M]
#include <malloc.h>

#include <fstream>

#include "bench/host_pair.h"

using namespace qov;
using namespace qov::bench;

namespace {

size_t HeapInUse() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

size_t RssBytes() {
  std::ifstream f("/proc/self/statm");
  size_t pages = 0, rss = 0;
  f >> pages >> rss;
  return rss * 4096;
}

}  // namespace

int main(int argc, char** argv) {
  int conns = static_cast<int>(FlagU64(argc, argv, "--conns", 100));
  int settle_ms = static_cast<int>(FlagU64(argc, argv, "--settle-ms", 500));
  HostPair pair(1, "noise");
  auto target = pair.ServerInfo();
  auto ex = pair.client().Executor();
  std::vector<std::shared_ptr<host::BasicHost>> clients;
  std::vector<std::shared_ptr<identify::Service>> ids;
  for (int i = 0; i < conns; i++) {
    host::HostOptions o;
    o.transports = {std::make_shared<tcp::Transport>(ex)};
    auto h = host::NewBasicHost(ex, o);
    if (!h) return std::fprintf(stderr, "host: %s\n", h.error().message().c_str()), 1;
    clients.push_back(h.value());
    ids.push_back(identify::Service::New(*h.value()));
  }
  auto settle = [&]() -> Task<void> {
    asio::steady_timer t(ex);
    t.expires_after(std::chrono::milliseconds(settle_ms));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return Ok();
  };
  (void)pair.Run<void>(settle);
  size_t heap0 = HeapInUse(), rss0 = RssBytes();
  auto connectAll = [&]() -> Task<void> {
    for (int i = 0; i < conns; i++) {
      QOV_CO_TRY(co_await clients[i]->Connect(Context::Background(), target));
      // What the node does on a new connection: learn who the peer is.
      QOV_CO_TRY(co_await ids[i]->IdentifyPeer(Context::Background(), target.id));
    }
    co_return Ok();
  };
  if (auto r = pair.Run<void>(connectAll); !r) {
    return std::fprintf(stderr, "connect: %s\n", r.error().message().c_str()), 1;
  }
  (void)pair.Run<void>(settle);
  size_t heap1 = HeapInUse(), rss1 = RssBytes();
  std::printf("connections %d: heap %.1f -> %.1f MiB, rss %.1f -> %.1f MiB\n", conns,
              heap0 / 1048576.0, heap1 / 1048576.0, rss0 / 1048576.0, rss1 / 1048576.0);
  std::printf("per connection (both ends): heap %.1f KiB, rss %.1f KiB\n",
              (double(heap1) - double(heap0)) / conns / 1024,
              (double(rss1) - double(rss0)) / conns / 1024);
  std::fflush(stdout);
  for (auto& id : ids) id->Close();
  for (auto& h : clients) h->Close();
  (void)pair.Run<void>(settle);
  return 0;
}
