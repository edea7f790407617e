/*
 * Turns mailbox records into length-prefixed frames and back. Sending builds the whole frame in
 * one string, then writes it to the stream. Receiving feeds the stream into a FrameDecoder until
 * the body is whole, then passes that body to DecodeJSON.
 */
#include "pkg/mailbox/proto.h"

#include <algorithm>
#include <cstring>

namespace qov::mailbox {

qov::Error MailboxError::AsError() const {
  // Compares addresses, not text: a copy of the shared error would come out as kProtocol.
  bool too_large = this == &ErrMessageTooLarge();
  return qov::Error(Msg, too_large ? ErrorKind::kLimit : ErrorKind::kProtocol);
}

const MailboxError& ErrMessageTooLarge() {
  static const MailboxError err{"message too large"};
  return err;
}

bool IsMessageTooLarge(const qov::Error& err) {
  for (const qov::Error* e = &err; e; e = e->inner()) {
    // Kind and text must both match, at any depth of wrapping.
    if (e->kind() == ErrorKind::kLimit && e->message() == ErrMessageTooLarge().Msg) return true;
  }
  return false;
}

namespace {

template <class Record>
std::string encodeFrame(const Record& r) {
  // Reserves the length bytes so the JSON is appended in place and the length filled in
  // afterwards: {"op":"ack"} has 12 characters, giving 00 00 00 0C.
  std::string out(4, '\0');
  AppendJSON(r, &out);
  uint32_t n = static_cast<uint32_t>(out.size() - 4);
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
  return out;
}

template <class Record>
libp2p::Task<void> recvJSON(libp2p::ByteStream& s, Record* out) {
  auto body = co_await RecvFrame(s);
  if (!body) co_return body.error();
  co_return DecodeJSON(body.value(), out);
}

}  // namespace

std::string EncodeFrame(const MailboxRequest& req) { return encodeFrame(req); }
std::string EncodeFrame(const MailboxResponse& resp) { return encodeFrame(resp); }

libp2p::Task<void> SendJSON(libp2p::ByteStream& s, const MailboxRequest& req) {
  std::string frame = encodeFrame(req);
  co_return co_await s.Write(AsBytes(frame));
}

libp2p::Task<void> SendJSON(libp2p::ByteStream& s, const MailboxResponse& resp) {
  std::string frame = encodeFrame(resp);
  co_return co_await s.Write(AsBytes(frame));
}

libp2p::Task<Bytes> RecvFrame(libp2p::ByteStream& s) {
  FrameDecoder dec;
  for (;;) {
    // The state is looked at before every read, so nothing more is read once the frame is complete
    // or refused.
    switch (dec.state()) {
      case FrameDecoder::State::kDone:
        co_return dec.TakeBody();
      case FrameDecoder::State::kTooLarge:
        co_return ErrMessageTooLarge().AsError();
      default:
        break;
    }
    auto n = co_await s.ReadSome(dec.Buffer());
    if (!n) co_return n.error();
    dec.Commit(n.value());
  }
}

libp2p::Task<void> RecvJSON(libp2p::ByteStream& s, MailboxRequest* out) { return recvJSON(s, out); }

libp2p::Task<void> RecvJSON(libp2p::ByteStream& s, MailboxResponse* out) {
  return recvJSON(s, out);
}

}  // namespace qov::mailbox
