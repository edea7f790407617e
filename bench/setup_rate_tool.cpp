// qov-setup-rate: connection set-ups (dial, handshake, identify, close) and ping round trips
// between two hosts of ours in this process, as the testpeer's dial-bench and ping-many do.
//   qov-setup-rate [--dials N] [--pings N] [--threads 1|2] [--security noise|tls]
// --threads 1 runs both hosts on one thread: use it under callgrind.
#include "bench/host_pair.h"

using namespace qov;
using namespace qov::bench;

int main(int argc, char** argv) {
  int dials = static_cast<int>(FlagU64(argc, argv, "--dials", 200));
  int pings = static_cast<int>(FlagU64(argc, argv, "--pings", 2000));
  int threads = static_cast<int>(FlagU64(argc, argv, "--threads", 2));
  std::string security = FlagStr(argc, argv, "--security", "noise");
  HostPair pair(threads, security);
  auto target = pair.ServerInfo();
  using Clock = std::chrono::steady_clock;
  if (dials > 0) {
    auto start = Clock::now();
    double cpu0 = CpuSeconds();
    auto r = pair.Run<void>([&]() -> Task<void> {
      for (int i = 0; i < dials; i++) {
        QOV_CO_TRY(co_await pair.client().Connect(Context::Background(), target));
        QOV_CO_TRY(co_await pair.client_identify().IdentifyPeer(Context::Background(), target.id));
        pair.client().ClosePeer(target.id);
      }
      co_return Ok();
    });
    if (!r) return std::fprintf(stderr, "dial: %s\n", r.error().message().c_str()), 1;
    double sec = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("set-ups  %d in %.0f ms: %.0f/s, %.0f us CPU each (both ends)\n", dials, sec * 1e3,
                dials / sec, (CpuSeconds() - cpu0) * 1e6 / dials);
  }
  if (pings > 0) {
    auto r = pair.Run<ping::RttStats>([&]() -> Task<ping::RttStats> {
      QOV_CO_TRY(co_await pair.client().Connect(Context::Background(), target));
      QOV_CO_TRY(auto s,
                 co_await ping::PingStream::Open(pair.client(), Context::Background(), target.id));
      std::vector<ping::Duration> rtts;
      for (int i = 0; i < pings; i++) {
        QOV_CO_TRY(auto rtt, co_await s->Ping());
        rtts.push_back(rtt);
      }
      (void)co_await s->Close();
      co_return ping::Summarize(rtts);
    });
    if (!r) return std::fprintf(stderr, "ping: %s\n", r.error().message().c_str()), 1;
    auto us = [](ping::Duration d) { return std::chrono::duration<double, std::micro>(d).count(); };
    std::printf("ping     %d: median %.0f us, p99 %.0f us, min %.0f us\n", pings,
                us(r.value().median), us(r.value().p99), us(r.value().min));
  }
  return 0;
}
