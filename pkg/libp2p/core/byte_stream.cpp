#include "pkg/libp2p/core/byte_stream.h"

namespace qov::libp2p {

Task<void> ReadExact(ByteStream& s, std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    QOV_CO_TRY(auto n, co_await s.ReadSome(buf.subspan(done)));
    done += n;
  }
  co_return Ok();
}

Error EofError() { return Error("EOF", ErrorKind::kEof); }
Error ClosedError() { return Error("stream closed", ErrorKind::kClosed); }
Error ResetError() { return Error("stream reset", ErrorKind::kStreamReset); }

}  // namespace qov::libp2p
