// SessionCore: stream operations, session lifecycle and frame output.
#include "pkg/libp2p/muxer/yamux/session_core.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "pkg/libp2p/core/byte_stream.h"
#include "pkg/util/copy_bytes.h"

namespace qov::libp2p::yamux {

namespace {
// A data frame smaller than this is not squeezed into the end of a batch.
constexpr size_t kMinBatchTail = 512;

// Bytes a batch limited to max_bytes can still take (0 once its header storage is full).
size_t Room(const OutputBatch& out, size_t max_bytes) {
  // Callers add a frame only after checking this room, so bytes() cannot pass max_bytes and the
  // subtraction cannot wrap.
  return out.header_room() ? max_bytes - out.bytes() : 0;
}
}  // namespace

SessionCore::SessionCore(bool client, Config cfg, Clock::time_point now)
    : client_(client), cfg_(cfg), now_(now), next_id_(client ? 1 : 2) {}

bool SessionCore::InputPaused() const {
  // A closed session does not pause: the driver's reader must keep reading to see the peer close
  // its side.
  return !closed_ && session_ctl_.size() >= cfg_.max_session_control;
}

Result<StreamPtr> SessionCore::Open(Clock::time_point now, bool hold_syn) {
  if (closed_) return error_;
  if (remote_goaway_) return Error("peer sent go-away", ErrorKind::kClosed);
  // A null stream is a wait, not an error: the open event follows when unacked_ falls in markAcked
  // or maybeRemove.
  if (unacked_ >= cfg_.max_unacked_outbound) return StreamPtr();
  // The 64-bit counter steps past the last id instead of wrapping: a client may use 4294967295,
  // then 4294967297 fails here.
  if (next_id_ > UINT32_MAX) return Error("stream ids exhausted", ErrorKind::kLimit);
  auto s = std::make_shared<StreamState>(static_cast<uint32_t>(next_id_), true, cfg_, now);
  next_id_ += 2;
  s->in_map = true;
  s->counted_unacked = true;
  ++unacked_;
  streams_.emplace(s->id, s);
  s->ctl_flags = kFlagSyn;
  s->ctl_delta = s->recv.TakeUpdate(now, rtt_, true);
  queueCtl(s, !hold_syn);
  return s;
}

bool SessionCore::FlushHeld() {
  if (!held_output_) return false;
  outputQueued(true);
  return true;
}

void SessionCore::FirstPing(Clock::time_point now) {
  // ping() increments the value before using it, so 0 means that no ping was ever queued.
  if (ping_value_ == 0) ping(now, false);
}

StreamPtr SessionCore::Accept(Clock::time_point now) {
  if (accept_q_.empty()) return nullptr;
  StreamPtr s = std::move(accept_q_.front());
  accept_q_.pop_front();
  s->acked = true;
  // A stream reset while it waited is still handed out, but gets no ACK; StartWrite then reports
  // the reset.
  if (!closed_ && s->write != WriteSide::kReset) {
    s->ctl_flags |= kFlagAck;
    s->ctl_delta += s->recv.TakeUpdate(now, rtt_, true);
    queueCtl(s);
  }
  return s;
}

Result<size_t> SessionCore::Read(const StreamPtr& s, std::span<uint8_t> out,
                                 Clock::time_point now) {
  FlushHeld();
  if (out.empty()) return size_t{0};
  if (s->read_closed) return ClosedError();
  if (s->read == ReadSide::kReset) return ResetError();
  // Buffered bytes come before EOF and session failure, so data received ahead of the end is still
  // delivered. With 10 bytes buffered when the session fails, those 10 are read first and the next
  // call returns the failure.
  if (!s->buf.empty()) {
    size_t n = s->buf.Read(out);
    s->recv.OnConsumed(static_cast<uint32_t>(n));
    creditBack(s, now);
    // Unread data may be all that keeps a finished stream in the map, so the read that drains it
    // checks again.
    if (s->buf.empty()) maybeRemove(s);
    return n;
  }
  if (s->read == ReadSide::kFinReceived) return EofError();
  if (s->failure) return *s->failure;
  return size_t{0};
}

Result<void> SessionCore::StartWrite(const StreamPtr& s, BytesView data) {
  if (s->writing) return Error("concurrent writes on one stream", ErrorKind::kInvalidArgument);
  if (s->write == WriteSide::kReset) return ResetError();
  if (s->failure) return *s->failure;
  if (s->write != WriteSide::kOpen) return Error("write after close", ErrorKind::kClosed);
  // An empty write leaves writing false, so WriteDone returns true at once.
  if (data.empty()) return Ok();
  s->pending = data;
  s->writing = true;
  // Without send window the stream stays out of ready_; otherwise HasOutput would report work the
  // writer cannot do.
  if (s->send.available() > 0) queueReady(s);
  return Ok();
}

Result<bool> SessionCore::WriteDone(const StreamPtr& s) {
  if (!s->writing) return true;
  Result<bool> r = true;
  // Reset and failure are tested before pending, so a write whose data was all framed still
  // reports an error that came before this call. Each outcome but "not yet" ends the write and
  // drops the view of the caller's data.
  if (s->write == WriteSide::kReset) {
    r = ResetError();
  } else if (s->failure) {
    r = *s->failure;
  } else if (!s->pending.empty()) {
    return false;
  }
  s->writing = false;
  s->pending = {};
  return r;
}

void SessionCore::AbandonWrite(const StreamPtr& s) {
  // Taken before the fields are cleared. If all data was framed, Produce has already queued the
  // waiting FIN, and queueing it here would send a second one.
  bool unsent = s->writing && !s->pending.empty();
  s->writing = false;
  s->pending = {};
  // A FIN that was waiting for the rest of this write goes out on its own.
  if (unsent && s->write == WriteSide::kFinQueued) {
    s->ctl_flags |= kFlagFin;
    queueCtl(s);
  }
}

Result<void> SessionCore::CloseWrite(const StreamPtr& s) {
  if (s->write == WriteSide::kReset) return ResetError();
  if (s->write != WriteSide::kOpen) return Ok();
  if (s->failure) return *s->failure;
  s->write = WriteSide::kFinQueued;
  // A write in progress keeps going; its last data frame carries the FIN.
  if (s->writing && !s->pending.empty()) return Ok();
  s->ctl_flags |= kFlagFin;
  queueCtl(s);
  return Ok();
}

void SessionCore::Close(const StreamPtr& s, Clock::time_point now) {
  (void)CloseWrite(s);
  // A repeated call, such as the handle's destructor after an explicit Close, stops here and
  // credits nothing twice.
  if (s->read_closed) return;
  s->read_closed = true;
  // The unread bytes must be counted before Clear empties the ring: with 3000 bytes buffered, 3000
  // are reported as consumed, which creditBack can then return to the peer.
  s->recv.OnConsumed(static_cast<uint32_t>(s->buf.size()));
  s->buf.Clear();
  creditBack(s, now);
  touch(s->id);
  maybeRemove(s);
}

void SessionCore::Reset(const StreamPtr& s) {
  if (s->write == WriteSide::kReset || s->failure) return;
  // With both FINs exchanged and nothing left to read there is nothing to abort, so no RST is
  // sent.
  bool both_done = s->write == WriteSide::kFinSent && s->read != ReadSide::kOpen &&
                   (s->buf.empty() || s->read_closed);
  if (both_done) return;
  s->write = WriteSide::kReset;
  s->read = ReadSide::kReset;
  s->buf.Clear();
  // Assigned, not merged: the RST replaces any flags and credit still waiting for the writer.
  s->ctl_flags = kFlagRst;
  s->ctl_delta = 0;
  queueCtl(s);
  // This frees the ACK backlog slot and clears counted_unacked, so maybeRemove below does not free
  // it again. The ctl_ queue holds its own reference, so the RST still goes out after the stream
  // has left the map.
  markAcked(*s);
  touch(s->id);
  maybeRemove(s);
}

bool SessionCore::Ping(Clock::time_point now) { return ping(now, true); }

bool SessionCore::ping(Clock::time_point now, bool wake) {
  // True here keeps the keep-alive loop from taking a closed session for an unanswered ping.
  if (closed_) return true;
  if (ping_outstanding_) return false;
  ping_outstanding_ = true;
  ping_sent_ = now;
  queueSession(Header{.type = FrameType::kPing, .flags = kFlagSyn, .length = ++ping_value_}, wake);
  return true;
}

void SessionCore::Close() {
  if (closed_) return;
  shutdown(Error("session closed", ErrorKind::kClosed), Error("session closed", ErrorKind::kClosed),
           GoAwayCode::kNormal);
}

void SessionCore::Fail(Error cause) {
  // The first cause wins: a read error that follows our own Close does not replace error_.
  if (closed_) return;
  Error stream_err(fmt::format("stream reset: connection lost: {}", cause.message()),
                   ErrorKind::kStreamReset);
  shutdown(std::move(cause), std::move(stream_err), std::nullopt);
}

void SessionCore::shutdown(Error err, Error stream_err, std::optional<GoAwayCode> code) {
  closed_ = true;
  error_ = std::move(err);
  // These flags mirror membership of the queues and must be reset together with them.
  for (auto& s : ctl_) s->in_ctl = false;
  for (auto& s : ready_) s->in_ready = false;
  ctl_.clear();
  ready_.clear();
  session_ctl_.clear();
  // Queued after the clearing above, so it is the only frame left; the driver's writer sends it
  // before it stops.
  if (code) {
    queueSession(Header{.type = FrameType::kGoAway, .length = static_cast<uint32_t>(*code)});
  }
  for (auto& [id, s] : streams_) {
    // With in_map false, later maybeRemove calls return early and cannot decrement the counters
    // zeroed below. Handles keep their StreamState alive and find the failure there.
    s->in_map = false;
    s->failure = stream_err;
    touch(id);
  }
  streams_.clear();
  accept_q_.clear();
  cur_stream_ = nullptr;
  inbound_ = 0;
  unacked_ = 0;
  tuned_total_ = 0;
  // Waiters of every kind must wake to see closed_, including a reader paused by InputPaused.
  ev_.closed = ev_.accept = ev_.open = ev_.input = true;
}

bool SessionCore::HasOutput() const {
  return !session_ctl_.empty() || !ctl_.empty() || !ready_.empty();
}

void OutputBatch::Clear() {
  header_used_ = 0;
  parts_.clear();
  bytes_ = 0;
}

void OutputBatch::AddHeader(const Header& h) {
  uint8_t* at = headers_.data() + header_used_;
  EncodeHeader(h, std::span<uint8_t, kHeaderSize>(at, kHeaderSize));
  header_used_ += kHeaderSize;
  bytes_ += kHeaderSize;
  // Headers one after the other in the storage go out as one piece.
  if (!parts_.empty() && parts_.back().data() + parts_.back().size() == at) {
    parts_.back() = BytesView(parts_.back().data(), parts_.back().size() + kHeaderSize);
  } else {
    // After a data piece the last part ends outside the header storage, so the next header starts
    // a new piece.
    parts_.emplace_back(at, kHeaderSize);
  }
}

void OutputBatch::AddData(BytesView data) {
  if (data.empty()) return;
  parts_.push_back(data);
  bytes_ += data.size();
}

void OutputBatch::CopyTo(std::span<uint8_t> out) const {
  size_t pos = 0;
  for (BytesView p : parts_) {
    CopyBytes(out.data() + pos, p.data(), p.size());
    pos += p.size();
  }
}

size_t SessionCore::Produce(std::span<uint8_t> buf) {
  OutputBatch out;
  Produce(out, buf.size());
  out.CopyTo(buf);
  return out.bytes();
}

size_t SessionCore::Produce(OutputBatch& out, size_t max_bytes) {
  out.Clear();
  // This run takes held frames along with the rest; those that do not fit still show in HasOutput.
  held_output_ = false;
  auto room = [&] { return Room(out, max_bytes); };
  // Sampled before draining, so the input event is raised only when the queue drops below the
  // limit: with a limit of 4, going from 4 queued frames to 3 raises it.
  bool was_paused = InputPaused();
  while (!session_ctl_.empty() && room() >= kHeaderSize) {
    out.AddHeader(session_ctl_.front());
    session_ctl_.pop_front();
  }
  if (was_paused && !InputPaused()) ev_.input = true;

  produceCtl(out, max_bytes);
  if (!ctl_.empty()) return out.bytes();  // data must not overtake a stream's SYN

  while (!ready_.empty() && room() >= kHeaderSize + kMinBatchTail) {
    StreamPtr s = std::move(ready_.front());
    ready_.pop_front();
    s->in_ready = false;
    bool writable = s->write == WriteSide::kOpen || s->write == WriteSide::kFinQueued;
    // A queued entry can be stale: its write may have been abandoned or the stream reset since.
    // Such entries are dropped here rather than searched for in the queue.
    if (!s->writing || s->pending.empty() || !writable || s->failure) continue;
    size_t space = room() - kHeaderSize;
    uint32_t want =
        static_cast<uint32_t>(std::min<size_t>({s->pending.size(), space, cfg_.max_frame_payload}));
    // The window may grant less than asked. With 10000 bytes pending and 4000 of space, want is at
    // most 4000; if Take grants 1500, the frame carries 1500 and 8500 stay pending.
    uint32_t n = s->send.Take(want);
    if (n == 0) continue;  // a window update re-queues it
    bool last = n == s->pending.size();
    out.AddHeader(Header{.type = FrameType::kData, .stream_id = s->id, .length = n});
    out.AddData(s->pending.first(n));
    s->pending = s->pending.subspan(n);
    if (last) {
      // The write's data is now all framed, so its waiter must wake and see WriteDone return true.
      touch(s->id);
      // The FIN that waited for this write follows in a frame of its own: js-libp2p acts on
      // a data frame's FIN before its payload and would drop the payload.
      if (s->write == WriteSide::kFinQueued) {
        s->ctl_flags |= kFlagFin;
        queueCtl(s);
      }
    } else if (s->send.available() > 0) {
      queueReady(s);  // round-robin: back of the line
    }
  }
  // FINs the data above queued (and anything else queued meanwhile) follow in this batch.
  produceCtl(out, max_bytes);
  return out.bytes();
}

void SessionCore::produceCtl(OutputBatch& out, size_t max_bytes) {
  while (!ctl_.empty() && Room(out, max_bytes) >= kHeaderSize) {
    StreamPtr s = std::move(ctl_.front());
    ctl_.pop_front();
    s->in_ctl = false;
    // Taking both values out lets flags or credit that arrive later queue a fresh frame.
    uint16_t flags = std::exchange(s->ctl_flags, 0);
    uint32_t delta = std::exchange(s->ctl_delta, 0);
    if (flags == 0 && delta == 0) continue;
    out.AddHeader(Header{
        .type = FrameType::kWindowUpdate, .flags = flags, .stream_id = s->id, .length = delta});
    // Only framing the FIN moves the stream to kFinSent, which may be the last condition for
    // removing it.
    if ((flags & kFlagFin) && s->write == WriteSide::kFinQueued) {
      s->write = WriteSide::kFinSent;
      maybeRemove(s);
    }
  }
}

void SessionCore::TakeEvents(Events& ev) {
  ev.streams.clear();
  // The swap hands the caller's cleared vector back to ev_, so both vectors keep their storage.
  std::swap(ev.streams, ev_.streams);
  ev.accept = std::exchange(ev_.accept, false);
  ev.open = std::exchange(ev_.open, false);
  ev.output = std::exchange(ev_.output, false);
  ev.input = std::exchange(ev_.input, false);
  ev.closed = std::exchange(ev_.closed, false);
}

void SessionCore::touch(uint32_t id) {
  // Only adjacent repeats are dropped: 5, 5, 7, 5 is kept as 5, 7, 5. An extra wake-up does no
  // harm, since waiters check their condition again.
  if (ev_.streams.empty() || ev_.streams.back() != id) ev_.streams.push_back(id);
}

void SessionCore::outputQueued(bool wake) {
  if (wake) {
    ev_.output = true;
    held_output_ = false;
  } else if (!ev_.output) {
    // If a wake-up is already pending, the writer will take this output with it and nothing needs
    // holding.
    held_output_ = true;
  }
}

void SessionCore::queueCtl(const StreamPtr& s, bool wake) {
  if (closed_) return;
  // A stream already queued may be held (an unsent SYN): new flags must still wake the writer.
  if (!s->in_ctl) {
    s->in_ctl = true;
    ctl_.push_back(s);
  }
  outputQueued(wake);
}

void SessionCore::queueReady(const StreamPtr& s) {
  if (closed_ || s->in_ready) return;
  s->in_ready = true;
  ready_.push_back(s);
  outputQueued(true);
}

void SessionCore::queueSession(Header h, bool wake) {
  session_ctl_.push_back(h);
  outputQueued(wake);
}

void SessionCore::creditBack(const StreamPtr& s, Clock::time_point now) {
  // After the peer's FIN or a reset no more data is due, so credit would be pointless.
  if (closed_ || s->read != ReadSide::kOpen) return;
  // The inner min keeps the subtraction from wrapping: with a limit of 1000 and 1200 already
  // tuned, left is 0.
  uint64_t left = cfg_.max_tuned_window_total - std::min(cfg_.max_tuned_window_total, tuned_total_);
  uint32_t before = s->recv.window();
  uint32_t delta = s->recv.TakeUpdate(now, rtt_, false,
                                      static_cast<uint32_t>(std::min<uint64_t>(left, UINT32_MAX)));
  // Window growth is charged to both the stream and the session total; maybeRemove later subtracts
  // the stream's share.
  s->tuned += s->recv.window() - before;
  tuned_total_ += s->recv.window() - before;
  if (delta == 0) return;
  // Added, not assigned: an earlier update may still be waiting, and one frame then carries both
  // credits.
  s->ctl_delta += delta;
  queueCtl(s);
}

void SessionCore::markAcked(StreamState& s) {
  if (!s.outbound || s.acked) return;
  s.acked = true;
  if (s.counted_unacked) {
    s.counted_unacked = false;
    --unacked_;
    ev_.open = true;
  }
}

void SessionCore::maybeRemove(const StreamPtr& s) {
  if (!s->in_map) return;
  bool reset = s->write == WriteSide::kReset;
  bool write_done = s->write == WriteSide::kFinSent;
  bool read_done = s->read == ReadSide::kFinReceived && (s->buf.empty() || s->read_closed);
  // A reset removes the stream at once; otherwise our FIN must be framed, the peer's received and
  // the buffer drained or closed locally.
  if (!reset && !(write_done && read_done)) return;
  s->in_map = false;
  streams_.erase(s->id);
  tuned_total_ -= s->tuned;
  if (!s->outbound) --inbound_;
  // A stream can finish before markAcked ran for it, and its backlog slot must be freed here.
  if (s->counted_unacked) {
    s->counted_unacked = false;
    --unacked_;
    ev_.open = true;
  }
}

StreamPtr SessionCore::find(uint32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

}  // namespace qov::libp2p::yamux
