// yamux frames from the network: a header decodes only when well-formed and re-encodes to the
// same bytes; a whole frame stream fed to a session (either role) never crashes, and its
// answer does not depend on how the input was split into reads.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "pkg/libp2p/muxer/yamux/session_core.h"

using namespace qov::libp2p::yamux;
using qov::Bytes;
using qov::BytesView;

namespace {

// Feeds `in` in pieces of at most `chunk` bytes and returns everything the session sends.
// With `interleave` the application accepts and reads every stream after each piece, as a
// real one would; without, it does so once at the end, which makes the result independent of
// the split.
Bytes Drive(bool client, BytesView in, size_t chunk, bool interleave) {
  Config cfg;
  cfg.max_inbound_streams = 8;
  cfg.accept_backlog = 4;
  const Clock::time_point now{std::chrono::seconds(1)};
  SessionCore core(client, cfg, now);
  std::vector<StreamPtr> streams;
  Bytes out, buf(4096);
  uint8_t rd[1000];
  auto act = [&] {
    while (auto s = core.Accept(now)) streams.push_back(s);
    for (auto& s : streams) {
      for (int i = 0; i < 1000; ++i) {
        auto r = core.Read(s, rd, now);
        if (!r || r.value() == 0) break;
      }
    }
    while (core.HasOutput()) {
      size_t k = core.Produce(buf);
      if (k == 0 && core.HasOutput()) std::abort();  // output pending but none produced
      out.insert(out.end(), buf.begin(), buf.begin() + k);
    }
  };
  for (size_t pos = 0; pos < in.size();) {
    size_t n = std::min(chunk, in.size() - pos);
    core.Feed(in.subspan(pos, n), now);
    pos += n;
    if (interleave) act();
  }
  act();
  if (core.closed() && core.num_streams() != 0) std::abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t chunk = data[0] % 32 + 1;
  BytesView in(data + 1, size - 1);

  if (in.size() >= kHeaderSize) {
    auto hdr = in.first<kHeaderSize>();
    auto h = DecodeHeader(hdr);
    bool well_formed = hdr[0] == 0 && hdr[1] <= 3;
    if (bool(h) != well_formed) std::abort();
    if (h && !std::equal(hdr.begin(), hdr.end(), EncodeHeader(h.value()).begin())) std::abort();
  }

  for (bool client : {false, true}) {
    if (Drive(client, in, chunk, false) != Drive(client, in, in.size() + 1, false)) std::abort();
    (void)Drive(client, in, chunk, true);
  }
  return 0;
}
