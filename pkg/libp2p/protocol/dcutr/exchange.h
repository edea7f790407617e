// Drives a Punch over one /libp2p/dcutr stream: writes its frames (uvarint length prefix),
// reads and bounds the peer's, waits for the dial moment and carries out its dial orders
// through the caller's function. Runs on the stream's executor.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "pkg/libp2p/core/byte_stream.h"
#include "pkg/libp2p/protocol/dcutr/punch.h"

namespace qov::libp2p::dcutr {

// Dials the addresses (all at once) and succeeds once a direct connection to the peer is up.
using DialFn = std::function<Task<void>(std::vector<Multiaddr>)>;

struct ExchangeOptions {
  // Bound on each wait for a message from the peer.
  std::chrono::milliseconds read_timeout{15000};
};

// Runs p to its end over s. Succeeds when a dial brought a direct connection; otherwise fails
// with the exchange's reason (the peer's bad message, the stream's end, a read timed out, or
// every attempt failed). Does not close s.
Task<void> RunExchange(ByteStream& s, Punch& p, DialFn dial, ExchangeOptions opts = {});

}  // namespace qov::libp2p::dcutr
