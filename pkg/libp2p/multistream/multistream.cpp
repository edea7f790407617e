#include "pkg/libp2p/multistream/multistream.h"

#include <algorithm>
#include <array>

namespace qov::libp2p::multistream {

Task<std::string> ReadMessage(ByteStream& stream, size_t max_size) {
  MessageDecoder dec(max_size);
  std::array<uint8_t, 256> buf;
  // A message of max_size takes at most max_size + 2 bytes, so this loop ends on its own.
  for (;;) {
    size_t want = std::min(dec.Want(), buf.size());
    QOV_CO_TRY(size_t n, co_await stream.ReadSome(std::span(buf.data(), want)));
    QOV_CO_TRY(auto msg, dec.Feed(BytesView(buf.data(), n)));
    if (msg) co_return std::move(*msg);
  }
}

Task<std::string> SelectOneOf(ByteStream& stream, std::vector<std::string> protocols) {
  if (protocols.empty()) co_return Error("no protocols to propose", ErrorKind::kInvalidArgument);
  for (const auto& p : protocols) {
    QOV_CO_TRY(ValidateProtocol(p));
  }
  Initiator initiator(std::move(protocols));
  QOV_CO_TRY(co_await stream.Write(initiator.Start()));
  // One header plus one answer per proposal.
  for (size_t i = 0; i <= initiator.protocols().size(); i++) {
    QOV_CO_TRY(auto msg, co_await ReadMessage(stream));
    QOV_CO_TRY(auto step, initiator.OnMessage(msg));
    if (step.selected) co_return std::move(*step.selected);
    if (!step.send.empty()) {
      QOV_CO_TRY(co_await stream.Write(step.send));
    }
  }
  co_return Error("negotiation did not end", ErrorKind::kProtocol);
}

Task<std::string> Negotiate(ByteStream& stream, std::vector<std::string> supported,
                            Bytes* held_answer) {
  auto match = [supported](std::string_view p) {
    return std::find(supported.begin(), supported.end(), p) != supported.end();
  };
  co_return co_await Negotiate(stream, std::move(match), std::move(supported), {}, held_answer);
}

Task<std::string> Negotiate(ByteStream& stream, Responder::Matcher match,
                            std::vector<std::string> listed, Responder::Options options,
                            Bytes* held_answer) {
  Responder responder(std::move(match), std::move(listed), options);
  // Our header waits for the dialer's: when its proposal has come with it (as dialers send
  // them), header and answer leave in one write. A dialer that waits for our header before
  // proposing gets it as soon as its own header is read.
  Bytes unsent = responder.Start();
  bool header_read = false;
  // Bounded by options.max_proposals inside the responder (plus the header).
  for (;;) {
    QOV_CO_TRY(auto msg, co_await ReadMessage(stream));
    auto step_r = responder.OnMessage(msg);
    bool first = !std::exchange(header_read, true);
    if (!step_r) {
      // A dialer of another version still sees ours.
      if (first) (void)co_await stream.Write(unsent);
      co_return step_r.error();
    }
    auto& step = step_r.value();
    unsent.insert(unsent.end(), step.send.begin(), step.send.end());
    if (step.selected && held_answer != nullptr) {
      *held_answer = std::move(unsent);
      co_return std::move(*step.selected);
    }
    if (!unsent.empty() && (!first || stream.Buffered() == 0)) {
      QOV_CO_TRY(co_await stream.Write(unsent));
      unsent.clear();
    }
    if (step.selected) co_return std::move(*step.selected);
  }
}

}  // namespace qov::libp2p::multistream
