// ByteStream::WriteV as every stream without a framing layer of its own has it: the bytes
// arrive as the concatenation of the parts, and the parts are read only before the first
// suspension (the caller may reuse them while the write waits for the peer).
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "pkg/libp2p/io/pipe.h"
#include "tests/support/async.h"

namespace qov::libp2p::io {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

Task<Bytes> ReadAll(std::shared_ptr<ByteStream> s) {
  Bytes out;
  uint8_t buf[4096];
  for (int i = 0; i < 100000; i++) {
    auto n = co_await s->ReadSome(buf);
    if (!n) {
      if (n.error().Is(ErrorKind::kEof)) co_return out;
      co_return n.error();
    }
    out.insert(out.end(), buf, buf + n.value());
  }
  co_return Error("stream did not end");
}

TEST(WriteVTest, SendsTheConcatenationAndReadsThePartsOnlyUpFront) {
  const std::vector<std::vector<size_t>> cases = {
      {}, {0}, {5}, {12, 0, 70000, 3}, {1, 1, 1, 1, 1, 1, 1, 1}, {300000}};
  for (const auto& sizes : cases) {
    SCOPED_TRACE(sizes.size());
    asio::io_context ioc;
    auto [a, b] = MakePipe(ioc.get_executor(), PipeOptions{.capacity = 1000});
    std::vector<Bytes> storage;
    Bytes want;
    for (size_t i = 0; i < sizes.size(); i++) {
      Bytes part(sizes[i]);
      for (size_t k = 0; k < part.size(); k++) part[k] = static_cast<uint8_t>(k * 7 + i);
      want.insert(want.end(), part.begin(), part.end());
      storage.push_back(std::move(part));
    }
    auto writer = [](std::shared_ptr<ByteStream> s, std::vector<Bytes>* storage) -> Task<void> {
      std::vector<BytesView> parts(storage->begin(), storage->end());
      auto scribble = [](std::vector<Bytes>* storage) -> Task<void> {
        for (auto& p : *storage) std::fill(p.begin(), p.end(), 0xee);
        co_return Ok();
      };
      auto [w, unused] = co_await (s->WriteV(parts) && scribble(storage));
      QOV_CO_TRY(w);
      co_return co_await s->CloseWrite();
    };
    auto [w, r] = test::Run(ioc, [&]() -> asio::awaitable<std::tuple<Result<void>, Result<Bytes>>> {
      co_return co_await (writer(a, &storage) && ReadAll(b));
    }());
    ASSERT_TRUE(w) << w.error().message();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r.value(), want);
  }
}

}  // namespace
}  // namespace qov::libp2p::io
