// Perf (/perf/1.0.0, libp2p/specs perf/perf.md): the client sends the number of bytes it wants
// back as a big-endian u64, uploads its data and closes its side; the server reads to the end,
// then sends the requested bytes and closes. Measures the stack under it, so the loops move
// large chunks from one preallocated buffer. Lets a client make us send as much as it asks:
// off unless a Service is constructed, and Config::max_send bounds it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>

#include "pkg/libp2p/core/host.h"

namespace qov::libp2p::perf {

inline constexpr std::string_view kProtocolID = "/perf/1.0.0";
inline constexpr size_t kChunkSize = 256 * 1024;

using Duration = std::chrono::steady_clock::duration;

std::array<uint8_t, 8> EncodeRequest(uint64_t download_bytes);
uint64_t DecodeRequest(const std::array<uint8_t, 8>& header);

struct Stats {
  uint64_t uploaded = 0;
  uint64_t downloaded = 0;
  Duration upload_time{};    // from the first write until our side was closed
  Duration download_time{};  // from then until the server's end of stream
};

// Client side on an open stream. Errors: kProtocol "perf: expected N bytes, got M" when the
// server sends fewer or more bytes than asked, or the stream's error.
Task<Stats> RunClient(ByteStream& s, uint64_t upload_bytes, uint64_t download_bytes);

// The same on a fresh stream to p, closed afterwards.
Task<Stats> Perf(Host& host, Context ctx, PeerId p, uint64_t upload_bytes, uint64_t download_bytes);

struct ServeResult {
  uint64_t received = 0;  // upload bytes, after the header
  uint64_t sent = 0;
};

// Server side of one stream. Errors: kLimit "perf: N bytes requested, at most M served"
// (nothing is sent), or the stream's error.
Task<ServeResult> Serve(ByteStream& s, uint64_t max_send = std::numeric_limits<uint64_t>::max());

struct Config {
  uint64_t max_send = std::numeric_limits<uint64_t>::max();
};

// Serves perf on the host until Close() or destruction (which must come before the host's).
class Service {
 public:
  explicit Service(Host& host, Config config = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  void Close();

  struct State;

 private:
  Host& host_;
  std::shared_ptr<State> state_;
};

}  // namespace qov::libp2p::perf
