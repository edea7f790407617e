// The two roles of multistream-select 1.0 as pure state machines: they take the peer's
// messages (as decoded by MessageDecoder) and say what to send and when a protocol is agreed.
// The coroutine drivers in multistream.h move the bytes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/libp2p/multistream/codec.h"
#include "pkg/util/bytes.h"
#include "pkg/util/error.h"

namespace qov::libp2p::multistream {

// What to do after a message: send `send` (may be empty); once `selected` is set the
// negotiation is over and the stream belongs to that protocol.
struct Step {
  Bytes send;
  std::optional<std::string> selected;
};

// The side that proposes protocols, one after the other, in order of preference.
class Initiator {
 public:
  // protocols must be non-empty and each pass ValidateProtocol.
  explicit Initiator(std::vector<std::string> protocols);

  // The opening bytes: our header and the first proposal, sent together.
  Bytes Start();

  // Errors: kNotSupported "protocols not supported: [a b]" once every proposal got "na";
  // kProtocol when the peer's header or an answer is wrong.
  Result<Step> OnMessage(std::string_view msg);

  const std::vector<std::string>& protocols() const { return protocols_; }

 private:
  std::vector<std::string> protocols_;
  size_t next_ = 0;  // index of the proposal awaiting an answer
  bool header_seen_ = false;
};

// The side that answers: echoes a supported proposal, "na" otherwise, and lists its protocols
// on "ls" when allowed.
class Responder {
 public:
  using Matcher = std::function<bool(std::string_view)>;
  struct Options {
    bool answer_ls = true;  // false: "ls" gets "na"
    // A peer gets this many proposals (and "ls" requests) before we give up on it.
    size_t max_proposals = 64;
  };

  // match decides whether a proposal is supported; listed is what "ls" answers.
  Responder(Matcher match, std::vector<std::string> listed, Options options);

  // The opening bytes: our header.
  Bytes Start();

  // Errors: kProtocol for a wrong header, kLimit "too many protocol proposals".
  Result<Step> OnMessage(std::string_view msg);

 private:
  Matcher match_;
  std::vector<std::string> listed_;
  Options options_;
  bool header_seen_ = false;
  size_t proposals_ = 0;
};

// "protocols not supported: [a b]" (kNotSupported).
Error NotSupportedError(const std::vector<std::string>& protocols);

}  // namespace qov::libp2p::multistream
