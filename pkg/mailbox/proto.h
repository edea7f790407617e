// Frames of the "/qov/mailbox/1.0" protocol: a 4-byte big-endian length N, then N bytes of JSON
// (records.h). One frame each way per stream. Lengths over 4 MiB are refused with the shared
// "message too large" MailboxError before a body byte is read; the body buffer grows with the
// bytes that arrive, so a peer that announces 4 MiB and sends nothing pins almost nothing.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "pkg/libp2p/core/byte_stream.h"
#include "pkg/mailbox/records.h"
#include "pkg/util/bytes.h"
#include "pkg/util/length_frame.h"

namespace qov::mailbox {

inline constexpr uint32_t kMaxMessageSize = 4 * 1024 * 1024;

// A mailbox protocol failure with a message of its own; its text is Msg.
struct MailboxError {
  std::string Msg;
  const std::string& Text() const { return Msg; }
  // As an error value (kind kLimit for the size refusal, kProtocol otherwise).
  qov::Error AsError() const;
};

// The one "message too large" error the frame reader returns.
const MailboxError& ErrMessageTooLarge();
bool IsMessageTooLarge(const qov::Error& err);

// Reads one frame (a big-endian length, then the body) from bytes as they come; no sockets.
class FrameDecoder : public LengthFrameReader {
 public:
  FrameDecoder() : LengthFrameReader(ByteOrder::kBigEndian, kMaxMessageSize) {}
};

// The frame of a JSON body: the length, then the body; does not check kMaxMessageSize.
std::string EncodeFrame(const MailboxRequest& req);
std::string EncodeFrame(const MailboxResponse& resp);

// Write the frame of the value in one write. Returns the write error as it is; the 4 MiB bound
// is not enforced here.
libp2p::Task<void> SendJSON(libp2p::ByteStream& s, const MailboxRequest& req);
libp2p::Task<void> SendJSON(libp2p::ByteStream& s, const MailboxResponse& resp);

// Read one frame and decode it into *out (kept alive by the caller). Errors: the read error as it
// is (kEof when the stream ends inside the length or the body), "message too large", or the
// decoder's error.
libp2p::Task<void> RecvJSON(libp2p::ByteStream& s, MailboxRequest* out);
libp2p::Task<void> RecvJSON(libp2p::ByteStream& s, MailboxResponse* out);

// Only the frame: its body, or the errors of RecvJSON before decoding.
libp2p::Task<Bytes> RecvFrame(libp2p::ByteStream& s);

}  // namespace qov::mailbox
