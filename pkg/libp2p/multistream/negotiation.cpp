/*
 * Runs both sides of the negotiation one message at a time, doing no I/O itself. Each role expects
 * the peer's header first, then answers or proposals, and returns a Step with the bytes to send
 * and any agreed protocol. Messages must be fed in arrival order, because header_seen_ and an
 * index or counter carry the progress between calls.
 */
#include "pkg/libp2p/multistream/negotiation.h"

#include <cassert>

#include "pkg/util/gofmt.h"

namespace qov::libp2p::multistream {

Error NotSupportedError(const std::vector<std::string>& protocols) {
  return Error("protocols not supported: " + FormatList(protocols), ErrorKind::kNotSupported);
}

namespace {

Error headerMismatch(std::string_view got) {
  return Error("received mismatch in protocol id: expected " + Quote(kProtocolID) + ", got " +
                   Quote(CutBytes(got, 64)),
               ErrorKind::kProtocol);
}

}  // namespace

Initiator::Initiator(std::vector<std::string> protocols) : protocols_(std::move(protocols)) {
  assert(!protocols_.empty());
}

Bytes Initiator::Start() {
  Bytes out;
  AppendMessage(out, kProtocolID);
  AppendMessage(out, protocols_[0]);
  return out;
}

Result<Step> Initiator::OnMessage(std::string_view msg) {
  if (!header_seen_) {
    if (msg != kProtocolID) return headerMismatch(msg);
    header_seen_ = true;
    // The first proposal already left with Start(), so the header needs no reply and next_ stays
    // 0.
    return Step{};
  }
  if (next_ >= protocols_.size()) {
    return Error("message after negotiation ended", ErrorKind::kInvalidArgument);
  }
  const std::string& proposed = protocols_[next_];
  if (msg == proposed) {
    // Moving next_ to the end makes a later message fail the check above instead of passing as
    // another answer.
    next_ = protocols_.size();
    return Step{{}, proposed};
  }
  if (msg != kNotAvailable) {
    return Error("unexpected answer to " + Quote(proposed) + ": " + Quote(CutBytes(msg, 64)),
                 ErrorKind::kProtocol);
  }
  // With [a, b], the first "na" moves next_ to 1 and sends b; the second makes it 2 and fails.
  if (++next_ == protocols_.size()) return NotSupportedError(protocols_);
  return Step{EncodeMessage(protocols_[next_]), std::nullopt};
}

Responder::Responder(Matcher match, std::vector<std::string> listed, Options options)
    : match_(std::move(match)), listed_(std::move(listed)), options_(options) {}

Bytes Responder::Start() { return EncodeMessage(kProtocolID); }

Result<Step> Responder::OnMessage(std::string_view msg) {
  if (!header_seen_) {
    if (msg != kProtocolID) return headerMismatch(msg);
    header_seen_ = true;
    return Step{};
  }
  // "ls" and "na" count too: with a limit of 64, the 65th message after the header fails.
  if (++proposals_ > options_.max_proposals) {
    return Error("too many protocol proposals", ErrorKind::kLimit);
  }
  if (msg == kList && options_.answer_ls) return Step{EncodeList(listed_), std::nullopt};
  // "ls" and "na" are commands, never protocol IDs, whatever the matcher says.
  if (msg != kList && msg != kNotAvailable && match_ && match_(msg)) {
    return Step{EncodeMessage(msg), std::string(msg)};
  }
  // An empty matcher also ends here, since match_ is tested before it is called.
  return Step{EncodeMessage(kNotAvailable), std::nullopt};
}

}  // namespace qov::libp2p::multistream
