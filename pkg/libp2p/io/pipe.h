// An in-memory duplex pipe: two connected ByteStreams for deterministic tests of protocol
// drivers, with optional fault injection (fail the n-th operation).
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "pkg/libp2p/core/byte_stream.h"

namespace qov::libp2p::io {

struct PipeOptions {
  size_t capacity = 1 << 20;  // bytes buffered per direction before Write waits
  // When >= 0: the operation with this index (counting reads and writes of both ends from 0)
  // fails with kIo "injected fault" and closes the pipe.
  int fail_at = -1;
};

std::pair<std::shared_ptr<ByteStream>, std::shared_ptr<ByteStream>> MakePipe(
    asio::any_io_executor ex, PipeOptions options = {});

}  // namespace qov::libp2p::io
