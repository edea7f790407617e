// A stream multiplexer (yamux): many streams over one secured connection.
#pragma once

#include <memory>
#include <string>

#include "pkg/libp2p/core/connection.h"

namespace qov::libp2p {

// One muxed stream. Close() closes the write side and the read side locally (remote data is
// discarded); Reset() aborts both directions and tells the peer.
class MuxedStream : public ByteStream {
 public:
  virtual void Reset() = 0;
  virtual uint32_t Id() const = 0;
};

class MuxedConn {
 public:
  virtual ~MuxedConn() = default;
  virtual Task<std::shared_ptr<MuxedStream>> OpenStream() = 0;
  // The same, except that the peer learns of the stream with its first write, read or close,
  // not before: a muxer that can send the opening with the first data does so. For streams
  // whose opener speaks first, as every libp2p protocol negotiation does.
  virtual Task<std::shared_ptr<MuxedStream>> OpenStreamDeferred() { return OpenStream(); }
  // Waits for the next inbound stream; fails with kClosed once the session ends.
  virtual Task<std::shared_ptr<MuxedStream>> AcceptStream() = 0;
  // Closes the session and every stream (go-away, then closing the connection).
  virtual void Close() = 0;
  virtual bool IsClosed() const = 0;
  // Starts the session's reader/keep-alive tasks; called once, after construction.
  virtual void Start() = 0;
};

class Muxer {
 public:
  virtual ~Muxer() = default;
  virtual std::string ID() const = 0;  // "/yamux/1.0.0"
  virtual std::shared_ptr<MuxedConn> NewConn(std::shared_ptr<SecureConn> conn,
                                             bool initiator) = 0;
};

}  // namespace qov::libp2p
