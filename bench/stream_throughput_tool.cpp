// qov-stream-throughput: moves bytes over one /perf/1.0.0 stream between two hosts of ours in
// this process (loopback TCP, Noise or TLS, yamux), first up then down, and prints the rates
// and the CPU time spent per byte.
//   qov-stream-throughput [--bytes N] [--threads 1|2] [--security noise|tls] [--runs R]
// --threads 1 runs both hosts on one thread: use it under callgrind.
#include <cinttypes>

#include "bench/host_pair.h"

using namespace qov;
using namespace qov::bench;

int main(int argc, char** argv) {
  uint64_t bytes = FlagU64(argc, argv, "--bytes", uint64_t{256} << 20);
  int threads = static_cast<int>(FlagU64(argc, argv, "--threads", 2));
  int runs = static_cast<int>(FlagU64(argc, argv, "--runs", 1));
  std::string security = FlagStr(argc, argv, "--security", "noise");
  HostPair pair(threads, security);
  auto target = pair.ServerInfo();
  auto c = pair.Run<void>([&]() { return pair.client().Connect(Context::Background(), target); });
  if (!c) return std::fprintf(stderr, "connect: %s\n", c.error().message().c_str()), 1;
  for (int run = 0; run < runs; run++) {
    for (bool up : {true, false}) {
      double cpu0 = CpuSeconds();
      auto r = pair.Run<perf::Stats>([&]() {
        return perf::Perf(pair.client(), Context::Background(), target.id, up ? bytes : 0,
                          up ? 0 : bytes);
      });
      double cpu = CpuSeconds() - cpu0;
      if (!r) return std::fprintf(stderr, "perf: %s\n", r.error().message().c_str()), 1;
      auto d = up ? r.value().upload_time : r.value().download_time;
      double sec = std::chrono::duration<double>(d).count();
      std::printf("%-8s %" PRIu64 " bytes in %.1f ms: %.0f MB/s, %.2f ns CPU per byte\n",
                  up ? "upload" : "download", bytes, sec * 1e3, double(bytes) / 1e6 / sec,
                  cpu * 1e9 / double(bytes));
    }
  }
  return 0;
}
