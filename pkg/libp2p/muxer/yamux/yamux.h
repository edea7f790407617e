// yamux: the "/yamux/1.0.0" stream multiplexer (hashicorp/yamux spec.md, libp2p/specs
// yamux/README.md) over any ByteStream, normally a secured connection.
//
// Stream semantics:
//  - OpenStream sends SYN (a window update) at once; data may follow before the peer's ACK. At
//    most max_unacked_outbound streams wait for their ACK; OpenStream waits beyond that.
//    OpenStreamDeferred holds the SYN back until the stream's first write (they leave in one
//    batch), read or close, or the next keep-alive round for a stream left unused. The
//    session's first ping, a round-trip sample for window tuning, goes with the first stream
//    opened or accepted.
//  - AcceptStream acknowledges the stream (ACK). Inbound streams beyond max_inbound_streams or a
//    full accept backlog are refused with RST.
//  - CloseWrite sends FIN after the data written so far; the peer reads EOF, we can still read.
//  - Close is CloseWrite plus closing our read side: buffered and later inbound data is dropped
//    and credited back so the peer never stalls; reads fail with kClosed. The stream's state is
//    freed once the peer's FIN (or RST) arrives. Dropping the last handle does the same as Close.
//  - Reset sends RST: both directions fail with kStreamReset on both ends, buffered data is
//    dropped.
//  - Write returns once all data is framed for sending; it waits while the peer's window is
//    exhausted, so a peer that does not read stops the writer after one window. ReadSome is
//    safe to cancel; a cancelled Write leaves an unknown prefix sent (reset the stream).
//  - When the session ends, streams fail: kClosed after our Close, kStreamReset otherwise
//    (data whose FIN already arrived can still be read).
// All of it runs on the executor given at construction; nothing is thread-safe.
#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "pkg/libp2p/core/muxer.h"
#include "pkg/libp2p/muxer/yamux/config.h"

namespace qov::libp2p::yamux {

inline constexpr std::string_view kProtocolID = "/yamux/1.0.0";

// A session: MuxedConn plus what tests and diagnostics want to see.
class Session : public MuxedConn {
 public:
  // The last measured round trip (a ping with the first stream, then one per keep-alive); zero
  // until the first answer.
  virtual Clock::duration Rtt() const = 0;
  // Streams alive in the session (opened, accepted or waiting to be accepted).
  virtual size_t NumStreams() const = 0;
};

// A session over conn; initiator is the side that dialed (odd stream ids). Call Start() once.
// Close() (or the peer) ends it; until then its reader keeps it alive.
std::shared_ptr<Session> NewSession(asio::any_io_executor ex, std::shared_ptr<ByteStream> conn,
                                    bool initiator, Config cfg = {});

// The Muxer the upgrader negotiates with multistream-select.
std::shared_ptr<Muxer> NewMuxer(asio::any_io_executor ex, Config cfg = {});

}  // namespace qov::libp2p::yamux
