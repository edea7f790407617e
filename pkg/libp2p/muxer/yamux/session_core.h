// The yamux session as a plain state machine: decoded input bytes, application calls and the
// current time go in; frames to send (Produce) and wake-up events come out. It owns every
// stream's state, windows and receive buffer, and knows nothing of sockets or coroutines (the
// driver in session.cpp moves the bytes).
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "pkg/libp2p/muxer/yamux/config.h"
#include "pkg/libp2p/muxer/yamux/flow.h"
#include "pkg/libp2p/muxer/yamux/frame.h"
#include "pkg/libp2p/muxer/yamux/ring.h"
#include "pkg/util/bytes.h"
#include "pkg/util/error.h"

namespace qov::libp2p::yamux {

enum class WriteSide : uint8_t { kOpen, kFinQueued, kFinSent, kReset };
enum class ReadSide : uint8_t { kOpen, kFinReceived, kReset };

// One stream's state. The session core changes it; handles only keep it alive.
struct StreamState {
  StreamState(uint32_t id, bool outbound, const Config& cfg, Clock::time_point now)
      : id(id), outbound(outbound), recv(cfg.initial_window, cfg.max_window, now) {}

  const uint32_t id;
  const bool outbound;
  WriteSide write = WriteSide::kOpen;
  ReadSide read = ReadSide::kOpen;
  bool read_closed = false;      // closed locally: inbound data is discarded
  bool acked = false;            // ours: the peer acknowledged it; theirs: accepted by us
  std::optional<Error> failure;  // the session ended under the stream

  RecvWindow recv;
  uint32_t tuned = 0;  // what auto-tuning added to the window
  ByteRing buf;
  SendWindow send;
  BytesView pending;  // the rest of the data of the Write in progress
  bool writing = false;

  // A window update waiting for the writer, with flags riding along.
  uint16_t ctl_flags = 0;
  uint32_t ctl_delta = 0;

  bool in_map = false, in_ctl = false, in_ready = false, counted_unacked = false;
};

using StreamPtr = std::shared_ptr<StreamState>;

// What changed since the last TakeEvents: whose waiters to wake.
struct Events {
  std::vector<uint32_t> streams;  // ids of streams whose state changed
  bool accept = false;            // an inbound stream is waiting
  bool open = false;              // room in the ACK backlog, or OpenStream must fail now
  bool output = false;            // frames to send
  bool input = false;             // reading may resume
  bool closed = false;            // the session just ended
};

// Frames ready for the connection, as pieces to write one after the other: headers kept in
// the batch's own storage, data as views of the writes in progress. The data views stay
// valid while those writes last (WriteDone turns true only once a write's data is framed, so
// the batch must go to the connection, which copies it, before the application runs again).
class OutputBatch {
 public:
  // At most this many headers per batch.
  static constexpr size_t kMaxHeaders = 128;

  OutputBatch() : headers_(kMaxHeaders * kHeaderSize) {}
  const std::vector<BytesView>& parts() const { return parts_; }
  size_t bytes() const { return bytes_; }
  bool header_room() const { return header_used_ + kHeaderSize <= headers_.size(); }
  void Clear();
  // Requires header_room().
  void AddHeader(const Header& h);
  void AddData(BytesView data);
  // Copies the pieces into out (at least bytes() long).
  void CopyTo(std::span<uint8_t> out) const;

 private:
  std::vector<uint8_t> headers_;  // never resized: parts_ point into it
  size_t header_used_ = 0;
  std::vector<BytesView> parts_;
  size_t bytes_ = 0;
};

class SessionCore {
 public:
  // client: we dialed (our stream ids are odd).
  SessionCore(bool client, Config cfg, Clock::time_point now);

  // --- input: bytes read from the connection, any split. Ignored once closed.
  void Feed(BytesView data, Clock::time_point now);
  // True while so many session frames wait to be sent that reading should pause.
  bool InputPaused() const;

  // --- streams. Every call that takes a stream requires one this session created.
  // A new stream of ours; nullptr while the ACK backlog is full. Fails once closed, after the
  // peer's go-away, or when stream ids run out. hold_syn: its SYN waits for the next output
  // that wakes the writer (its first write, usually), so that both leave in one frame batch;
  // a Read of any stream sends it at once, since the peer may have to answer it first.
  Result<StreamPtr> Open(Clock::time_point now, bool hold_syn = false);
  // The next inbound stream (acknowledging it), or nullptr.
  StreamPtr Accept(Clock::time_point now);
  // Bytes read into out; 0 means nothing yet (wait for the stream's event). Fails with kEof
  // after the peer's FIN, kStreamReset after a reset, kClosed after Close.
  Result<size_t> Read(const StreamPtr& s, std::span<uint8_t> out, Clock::time_point now);
  // Starts sending data (kept by reference until WriteDone says true or fails, or
  // AbandonWrite). One write per stream at a time.
  Result<void> StartWrite(const StreamPtr& s, BytesView data);
  // True once all of the write's data is framed; false while it waits for window or writer.
  Result<bool> WriteDone(const StreamPtr& s);
  void AbandonWrite(const StreamPtr& s);
  // Queues our FIN, after the data of a write in progress.
  // Idempotent.
  Result<void> CloseWrite(const StreamPtr& s);
  // FIN plus closing the read side locally: buffered and later data is dropped (and credited
  // back so the peer never stalls). The state goes when the peer's FIN or RST arrives.
  void Close(const StreamPtr& s, Clock::time_point now);
  // RST: both directions fail at once on both ends.
  void Reset(const StreamPtr& s);

  // --- session
  // Sends a ping; false when the previous one is still unanswered.
  bool Ping(Clock::time_point now);
  // Wakes the writer for output that Open held back; false when there was none.
  bool FlushHeld();
  // The session's first ping, for a round-trip sample, queued with the stream frames being
  // queued now (an Open's SYN or an Accept's ACK) without waking the writer on its own.
  // Nothing once a ping has been sent.
  void FirstPing(Clock::time_point now);
  // Go-away (normal) and end: every stream fails with kClosed.
  void Close();
  // The connection failed: end without go-away; streams fail with kStreamReset.
  void Fail(Error cause);
  bool closed() const { return closed_; }
  const Error& error() const { return error_; }
  Clock::duration rtt() const { return rtt_; }
  size_t num_streams() const { return streams_.size(); }
  size_t num_inbound() const { return inbound_; }
  size_t num_pending_accept() const { return accept_q_.size(); }
  uint64_t tuned_window_total() const { return tuned_total_; }

  // --- output
  bool HasOutput() const;
  // Frames into out (whole frames only), at most max_bytes of them (at least a header);
  // returns out.bytes(). Data frames refer to the writes in progress, round-robin across
  // streams.
  size_t Produce(OutputBatch& out, size_t max_bytes);
  // The same, copied into buf.
  size_t Produce(std::span<uint8_t> buf);

  // Moves the pending events into ev (reusing its storage).
  void TakeEvents(Events& ev);

 private:
  void onHeader(const Header& h);
  void onStreamFrame(const Header& h);
  void onPayload(BytesView data);
  void finishFrame();
  void onPing(const Header& h);
  void onGoAway(const Header& h);
  StreamPtr openInbound(const Header& h);
  void applyEndFlags(const StreamPtr& s, uint16_t flags);
  void remoteReset(const StreamPtr& s);
  void protocolError(const std::string& what);
  void shutdown(Error err, Error stream_err, std::optional<GoAwayCode> code);

  void touch(uint32_t id);
  // wake false: the output waits for the next that wakes the writer (held_output_).
  void queueCtl(const StreamPtr& s, bool wake = true);
  void queueReady(const StreamPtr& s);
  void queueSession(Header h, bool wake = true);
  void outputQueued(bool wake);
  // Stream window updates and flags waiting in ctl_, while the batch has room.
  void produceCtl(OutputBatch& out, size_t max_bytes);
  bool ping(Clock::time_point now, bool wake);
  void creditBack(const StreamPtr& s, Clock::time_point now);
  void markAcked(StreamState& s);
  void maybeRemove(const StreamPtr& s);
  StreamPtr find(uint32_t id) const;

  const bool client_;
  const Config cfg_;
  bool closed_ = false;
  bool remote_goaway_ = false;
  Error error_;
  Clock::time_point now_;

  std::unordered_map<uint32_t, StreamPtr> streams_;
  std::deque<StreamPtr> accept_q_;
  uint64_t next_id_;
  size_t inbound_ = 0;
  size_t unacked_ = 0;
  uint64_t tuned_total_ = 0;  // sum of the streams' `tuned`

  // Input parsing: a partial header, or the payload left of the current data frame.
  uint8_t hdr_buf_[kHeaderSize];
  size_t hdr_have_ = 0;
  Header cur_;
  StreamPtr cur_stream_;  // null: the payload is dropped
  uint32_t payload_left_ = 0;

  // Output: session frames first, then stream window updates/flags, then data.
  std::deque<Header> session_ctl_;
  std::deque<StreamPtr> ctl_;
  std::deque<StreamPtr> ready_;

  bool held_output_ = false;  // output queued without waking the writer (see Open)

  bool ping_outstanding_ = false;
  uint32_t ping_value_ = 0;
  Clock::time_point ping_sent_;
  Clock::duration rtt_{};

  Events ev_;
};

}  // namespace qov::libp2p::yamux
