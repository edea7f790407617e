// The hop and stop exchanges of circuit relay v2 over any byte stream, without a host: the
// steps of the client's side, so that they run over an in-memory pipe in tests. Messages are
// an unsigned-varint length and a protobuf body of at most kMaxMessageSize bytes; a message is
// read without reading past it, since the relayed connection's bytes follow it on the stream.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "pkg/libp2p/core/byte_stream.h"
#include "pkg/libp2p/relay/pb/circuit.pb.h"
#include "pkg/libp2p/relay/relay.h"

namespace qov::libp2p::relay {

// "OK", "NO_RESERVATION", ... ("status <n>" for codes we do not know).
std::string StatusName(int status);

Task<void> WriteMessage(ByteStream& s, const google::protobuf::MessageLite& m);
// Reads one length-prefixed body. Errors: "message too large (N bytes)" (kLimit) before the
// body is read, "bad message length prefix" (kProtocol), or the stream's error.
Task<Bytes> ReadMessage(ByteStream& s, size_t max = kMaxMessageSize);

// The limit carried by a message, when it has one (an empty Limit message means no limits).
std::optional<Limit> LimitFrom(const pb::Limit& m);

// Checks a relay's answer to RESERVE. `self` is us, `relay` the peer the stream goes to, `now`
// the wall clock. Errors (kProtocol unless said): "reservation refused: <STATUS>"
// (kNotSupported), "reservation: unexpected message type", "reservation: no reservation in
// answer", "reservation: already expired", "reservation: voucher: ..." (a voucher not signed by
// the relay, naming another peer or relay, or another expiration).
Result<Reservation> CheckReservation(const pb::HopMessage& answer, const PeerId& self,
                                     const PeerId& relay, std::chrono::system_clock::time_point now);

// RESERVE on a hop stream: writes the request, reads and checks the answer.
Task<Reservation> ReserveOn(ByteStream& s, PeerId self, PeerId relay,
                            std::chrono::system_clock::time_point now);

// CONNECT on a hop stream: asks the relay for target. On success the stream carries the
// relayed connection; the result is the relay's limit for it, if any. Errors: "relay refused:
// <STATUS>" (kNotSupported), "relay: unexpected message type" (kProtocol), the stream's error.
Task<std::optional<Limit>> ConnectOn(ByteStream& s, PeerId target);

// A relay's CONNECT on a stop stream: who is connecting and under which limit.
struct StopRequest {
  PeerId initiator;
  std::optional<Limit> limit;
};
// Reads the request; on a malformed one answers MALFORMED_MESSAGE or UNEXPECTED_MESSAGE and
// fails (kProtocol: "stop: ...").
Task<StopRequest> ReadStopConnect(ByteStream& s);
// Answers a stop CONNECT with the status (OK accepts the connection).
Task<void> AnswerStop(ByteStream& s, pb::Status status);

}  // namespace qov::libp2p::relay
