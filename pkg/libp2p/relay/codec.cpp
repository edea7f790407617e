/*
 * Speaks the client's side of the hop and stop exchanges on a byte stream. ReserveOn and ConnectOn
 * each write one request, read one answer and check it; ReadStopConnect takes a relay's request,
 * and its caller replies through AnswerStop. All of them frame messages with WriteMessage and
 * ReadMessage. After a successful CONNECT the same stream carries the relayed connection, so exact
 * framing matters.
 */
#include "pkg/libp2p/relay/codec.h"

#include <fmt/format.h>

#include "pkg/libp2p/multiformats/varint.h"
#include "pkg/libp2p/relay/voucher.h"

namespace qov::libp2p::relay {

std::string StatusName(int status) {
  if (pb::Status_IsValid(status) && status != pb::UNUSED) {
    return pb::Status_Name(static_cast<pb::Status>(status));
  }
  return fmt::format("status {}", status);
}

// Prefix and body go out in one write. A 300-byte body gets the two-byte prefix 0xAC 0x02, so head
// is 2 and the buffer grows to 302 bytes.
Task<void> WriteMessage(ByteStream& s, const google::protobuf::MessageLite& m) {
  Bytes out;
  size_t n = m.ByteSizeLong();
  multiformats::AppendUvarint(out, n);
  size_t head = out.size();
  out.resize(head + n);
  m.SerializeWithCachedSizesToArray(out.data() + head);
  co_return co_await s.Write(out);
}

Task<Bytes> ReadMessage(ByteStream& s, size_t max) {
  // Byte by byte up to the end of the length: what follows the message belongs to the relayed
  // connection and must stay in the stream.
  Bytes prefix;
  for (;;) {
    uint8_t b = 0;
    QOV_CO_TRY(co_await ReadExact(s, std::span<uint8_t>(&b, 1)));
    prefix.push_back(b);
    // A clear high bit marks the last byte of the varint. If it is still set after kMaxVarintLen
    // bytes, the prefix is refused, which bounds this loop.
    if ((b & 0x80) == 0) break;
    if (prefix.size() >= multiformats::kMaxVarintLen) {
      co_return Error("bad message length prefix", ErrorKind::kProtocol);
    }
  }
  auto len = multiformats::DecodeUvarint(prefix);
  if (!len) co_return Error("bad message length prefix: " + len.error().message(), ErrorKind::kProtocol);
  // Checked before the body is allocated, so the length a peer claims cannot make us reserve more
  // than max bytes.
  if (len.value().value > max) {
    co_return Error(fmt::format("message too large ({} bytes)", len.value().value), ErrorKind::kLimit);
  }
  Bytes body(len.value().value);
  // A length of zero is a valid frame and yields an empty body, which protobuf parses as a message
  // with no fields set.
  if (!body.empty()) {
    QOV_CO_TRY(co_await ReadExact(s, body));
  }
  co_return body;
}

// Fields the relay left out read as zero, which Limit takes as no limit of that kind.
std::optional<Limit> LimitFrom(const pb::Limit& m) {
  Limit l;
  l.duration = std::chrono::seconds(m.duration());
  l.data = m.data();
  return l;
}

namespace {

template <class M>
Result<M> Parse(const Bytes& body, std::string_view what) {
  M m;
  if (!m.ParseFromArray(body.data(), static_cast<int>(body.size()))) {
    return Error(fmt::format("{}: malformed message", what), ErrorKind::kProtocol);
  }
  return m;
}

}  // namespace

// Turns a relay's answer into a Reservation. A wrong type, a refusal, an expired time or a bad
// voucher fails the whole answer, whereas an unusable address is skipped and the rest are kept.
Result<Reservation> CheckReservation(const pb::HopMessage& answer, const PeerId& self,
                                     const PeerId& relay, std::chrono::system_clock::time_point now) {
  if (answer.type() != pb::HopMessage::STATUS) {
    return Error("reservation: unexpected message type", ErrorKind::kProtocol);
  }
  if (answer.status() != pb::OK) {
    return Error("reservation refused: " + StatusName(answer.status()), ErrorKind::kNotSupported);
  }
  if (!answer.has_reservation()) {
    return Error("reservation: no reservation in answer", ErrorKind::kProtocol);
  }
  const auto& r = answer.reservation();
  Reservation out;
  out.relay = relay;
  // Far-future values are kept within what the clock can hold.
  uint64_t expire = std::min<uint64_t>(r.expire(), uint64_t(1) << 40);
  out.expire = std::chrono::system_clock::time_point(std::chrono::seconds(expire));
  if (out.expire <= now) return Error("reservation: already expired", ErrorKind::kProtocol);
  auto relay_part = Multiaddr::FromString("/p2p/" + relay.ToBase58());
  for (const auto& raw : r.addrs()) {
    if (out.addrs.size() >= kMaxReservationAddrs) break;
    auto a = Multiaddr::FromBytes(Bytes(raw.begin(), raw.end()));
    // Drops addresses that do not decode and those that themselves run through a circuit.
    if (!a || a.value().First(multiaddr_code::kP2pCircuit)) continue;
    Multiaddr addr = a.value();
    // Brings the kept addresses to one form: one already ending in /p2p/<relay> stays as it is,
    // one without a trailing peer ID gets that part appended.
    if (auto id = addr.TrailingPeerId()) {
      if (*id != relay) continue;  // an address of someone else
    } else if (relay_part) {
      addr = addr.Encapsulate(relay_part.value());
    }
    out.addrs.push_back(std::move(addr));
  }
  // A missing voucher is accepted and leaves out.voucher empty. One that is present has to match
  // the expiration exactly as sent, not the capped value above.
  if (r.has_voucher()) {
    out.voucher.assign(r.voucher().begin(), r.voucher().end());
    if (auto ok = CheckVoucher(out.voucher, relay, self, r.expire()); !ok) {
      return wrap("reservation: voucher", ok.error());
    }
  }
  if (answer.has_limit()) out.limit = LimitFrom(answer.limit());
  return out;
}

Task<Reservation> ReserveOn(ByteStream& s, PeerId self, PeerId relay,
                            std::chrono::system_clock::time_point now) {
  pb::HopMessage req;
  req.set_type(pb::HopMessage::RESERVE);
  QOV_CO_TRY(co_await WriteMessage(s, req));
  QOV_CO_TRY(auto body, co_await ReadMessage(s));
  QOV_CO_TRY(auto answer, Parse<pb::HopMessage>(body, "reservation"));
  co_return CheckReservation(answer, self, relay, now);
}

Task<std::optional<Limit>> ConnectOn(ByteStream& s, PeerId target) {
  pb::HopMessage req;
  req.set_type(pb::HopMessage::CONNECT);
  req.mutable_peer()->set_id(target.bytes().data(), target.bytes().size());
  QOV_CO_TRY(co_await WriteMessage(s, req));
  QOV_CO_TRY(auto body, co_await ReadMessage(s));
  QOV_CO_TRY(auto answer, Parse<pb::HopMessage>(body, "relay"));
  if (answer.type() != pb::HopMessage::STATUS) {
    co_return Error("relay: unexpected message type", ErrorKind::kProtocol);
  }
  if (answer.status() != pb::OK) {
    co_return Error("relay refused: " + StatusName(answer.status()), ErrorKind::kNotSupported);
  }
  // Stays empty when the relay sent no limit message, which is distinct from a Limit whose fields
  // are zero.
  std::optional<Limit> limit;
  if (answer.has_limit()) limit = LimitFrom(answer.limit());
  co_return limit;
}

// Rejects a bad request with a status before failing, but leaves a good one unanswered: the caller
// still has to send OK or a refusal through AnswerStop. If the read itself fails, nothing is sent
// back.
Task<StopRequest> ReadStopConnect(ByteStream& s) {
  // The outcome of sending the status is discarded, so the caller gets the reason for the refusal
  // even when the stream is already broken.
  auto refuse = [](ByteStream& s, pb::Status st, std::string why) -> Task<StopRequest> {
    (void)co_await AnswerStop(s, st);
    co_return Error("stop: " + why, ErrorKind::kProtocol);
  };
  QOV_CO_TRY(auto body, co_await ReadMessage(s));
  pb::StopMessage m;
  if (!m.ParseFromArray(body.data(), static_cast<int>(body.size()))) {
    co_return co_await refuse(s, pb::MALFORMED_MESSAGE, "malformed message");
  }
  if (m.type() != pb::StopMessage::CONNECT) {
    co_return co_await refuse(s, pb::UNEXPECTED_MESSAGE, "unexpected message type");
  }
  if (!m.has_peer()) co_return co_await refuse(s, pb::MALFORMED_MESSAGE, "no peer");
  const auto& id = m.peer().id();
  auto peer = PeerId::FromBytes(Bytes(id.begin(), id.end()));
  if (!peer) co_return co_await refuse(s, pb::MALFORMED_MESSAGE, "invalid peer ID");
  StopRequest out;
  out.initiator = peer.value();
  if (m.has_limit()) out.limit = LimitFrom(m.limit());
  co_return out;
}

Task<void> AnswerStop(ByteStream& s, pb::Status status) {
  pb::StopMessage m;
  m.set_type(pb::StopMessage::STATUS);
  m.set_status(status);
  co_return co_await WriteMessage(s, m);
}

}  // namespace qov::libp2p::relay
