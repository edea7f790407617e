// multistream-select messages from the network: the decoder agrees with itself whatever the
// split of the input into reads, never asks past the end of a message, and the peer's messages
// driven through both roles never crash; what is accepted re-encodes to the same bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pkg/libp2p/multistream/codec.h"
#include "pkg/libp2p/multistream/negotiation.h"

using namespace qov::libp2p::multistream;
using qov::Bytes;
using qov::BytesView;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the largest read size, the rest is the stream.
  size_t chunk = data[0] % 16 + 1;
  BytesView in(data + 1, size - 1);

  auto whole = DecodeMessages(in);

  MessageDecoder dec;
  std::vector<std::string> messages;
  size_t pos = 0, end_of_last = 0;
  bool failed = false;
  while (pos < in.size() && !failed) {
    size_t want = dec.Want();
    if (want == 0) std::abort();
    size_t n = std::min({want, chunk, in.size() - pos});
    auto r = dec.Feed(in.subspan(pos, n));
    pos += n;
    if (!r) {
      failed = true;
    } else if (r.value()) {
      messages.push_back(*r.value());
      end_of_last = pos;
    }
  }
  if (failed != !whole) std::abort();
  if (whole && (whole.value().messages != messages || whole.value().consumed != end_of_last)) {
    std::abort();
  }
  Bytes reencoded;
  for (const auto& m : messages) {
    if (m.size() + 1 > kMaxMessageSize) std::abort();
    AppendMessage(reencoded, m);
    (void)DecodeList(m);
  }
  if (!std::equal(reencoded.begin(), reencoded.end(), in.begin(), in.begin() + end_of_last) ||
      reencoded.size() != end_of_last) {
    std::abort();
  }

  Responder responder([](std::string_view p) { return p.size() % 2 == 0; }, {"/a", "/bb"},
                      {.max_proposals = 8});
  Initiator initiator({"/a", "/b/1.0.0", "/c"});
  initiator.Start();
  bool responder_done = false, initiator_done = false;
  for (const auto& m : messages) {
    if (!responder_done) {
      auto step = responder.OnMessage(m);
      responder_done = !step || step.value().selected.has_value();
      if (step && step.value().selected && *step.value().selected != m) std::abort();
    }
    if (!initiator_done) {
      auto step = initiator.OnMessage(m);
      initiator_done = !step || step.value().selected.has_value();
    }
  }
  return 0;
}
