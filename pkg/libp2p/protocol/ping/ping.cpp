#include "pkg/libp2p/protocol/ping/ping.h"

#include <algorithm>
#include <numeric>
#include <unordered_map>

#include <openssl/rand.h>

namespace qov::libp2p::ping {

Payload RandomPayload() {
  Payload p;
  if (RAND_bytes(p.data(), static_cast<int>(p.size())) != 1) {
    throw std::runtime_error("RAND_bytes failed");
  }
  return p;
}

Task<void> Echo(ByteStream& s, Context ctx, Duration idle) {
  Payload buf;
  // Each round needs 32 bytes from the peer within `idle`; ctx ends the loop otherwise.
  for (;;) {
    size_t got = 0;
    while (got < buf.size()) {
      auto n = co_await RunWithContext(Context::WithTimeout(ctx, idle),
                                       s.ReadSome(std::span(buf).subspan(got)));
      if (!n) {
        if (got == 0 && is(n.error(), ErrorKind::kEof)) co_return co_await s.CloseWrite();
        co_return wrap("ping: read", n.error());
      }
      got += n.value();
    }
    auto w = co_await RunWithContext(ctx, s.Write(buf));
    if (!w) co_return wrap("ping: write", w.error());
  }
}

Task<Duration> PingOnce(ByteStream& s) {
  Payload out = RandomPayload();
  Payload in;
  auto start = std::chrono::steady_clock::now();
  auto w = co_await s.Write(out);
  if (!w) co_return wrap("ping: write", w.error());
  auto r = co_await ReadExact(s, in);
  if (!r) co_return wrap("ping: read", r.error());
  Duration rtt = std::chrono::steady_clock::now() - start;
  if (in != out) co_return Error("ping: echo does not match", ErrorKind::kProtocol);
  co_return rtt;
}

PingStream::~PingStream() {
  if (s_ && !closed_) s_->Close();
}

Task<std::unique_ptr<PingStream>> PingStream::Open(Host& host, Context ctx, PeerId p) {
  std::vector<std::string> protocols{std::string(kProtocolID)};
  auto s = co_await host.NewStream(ctx, p, std::move(protocols));
  if (!s) co_return wrap("ping: open stream", s.error());
  co_return std::make_unique<PingStream>(std::move(s).value());
}

Task<Duration> PingStream::Ping(Context ctx) {
  if (closed_) co_return ClosedError();
  co_return co_await RunWithContext(ctx, PingOnce(*s_));
}

Task<void> PingStream::Close() {
  if (closed_) co_return Ok();
  closed_ = true;
  auto r = co_await s_->CloseWrite();
  s_->Close();
  co_return r;
}

Task<Duration> Ping(Host& host, Context ctx, PeerId p) {
  QOV_CO_TRY(auto ps, co_await PingStream::Open(host, ctx, std::move(p)));
  auto rtt = co_await ps->Ping(ctx);
  (void)co_await ps->Close();
  co_return rtt;
}

RttStats Summarize(std::vector<Duration> rtts) {
  RttStats st;
  if (rtts.empty()) return st;
  std::sort(rtts.begin(), rtts.end());
  st.count = rtts.size();
  st.min = rtts.front();
  st.max = rtts.back();
  // Nearest rank: the smallest sample with at least q of the samples at or below it.
  auto rank = [&](size_t percent) {
    size_t k = (percent * rtts.size() + 99) / 100;
    return rtts[std::max<size_t>(k, 1) - 1];
  };
  st.median = rank(50);
  st.p99 = rank(99);
  st.mean = std::accumulate(rtts.begin(), rtts.end(), Duration{}) / static_cast<long>(rtts.size());
  return st;
}

}  // namespace qov::libp2p::ping
