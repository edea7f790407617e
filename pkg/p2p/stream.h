// StreamProtocol: both ends of the "/qov/1.0.0" envelope protocol. Outbound, it signs an
// envelope (sign.h) and writes it as one frame (stream_frame.h) on a stream from its pool;
// inbound, it reads one frame per stream, verifies the signature on the worker pool and hands
// the envelope to the registered handler.
//
// How streams are used (both ends agree on one frame per stream, as every node does):
//  - A stream SendMessage has written is closed at once (our side half-closes, the receiver
//    closes its side after reading the frame) and taken out of the pool: it is never used for
//    a second envelope and does not linger until its connection ends.
//  - A batch sends each envelope on a stream of its own, in order, so every frame reaches a
//    receiver that reads one frame per stream.
//  - An inbound stream has kFrameReadLimit to deliver its frame; a stream that stays silent
//    until then ends without a log line, one cut short is logged.
//
// Operations run on the network thread (the host's executor); the protocol's lock guards the
// handler, the identity and the verify flag and is never held across a co_await.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/identity/did.h"
#include "pkg/p2p/host.h"
#include "pkg/p2p/stream_pool.h"
#include "pkg/proto/qov/v1/qov.pb.h"

namespace qov::p2p {

using Envelope = qov::v1::QOVEnvelope;
using EnvelopePtr = std::shared_ptr<Envelope>;

// Called with each accepted inbound envelope and the stream it came on, on that stream's task;
// the stream is closed when it returns. Must tolerate concurrent calls.
using MessageHandler =
    std::function<asio::awaitable<void>(EnvelopePtr, std::shared_ptr<libp2p::Stream>)>;

using BatchSender =
    std::function<libp2p::Task<void>(Context, libp2p::PeerId, std::vector<EnvelopePtr>)>;

inline constexpr std::chrono::seconds kFrameReadLimit{30};
inline constexpr std::chrono::milliseconds kResetRetryPause{100};
// Frames up to this size fit the receive window of a new yamux stream (256 KiB).
inline constexpr size_t kUnboundedWriteSize = 256 * 1024;

class StreamProtocol : public std::enable_shared_from_this<StreamProtocol> {
 public:
  // Use NewStreamProtocolWithIdentity. workers: where signatures are checked (the network
  // thread itself when empty).
  StreamProtocol(std::shared_ptr<Host> host, std::shared_ptr<StreamPool> pool,
                 std::optional<identity::QOVIdentity> id, asio::any_io_executor workers);

  // Stores the handler and (re)registers the inbound stream function with the host.
  void SetHandler(MessageHandler handler);
  void SetIdentity(identity::QOVIdentity id);
  void SetVerify(bool on);
  // How long an inbound stream has to deliver its frame (kFrameReadLimit unless set).
  void SetFrameReadLimit(Clock::duration limit);
  // Signs env as SendMessage does (with the identity, when one is set and env names a sender),
  // for envelopes that travel another way, such as group messages on a topic.
  Result<void> SignEnvelope(Envelope& env) { return sign(env); }

  // Signs env in place (when an identity is set and sender_did is not empty) and sends it as
  // one frame on a new stream. Errors: "marshal envelope: ...", "get stream from pool: ...",
  // "write stream: write data: ...". A stream reset during the write is retried once, after
  // 100 ms, on a newly opened stream. A failed send leaves env signed.
  libp2p::Task<void> SendMessage(Context ctx, libp2p::PeerId peer, EnvelopePtr env);
  // An AgentMessage text envelope with a fresh message ID.
  libp2p::Task<void> SendTextMessage(Context ctx, libp2p::PeerId peer, std::string sender_did,
                                     std::string text);
  // value as JSON text in SendTextMessage. Error: "marshal json: ...".
  libp2p::Task<void> SendJSON(Context ctx, libp2p::PeerId peer, std::string sender_did,
                              nlohmann::json value);
  // Sends a list in order, each envelope signed as in SendMessage and framed on a stream of its
  // own; the first failure ends the batch. Errors: "get stream: ...", "marshal envelope <i>:
  // ...", "write envelope <i>: ...". An empty list opens nothing.
  BatchSender BatchSendFunc();

  // Serves one inbound stream: one frame, verified, handed to the handler; the stream is
  // closed at the end. SetHandler registers it with the host.
  asio::awaitable<void> HandleInbound(std::shared_ptr<libp2p::Stream> s);

  StreamPool& Pool() { return *pool_; }
  // Removes the inbound handler and closes the pool.
  void Close();

 private:
  asio::awaitable<Result<bool>> verify(EnvelopePtr env);
  // Signs env when it names a sender and we have a key.
  Result<void> sign(Envelope& env);
  // Gets a stream, writes frame on it and closes it. Errors: get_context around the pool's
  // error, or the write error as it is (kind kStreamReset after a reset).
  libp2p::Task<void> sendFrame(Context ctx, libp2p::PeerId peer, std::shared_ptr<Bytes> frame,
                               std::string_view get_context);

  std::shared_ptr<Host> host_;
  std::shared_ptr<StreamPool> pool_;
  asio::any_io_executor workers_;
  mutable std::shared_mutex mu_;
  struct Signer {
    identity::QOVIdentity id;
    std::optional<libp2p::crypto::Ed25519PrivateKey> key;  // id's key, derived once
  };
  std::shared_ptr<const Signer> signer_;
  MessageHandler handler_;
  bool verify_ = true;
  Clock::duration read_limit_ = kFrameReadLimit;
};

// The protocol with a pool of 100 streams idle for at most 300 s, id as its signing key, no
// handler and verification on. The pool's cleaner runs on the host's executor.
std::shared_ptr<StreamProtocol> NewStreamProtocolWithIdentity(std::shared_ptr<Host> host,
                                                              identity::QOVIdentity id,
                                                              asio::any_io_executor workers = {});

}  // namespace qov::p2p
