// ByteStream: a reliable, ordered, bidirectional byte stream. TCP connections, secured
// connections and muxed streams all are one. All operations run on the network thread
// (the io_context that owns the object); they are not thread-safe.
#pragma once

#include <cstddef>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "pkg/util/bytes.h"
#include "pkg/util/error.h"

namespace qov::libp2p {

namespace asio = boost::asio;

template <class T>
using Task = asio::awaitable<Result<T>>;

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Reads between 1 and buf.size() bytes. At the end of the stream fails with kEof;
  // after a reset with kStreamReset; after Close with kClosed.
  virtual Task<size_t> ReadSome(std::span<uint8_t> buf) = 0;

  // Writes all of data or fails. Only one Write may be outstanding at a time.
  virtual Task<void> Write(BytesView data) = 0;

  // Writes the concatenation of parts, as one Write of it would, without the caller joining
  // them first. The parts are copied (or encrypted) into the stream's own buffers before the
  // call first suspends, so their memory is free for reuse once it has. Counts as a Write.
  // This one copies into one buffer and calls Write; framing layers override it.
  virtual Task<void> WriteV(std::span<const BytesView> parts);

  // Bytes a ReadSome would return at once, as far as this stream knows without reading its
  // transport (0 when it cannot tell).
  virtual size_t Buffered() const { return 0; }

  // Half-close: the peer reads end of stream after the data written so far; reading goes on.
  virtual Task<void> CloseWrite() = 0;

  // Write, then CloseWrite: a muxer may send the end of stream with the data.
  virtual Task<void> WriteAndClose(BytesView data);

  // Closes both directions at once; outstanding operations fail. Idempotent, never blocks.
  virtual void Close() = 0;
};

// Reads exactly buf.size() bytes; a stream that ends early fails with kEof.
Task<void> ReadExact(ByteStream& s, std::span<uint8_t> buf);

Error EofError();
Error ClosedError();
Error ResetError();

}  // namespace qov::libp2p
