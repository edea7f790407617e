/*
 * Supplies the stream helpers built on the basic operations, looping or joining buffers as needed,
 * and the shared end, closed and reset errors.
 */
#include "pkg/libp2p/core/byte_stream.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "pkg/libp2p/io/buffer_pool.h"

namespace qov::libp2p {

Task<void> ReadExact(ByteStream& s, std::span<uint8_t> buf) {
  size_t done = 0;
  // ReadSome yields at least one byte or fails, so the loop always advances; an empty buf succeeds
  // without reading.
  while (done < buf.size()) {
    QOV_CO_TRY(auto n, co_await s.ReadSome(buf.subspan(done)));
    done += n;
  }
  co_return Ok();
}

Task<void> ByteStream::WriteAndClose(BytesView data) {
  QOV_CO_TRY(co_await Write(data));
  co_return co_await CloseWrite();
}

Task<void> ByteStream::WriteV(std::span<const BytesView> parts) {
  size_t total = 0;
  for (auto p : parts) total += p.size();
  if (total == 0) co_return Ok();
  // Powers of two, so that the pool can hand the same buffers round.
  io::PooledBuffer joined = io::PooledBuffer::Take(std::bit_ceil(std::max<size_t>(total, 4096)));
  size_t off = 0;
  for (auto p : parts) {
    std::memcpy(joined.data() + off, p.data(), p.size());
    off += p.size();
  }
  co_return co_await Write(BytesView(joined.data(), total));
}

Error EofError() { return Error("EOF", ErrorKind::kEof); }
Error ClosedError() { return Error("stream closed", ErrorKind::kClosed); }
Error ResetError() { return Error("stream reset", ErrorKind::kStreamReset); }

}  // namespace qov::libp2p
