/*
 * Frames multistream-select messages and takes them apart again. Encoding appends to a byte
 * buffer; decoding runs through MessageDecoder, which keeps a partial length and body between
 * calls. Callers alternate Want and Feed, passing no more than Want allows, until Feed returns a
 * text. DecodeList and DecodeMessages are such loops over bytes already in memory.
 */
#include "pkg/libp2p/multistream/codec.h"

#include <algorithm>

#include "pkg/libp2p/multiformats/varint.h"
#include "pkg/util/gofmt.h"

namespace qov::libp2p::multistream {

namespace mf = multiformats;

Result<void> ValidateProtocol(std::string_view protocol) {
  if (protocol.empty()) return Error("empty protocol ID", ErrorKind::kInvalidArgument);
  if (protocol == kNotAvailable || protocol == kList) {
    return Error("reserved protocol ID: " + Quote(protocol), ErrorKind::kInvalidArgument);
  }
  if (protocol.find('\n') != std::string_view::npos) {
    return Error("protocol ID contains a newline: " + Quote(protocol), ErrorKind::kInvalidArgument);
  }
  // The newline counts towards the limit, so the longest ID allowed has 1023 bytes.
  if (protocol.size() + 1 > kMaxMessageSize) {
    return Error("protocol ID too long: " + std::to_string(protocol.size()) + " bytes",
                 ErrorKind::kInvalidArgument);
  }
  return Ok();
}

void AppendMessage(Bytes& out, std::string_view text) {
  mf::AppendUvarint(out, text.size() + 1);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back('\n');
}

Bytes EncodeMessage(std::string_view text) {
  Bytes out;
  // Room for a two-byte length and the newline, enough for texts of up to 16382 bytes.
  out.reserve(text.size() + 3);
  AppendMessage(out, text);
  return out;
}

// For the single protocol "a" the entry is 0x02 'a' '\n', and the whole answer 0x04, that entry
// and one more '\n'.
Bytes EncodeList(const std::vector<std::string>& protocols) {
  Bytes body;
  for (const auto& p : protocols) AppendMessage(body, p);
  Bytes out;
  mf::AppendUvarint(out, body.size() + 1);
  out.insert(out.end(), body.begin(), body.end());
  out.push_back('\n');
  return out;
}

Result<std::vector<std::string>> DecodeList(std::string_view body) {
  // The body itself ends with the newline of its last entry, which the outer message's own
  // newline followed; some peers also terminate the list with an extra "\n".
  BytesView in = AsBytes(body);
  std::vector<std::string> out;
  while (!in.empty()) {
    if (in.size() == 1 && in[0] == '\n') break;
    // No entry that fits in the body can reach this limit, so a long list is not cut off by
    // kMaxMessageSize.
    MessageDecoder dec(body.size() + 1);
    std::optional<std::string> msg;
    while (!msg) {
      if (in.empty()) return Error("truncated protocol list", ErrorKind::kProtocol);
      size_t n = std::min(dec.Want(), in.size());
      QOV_TRY(msg, dec.Feed(in.first(n)));
      in = in.subspan(n);
    }
    out.push_back(std::move(*msg));
  }
  return out;
}

size_t MessageDecoder::Want() const {
  // Once the length is known, the rest of the body can be asked for at once. Before that, a lone
  // first byte means the varint continues, and only its second byte is certain to belong to this
  // message.
  if (length_) return *length_ - body_.size();
  return head_len_ == 0 ? 2 : 1;
}

Result<std::optional<std::string>> MessageDecoder::Feed(BytesView in) {
  while (!in.empty()) {
    if (!length_) {
      head_[head_len_++] = in[0];
      in = in.subspan(1);
      // The varint is decoded from its start each time; kEof just means that another length byte
      // is needed.
      auto v = mf::DecodeUvarint(BytesView(head_, head_len_));
      if (!v) {
        if (!is(v.error(), ErrorKind::kEof)) {
          return Error::Wrap("invalid message length",
                             Error(v.error().message(), ErrorKind::kProtocol));
        }
        // Two bytes of varint hold up to 16383; a longer one is over any bound we accept.
        if (head_len_ == sizeof(head_)) return Error("message too large", ErrorKind::kLimit);
        continue;
      }
      // Checked before the reserve below, so a length above the limit allocates nothing.
      if (v.value().value > max_size_) return Error("message too large", ErrorKind::kLimit);
      // The length includes the newline, so 0 is malformed. Refusing it also keeps body_.back()
      // below from running on an empty string.
      if (v.value().value == 0) {
        return Error("message did not have trailing newline", ErrorKind::kProtocol);
      }
      length_ = static_cast<size_t>(v.value().value);
      body_.reserve(*length_);
      continue;
    }
    size_t n = std::min(in.size(), *length_ - body_.size());
    body_.append(reinterpret_cast<const char*>(in.data()), n);
    in = in.subspan(n);
    if (body_.size() == *length_) break;
  }
  if (!length_ || body_.size() < *length_) {
    if (!in.empty()) return Error("fed past the end of a message", ErrorKind::kInvalidArgument);
    // An empty optional means that more bytes are needed; a complete message without text gives an
    // empty string instead.
    return std::optional<std::string>();
  }
  if (!in.empty()) return Error("fed past the end of a message", ErrorKind::kInvalidArgument);
  if (body_.back() != '\n') {
    return Error("message did not have trailing newline", ErrorKind::kProtocol);
  }
  body_.pop_back();
  std::string text = std::move(body_);
  // A moved-from string has unspecified content, so it is cleared before the next message is
  // appended to it.
  body_.clear();
  length_.reset();
  head_len_ = 0;
  return std::optional<std::string>(std::move(text));
}

// consumed moves only when a message completes. For 0x03 "ls\n" followed by 0x03 "l" the result is
// "ls" and consumed is 4, so the caller can keep the last two bytes and retry once more arrive. An
// error drops the messages decoded before it.
Result<DecodedMessages> DecodeMessages(BytesView in, size_t max_size) {
  DecodedMessages out;
  MessageDecoder dec(max_size);
  size_t pos = 0;
  while (pos < in.size()) {
    size_t n = std::min(dec.Want(), in.size() - pos);
    QOV_TRY(auto msg, dec.Feed(in.subspan(pos, n)));
    pos += n;
    if (msg) {
      out.messages.push_back(std::move(*msg));
      out.consumed = pos;
    }
  }
  return out;
}

}  // namespace qov::libp2p::multistream
