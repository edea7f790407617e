/*
 * Measures throughput over one stream in two directions, with RunClient and Serve as mirror images
 * built on the same two helpers. WriteZeros produces the traffic and Drain counts it, so neither
 * end keeps the payload. The half-close hands over the turn: Serve starts sending only once its
 * Drain has seen the client's end of stream. Perf wraps the client side with opening a stream, a
 * context bound and the final close or reset.
 */
#include "pkg/libp2p/protocol/perf/perf.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace qov::libp2p::perf {

namespace {

// What the upload and the download send: the content does not matter, only its size.
const std::vector<uint8_t>& Zeros() {
  // Built once on first use and only read afterwards, so concurrent transfers can share it.
  static const std::vector<uint8_t> zeros(kChunkSize);
  return zeros;
}

// Writes n bytes in chunks of the shared buffer.
Task<void> WriteZeros(ByteStream& s, uint64_t n) {
  const auto& zeros = Zeros();
  while (n > 0) {
    // The minimum is taken in 64 bits before narrowing, so a large n is not cut off first. For n =
    // 600000 the chunks are 262144, 262144 and 75712.
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(n, zeros.size()));
    QOV_CO_TRY(co_await s.Write(BytesView(zeros).first(chunk)));
    n -= chunk;
  }
  co_return Ok();
}

// Reads to the end of the stream, counting; fails past `limit` bytes.
Task<uint64_t> Drain(ByteStream& s, uint64_t limit) {
  std::vector<uint8_t> buf(kChunkSize);
  uint64_t total = 0;
  for (;;) {
    auto n = co_await s.ReadSome(buf);
    if (!n) {
      if (is(n.error(), ErrorKind::kEof)) co_return total;
      co_return n.error();
    }
    total += n.value();
    // An overrun comes back as a count above limit, not as an error; RunClient's comparison with
    // the requested size turns it into one.
    if (total > limit) co_return total;
  }
}

}  // namespace

std::array<uint8_t, 8> EncodeRequest(uint64_t download_bytes) {
  std::array<uint8_t, 8> out;
  // Filled from the last byte backwards, so 258 becomes six zeros, 1, 2.
  for (int i = 7; i >= 0; --i) {
    out[static_cast<size_t>(i)] = static_cast<uint8_t>(download_bytes & 0xff);
    download_bytes >>= 8;
  }
  return out;
}

uint64_t DecodeRequest(const std::array<uint8_t, 8>& header) {
  uint64_t v = 0;
  for (uint8_t b : header) v = (v << 8) | b;
  return v;
}

Task<Stats> RunClient(ByteStream& s, uint64_t upload_bytes, uint64_t download_bytes) {
  using Clock = std::chrono::steady_clock;
  Stats st;
  auto start = Clock::now();
  auto header = EncodeRequest(download_bytes);
  auto r = co_await s.Write(header);
  // Each step runs only if the one before succeeded, so r holds the first failure.
  if (r) r = co_await WriteZeros(s, upload_bytes);
  if (r) r = co_await s.CloseWrite();
  if (!r) co_return wrap("perf: upload", r.error());
  st.uploaded = upload_bytes;
  auto uploaded = Clock::now();
  st.upload_time = uploaded - start;
  auto got = co_await Drain(s, download_bytes);
  if (!got) co_return wrap("perf: download", got.error());
  st.download_time = Clock::now() - uploaded;
  // Drain stops at the first read that passes the limit, so a larger count is a lower bound, hence
  // "or more".
  if (got.value() != download_bytes) {
    co_return Error(fmt::format("perf: expected {} bytes, got {}{}", download_bytes, got.value(),
                                got.value() > download_bytes ? " or more" : ""),
                    ErrorKind::kProtocol);
  }
  st.downloaded = got.value();
  co_return st;
}

Task<Stats> Perf(Host& host, Context ctx, PeerId p, uint64_t upload_bytes,
                 uint64_t download_bytes) {
  std::vector<std::string> protocols{std::string(kProtocolID)};
  auto s = co_await host.NewStream(ctx, std::move(p), std::move(protocols));
  if (!s) co_return wrap("perf: open stream", s.error());
  auto stream = std::move(s).value();
  // RunClient borrows the stream by reference; the local pointer keeps it alive across the await.
  auto st = co_await RunWithContext(ctx, RunClient(*stream, upload_bytes, download_bytes));
  if (st) {
    stream->Close();
  } else {
    stream->Reset();
  }
  co_return st;
}

Task<ServeResult> Serve(ByteStream& s, uint64_t max_send) {
  std::array<uint8_t, 8> header;
  auto h = co_await ReadExact(s, header);
  if (!h) co_return wrap("perf: read request", h.error());
  uint64_t want = DecodeRequest(header);
  // Checked before the upload is read, so a refused request costs only its header.
  if (want > max_send) {
    co_return Error(fmt::format("perf: {} bytes requested, at most {} served", want, max_send),
                    ErrorKind::kLimit);
  }
  ServeResult res;
  // No total can exceed this limit, so the upload is counted to its end whatever its size.
  auto got = co_await Drain(s, std::numeric_limits<uint64_t>::max());
  if (!got) co_return wrap("perf: read upload", got.error());
  res.received = got.value();
  auto w = co_await WriteZeros(s, want);
  if (w) w = co_await s.CloseWrite();
  if (!w) co_return wrap("perf: send", w.error());
  res.sent = want;
  co_return res;
}

}  // namespace qov::libp2p::perf
