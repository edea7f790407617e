// multistream-select 1.0 ("/multistream/1.0.0") messages: a uvarint length, the text and a
// "\n", the newline counted in the length. Pure byte handling, no I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/bytes.h"
#include "pkg/util/error.h"

namespace qov::libp2p::multistream {

inline constexpr std::string_view kProtocolID = "/multistream/1.0.0";
inline constexpr std::string_view kNotAvailable = "na";
inline constexpr std::string_view kList = "ls";

// Longest message read, newline included; js-libp2p uses the same bound. Longer ones fail with
// kLimit "message too large".
inline constexpr size_t kMaxMessageSize = 1024;

// Checks that a protocol ID can be sent: non-empty, not a command ("na", "ls"), no newline,
// fits kMaxMessageSize.
Result<void> ValidateProtocol(std::string_view protocol);

// Appends one message (the text must not contain "\n"; not checked here).
void AppendMessage(Bytes& out, std::string_view text);
Bytes EncodeMessage(std::string_view text);

// The answer to "ls": one message whose body is the protocols, each as a message of its own.
Bytes EncodeList(const std::vector<std::string>& protocols);
// Splits the text of an "ls" answer (as returned by MessageDecoder) back into protocols.
Result<std::vector<std::string>> DecodeList(std::string_view body);

// Decodes messages from a byte stream one at a time without ever asking for a byte past the
// end of the current message, so that bytes of the protocol that follows stay in the stream.
class MessageDecoder {
 public:
  explicit MessageDecoder(size_t max_size = kMaxMessageSize) : max_size_(max_size) {}

  // How many bytes the next Feed may take (always >= 1). Every valid message is at least two
  // bytes, so asking for two at the start never reaches into the next message.
  size_t Want() const;

  // Takes bytes (at most Want() of them). Returns the text of the message (without the
  // newline) once complete, after which the decoder starts on the next message. Errors:
  // "message too large" (kLimit), "message did not have trailing newline" (kProtocol), varint
  // errors (kProtocol). After an error the decoder must not be used again.
  Result<std::optional<std::string>> Feed(BytesView in);

 private:
  size_t max_size_;
  uint8_t head_[2] = {0, 0};
  size_t head_len_ = 0;
  std::optional<size_t> length_;  // body length once the varint is complete
  std::string body_;
};

// Decodes every complete message at the front of in; stops at the first incomplete one and
// reports how many bytes the complete ones took.
struct DecodedMessages {
  std::vector<std::string> messages;
  size_t consumed = 0;
};
Result<DecodedMessages> DecodeMessages(BytesView in, size_t max_size = kMaxMessageSize);

}  // namespace qov::libp2p::multistream
