// Tunables of a yamux session. The defaults suit a libp2p connection; tests shrink them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "pkg/libp2p/muxer/yamux/flow.h"

namespace qov::libp2p::yamux {

struct Config {
  // Receive window of each new stream; above 256 KiB it is announced with the SYN/ACK frame.
  uint32_t initial_window = kDefaultWindow;
  // Auto-tuning grows a stream's receive window up to this.
  uint32_t max_window = 16 * 1024 * 1024;
  // What auto-tuning may add to the windows of all streams of a session together: a bound on
  // the memory a session's receive buffers can take beyond initial_window per stream.
  uint64_t max_tuned_window_total = 128 * 1024 * 1024;
  // Largest data frame payload we send (we accept any size the window allows).
  uint32_t max_frame_payload = 64 * 1024;
  // Inbound streams alive at once; a SYN beyond it is answered with RST.
  size_t max_inbound_streams = 1024;
  // Inbound streams waiting for AcceptStream; a SYN beyond it is answered with RST.
  size_t accept_backlog = 256;
  // Our streams the peer has not acknowledged yet; OpenStream waits beyond it.
  size_t max_unacked_outbound = 256;
  // Session frames (ping answers, RSTs for refused streams) queued before we stop reading
  // until the writer catches up.
  size_t max_session_control = 256;
  // A ping goes out this often; one still unanswered when the next is due fails the session. Zero
  // disables the periodic pings (one ping still measures the round trip at start).
  std::chrono::milliseconds keepalive_interval{30'000};
  // After Close (or a protocol error) the connection is closed once the peer closes its side
  // or after this long.
  std::chrono::milliseconds close_timeout{5'000};
  // Bytes gathered into one write of the connection, and read with one read, while data flows.
  // Both buffers are borrowed from the thread's pool only while busy.
  size_t write_batch = 256 * 1024;
  size_t read_buffer = 128 * 1024;
};

}  // namespace qov::libp2p::yamux
