// SessionCore: parsing and handling inbound frames.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "pkg/libp2p/muxer/yamux/session_core.h"
#include "pkg/util/log.h"

namespace qov::libp2p::yamux {

// Works on any split of the byte stream: hdr_have_ and payload_left_ carry an unfinished header or
// payload over to the next call. If the 12-byte header arrives as 5 and then 7 bytes, the first
// call stores 5 and the second completes and decodes it.
void SessionCore::Feed(BytesView data, Clock::time_point now) {
  now_ = now;
  // Tested again after each frame, since a handler may end the session; whatever is left of the
  // input is then dropped.
  while (!data.empty() && !closed_) {
    if (payload_left_ > 0) {
      size_t n = std::min<size_t>(payload_left_, data.size());
      payload_left_ -= static_cast<uint32_t>(n);
      onPayload(data.first(n));
      data = data.subspan(n);
      // End flags wait for the last payload byte, so a FIN cannot cut off the data of its own
      // frame.
      if (payload_left_ == 0) finishFrame();
      continue;
    }
    size_t n = std::min(kHeaderSize - hdr_have_, data.size());
    std::memcpy(hdr_buf_ + hdr_have_, data.data(), n);
    hdr_have_ += n;
    data = data.subspan(n);
    if (hdr_have_ < kHeaderSize) break;
    hdr_have_ = 0;
    auto h = DecodeHeader(std::span<const uint8_t, kHeaderSize>(hdr_buf_, kHeaderSize));
    if (!h) {
      protocolError(h.error().message());
      break;
    }
    onHeader(h.value());
  }
}

void SessionCore::onHeader(const Header& h) {
  switch (h.type) {
    case FrameType::kData:
    case FrameType::kWindowUpdate:
      onStreamFrame(h);
      break;
    case FrameType::kPing:
      onPing(h);
      break;
    case FrameType::kGoAway:
      onGoAway(h);
      break;
  }
}

void SessionCore::onStreamFrame(const Header& h) {
  if (h.stream_id == 0) return protocolError(Describe(h) + " on the session id");
  StreamPtr s;
  if (h.flags & kFlagSyn) {
    s = openInbound(h);
    // A null stream from openInbound means either a refusal or a protocol error; only the refusal
    // goes on, because its payload may still have to be skipped.
    if (closed_) return;
  } else {
    s = find(h.stream_id);
  }
  if (s && (h.flags & kFlagAck) && s->outbound) markAcked(*s);

  if (h.type == FrameType::kWindowUpdate) {
    if (s) {
      if (!s->send.Grow(h.length)) return protocolError("send window overflow");
      if (s->writing && !s->pending.empty()) queueReady(s);
      applyEndFlags(s, h.flags);
    }
    // In a window update the length is the credit granted, not a count of bytes to follow, so
    // payload_left_ stays 0.
    return;
  }

  // A data frame: its payload follows.
  cur_ = h;
  // A null cur_stream_ makes onPayload discard the bytes: that covers unknown, refused and just
  // reset streams, and keeps the reader aligned on the next header.
  cur_stream_ = nullptr;
  if (s && s->read == ReadSide::kFinReceived && h.length > 0) {
    // Data after the peer's own FIN: that stream is broken, the session is not.
    Reset(s);
  } else if (s) {
    if (!s->recv.OnData(h.length)) {
      return protocolError(fmt::format("stream {} sent {} bytes past a window of {}", s->id,
                                       h.length, s->recv.credit()));
    }
    cur_stream_ = s;
  } else if (h.flags & kFlagSyn) {
    // A refused stream may still carry its first data, up to the default window.
    if (h.length > kDefaultWindow) return protocolError("refused stream overran its window");
  }
  payload_left_ = h.length;
  // Feed calls finishFrame only after consuming payload, so an empty frame must finish here or its
  // FIN or RST would be lost.
  if (payload_left_ == 0) finishFrame();
}

void SessionCore::onPayload(BytesView data) {
  StreamState* s = cur_stream_.get();
  if (s == nullptr) return;
  // Nobody will read these bytes, so they count as consumed at once and their credit goes back;
  // otherwise the peer's window would run dry.
  if (s->read_closed || s->read != ReadSide::kOpen || s->failure) {
    s->recv.OnConsumed(static_cast<uint32_t>(data.size()));
    creditBack(cur_stream_, now_);
    return;
  }
  s->buf.Append(data);
  touch(s->id);
}

void SessionCore::finishFrame() {
  // The local reference keeps the stream alive while applyEndFlags may remove it.
  StreamPtr s = std::move(cur_stream_);
  cur_stream_ = nullptr;
  if (s) applyEndFlags(s, cur_.flags);
}

void SessionCore::applyEndFlags(const StreamPtr& s, uint16_t flags) {
  // RST outranks FIN when both are set; a second FIN finds read no longer kOpen and does nothing.
  if (flags & kFlagRst) return remoteReset(s);
  if ((flags & kFlagFin) && s->read == ReadSide::kOpen) {
    s->read = ReadSide::kFinReceived;
    touch(s->id);
    maybeRemove(s);
  }
}

StreamPtr SessionCore::openInbound(const Header& h) {
  uint32_t id = h.stream_id;
  bool odd = (id & 1) != 0;
  // A client owns the odd ids: with client_ true, 3 ends the session here and 4 passes; id 0 was
  // rejected in onStreamFrame.
  if (odd == client_) {
    protocolError(fmt::format("peer opened stream {} with our id parity", id));
    return nullptr;
  }
  // Ids need not arrive in order (a peer may send the SYNs of streams it opened concurrently
  // in any order); only one that is still in use is an error.
  if (streams_.count(id) != 0) {
    protocolError(fmt::format("peer reopened stream {}", id));
    return nullptr;
  }
  if (inbound_ >= cfg_.max_inbound_streams || accept_q_.size() >= cfg_.accept_backlog) {
    queueSession(Header{.type = FrameType::kWindowUpdate, .flags = kFlagRst, .stream_id = id});
    return nullptr;
  }
  auto s = std::make_shared<StreamState>(id, false, cfg_, now_);
  s->in_map = true;
  streams_.emplace(id, s);
  ++inbound_;
  accept_q_.push_back(s);
  ev_.accept = true;
  return s;
}

void SessionCore::remoteReset(const StreamPtr& s) {
  if (s->write == WriteSide::kReset && s->read == ReadSide::kReset) return;
  s->write = WriteSide::kReset;
  s->read = ReadSide::kReset;
  s->buf.Clear();
  s->ctl_flags = 0;
  s->ctl_delta = 0;
  markAcked(*s);
  touch(s->id);
  maybeRemove(s);
}

void SessionCore::onPing(const Header& h) {
  if (h.flags & kFlagSyn) {
    queueSession(Header{.type = FrameType::kPing, .flags = kFlagAck, .length = h.length});
  } else if ((h.flags & kFlagAck) && ping_outstanding_ && h.length == ping_value_) {
    // Only the echo of the outstanding value counts, so a stale or unasked answer leaves rtt_
    // alone.
    ping_outstanding_ = false;
    // At least one tick, because zero means no measurement yet.
    rtt_ = std::max(now_ - ping_sent_, Clock::duration(1));
  }
}

void SessionCore::onGoAway(const Header& h) {
  auto code = static_cast<GoAwayCode>(h.length);
  if (code == GoAwayCode::kNormal) {
    // The peer takes no new streams; the ones open go on until it closes the connection.
    remote_goaway_ = true;
    ev_.open = true;
    return;
  }
  std::string what = code == GoAwayCode::kProtocolError   ? "protocol error"
                     : code == GoAwayCode::kInternalError ? "internal error"
                                                          : fmt::format("code {}", h.length);
  qov::LogLimited("yamux: peer ended the session: {}", what);
  Error err(fmt::format("peer sent go-away: {}", what), ErrorKind::kClosed);
  // Streams get an error of kind kStreamReset that quotes the session's kClosed one.
  shutdown(err, Error(fmt::format("stream reset: {}", err.message()), ErrorKind::kStreamReset),
           std::nullopt);
}

void SessionCore::protocolError(const std::string& what) {
  qov::LogLimited("yamux: protocol error: {}; closing the session", what);
  Error err(fmt::format("yamux protocol error: {}", what), ErrorKind::kProtocol);
  shutdown(err, Error(fmt::format("stream reset: {}", err.message()), ErrorKind::kStreamReset),
           GoAwayCode::kProtocolError);
}

}  // namespace qov::libp2p::yamux
