// Ping (/ipfs/ping/1.0.0, libp2p/specs ping/ping.md): the dialer writes 32 random bytes, the
// listener echoes them, the dialer measures the round trip; repeated on one stream until the
// dialer closes its side. Everything runs on the stream's (the host's) executor.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "pkg/libp2p/core/host.h"

namespace qov::libp2p::ping {

inline constexpr std::string_view kProtocolID = "/ipfs/ping/1.0.0";
inline constexpr size_t kPayloadSize = 32;
// The listener gives up on a stream that sends nothing for this long.
inline constexpr auto kIdleTimeout = std::chrono::seconds(60);
// Inbound ping streams served at once per peer; more are reset.
inline constexpr int kMaxStreamsPerPeer = 2;

using Duration = std::chrono::steady_clock::duration;
using Payload = std::array<uint8_t, kPayloadSize>;

Payload RandomPayload();

// Listener side of one stream: echoes each 32-byte payload until the peer ends its side, then
// ends ours. Fails when a payload takes longer than `idle` to arrive, when the stream ends in
// the middle of a payload, when ctx is done, or with the stream's error.
Task<void> Echo(ByteStream& s, Context ctx, Duration idle = kIdleTimeout);

// One ping on an open stream: the round trip time from writing the payload until its echo
// was read. Errors: kProtocol "ping: echo does not match" or the stream's error; either way
// the stream is then unusable.
Task<Duration> PingOnce(ByteStream& s);

// Repeated pings on one stream (benchmarks, keep-alive checks).
class PingStream {
 public:
  explicit PingStream(std::shared_ptr<ByteStream> s) : s_(std::move(s)) {}
  ~PingStream();
  // Opens a ping stream to p (dialing when needed).
  static Task<std::unique_ptr<PingStream>> Open(Host& host, Context ctx, PeerId p);

  // One round trip; bounded by ctx (a cancelled ping leaves the stream unusable).
  Task<Duration> Ping(Context ctx);
  // One round trip with no bound of its own, for callers that bound the whole stream (a
  // benchmark's run): it spares the race against a context on every round.
  Task<Duration> Ping();
  // Ends our side, then closes the stream.
  Task<void> Close();

 private:
  std::shared_ptr<ByteStream> s_;
  bool closed_ = false;
};

// One ping on a fresh stream to p, which is closed afterwards.
Task<Duration> Ping(Host& host, Context ctx, PeerId p);

struct RttStats {
  size_t count = 0;
  Duration min{}, median{}, p99{}, max{}, mean{};
};
// Order statistics of the samples (nearest rank); all zero for none.
RttStats Summarize(std::vector<Duration> rtts);

// Serves ping on the host until Close() or destruction (which must come before the host's).
class Service {
 public:
  explicit Service(Host& host, Duration idle = kIdleTimeout);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  // Removes the handler and ends the streams being served.
  void Close();

  struct State;

 private:
  Host& host_;
  std::shared_ptr<State> state_;
};

}  // namespace qov::libp2p::ping
