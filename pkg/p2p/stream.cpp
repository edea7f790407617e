/*
 * Moves signed envelopes between peers, one frame per stream. Outbound, SendMessage and the batch
 * function sign an envelope, encode it and pass the bytes to sendFrame, which borrows a pool
 * stream, writes and retires it; the text and JSON senders end in SendMessage. Inbound, SetHandler
 * registers a function that leads to HandleInbound, which reads, parses, verifies and dispatches.
 * Settings shared by these paths sit under mu_ and are copied out before any co_await, so a change
 * affects later copies and not work already under way.
 */
#include "pkg/p2p/stream.h"

#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/p2p/sign.h"
#include "pkg/p2p/stream_frame.h"
#include "pkg/util/log.h"
#include "pkg/util/uuid.h"

namespace qov::p2p {

using namespace libp2p;
using namespace asio::experimental::awaitable_operators;

namespace {

// Coroutines are free functions here, not lambdas: a lambda coroutine's captures live in the
// std::function that called it, which g++ 12 does not always keep alive long enough.
asio::awaitable<void> serveInbound(std::weak_ptr<StreamProtocol> weak, std::shared_ptr<Stream> s) {
  // The registered function holds only a weak reference, so registration does not keep the
  // protocol alive. A stream that arrives after its destruction is dropped here unread.
  auto self = weak.lock();
  if (!self) co_return;
  co_await self->HandleInbound(std::move(s));
}

// Done with a written stream: out of the pool for good, closed (our FIN follows the frame).
void finish(const std::shared_ptr<Stream>& s) {
  if (auto* pooled = dynamic_cast<PooledStream*>(s.get())) {
    pooled->Release();
  } else {
    s->Close();
  }
}

// A stream we gave up on mid-frame: reset so the receiver never takes a cut frame for a whole
// one, then out of the pool.
void abandon(const std::shared_ptr<Stream>& s) {
  s->Reset();
  finish(s);
}

}  // namespace

StreamProtocol::StreamProtocol(std::shared_ptr<Host> host, std::shared_ptr<StreamPool> pool,
                               std::optional<identity::QOVIdentity> id,
                               asio::any_io_executor workers)
    : host_(std::move(host)), pool_(std::move(pool)), workers_(std::move(workers)) {
  // Without an identity signer_ stays null, and sign() then leaves envelopes as they are.
  if (id) SetIdentity(std::move(*id));
}

std::shared_ptr<StreamProtocol> NewStreamProtocolWithIdentity(std::shared_ptr<Host> host,
                                                              identity::QOVIdentity id,
                                                              asio::any_io_executor workers) {
  // Must come before the next statement, which moves host away.
  auto pool = NewStreamPool(host->Libp2pHost().Executor(), 100, std::chrono::seconds(300));
  return std::make_shared<StreamProtocol>(std::move(host), std::move(pool), std::move(id),
                                          std::move(workers));
}

void StreamProtocol::SetHandler(MessageHandler handler) {
  {
    // The handler is stored before the stream function is registered, so the first stream served
    // already finds it. The block ends the lock before the call into the host.
    std::unique_lock lock(mu_);
    handler_ = std::move(handler);
  }
  // Needs a shared_ptr that already owns this object, so SetHandler has no use inside the
  // constructor.
  std::weak_ptr<StreamProtocol> weak = weak_from_this();
  host_->SetStreamHandler(
      [weak](std::shared_ptr<Stream> s) { return serveInbound(weak, std::move(s)); });
}

void StreamProtocol::SetIdentity(identity::QOVIdentity id) {
  // The key is derived while id is still intact, since the next line moves id into the Signer. The
  // derivation also stays outside the lock, which covers just the pointer swap.
  auto key = id.Libp2pPrivKey();
  auto p = std::make_shared<const Signer>(Signer{std::move(id), std::move(key)});
  std::unique_lock lock(mu_);
  signer_ = std::move(p);
}

void StreamProtocol::SetVerify(bool on) {
  std::unique_lock lock(mu_);
  verify_ = on;
}

// Applies to streams whose HandleInbound starts afterwards; a read already running keeps the limit
// it copied.
void StreamProtocol::SetFrameReadLimit(Clock::duration limit) {
  std::unique_lock lock(mu_);
  read_limit_ = limit;
}

void StreamProtocol::Close() {
  // Inbound registration goes first, so no new stream is handed to this protocol while the pool
  // shuts down.
  host_->Libp2pHost().RemoveStreamHandler(kQovProtocol);
  pool_->Close();
}

// ---- inbound --------------------------------------------------------------------------------

asio::awaitable<void> StreamProtocol::HandleInbound(std::shared_ptr<Stream> s) {
  // Keeps the protocol alive across the suspensions below, even if its owner lets go meanwhile.
  auto self = shared_from_this();
  const PeerId remote = s->Conn().remote_peer;
  Clock::duration limit;
  {
    std::shared_lock lock(mu_);
    limit = read_limit_;
  }
  FrameResult frame = co_await ReadFrame(s, limit);
  // A silent end skips the log and the reset and is just closed; only a failed read gets both.
  if (frame.kind != FrameResult::kFrame) {
    if (frame.kind == FrameResult::kFailed) {
      LogLimited("read from {} error: {}", ShortPeer(remote), frame.err.message());
      // Whatever else the peer sends on this stream is of no use.
      s->Reset();
    }
    s->Close();
    co_return;
  }
  auto env = std::make_shared<Envelope>();
  // The cast to int cannot overflow, because ReadFrame refuses bodies over 4 MiB.
  if (!env->ParseFromArray(frame.body.data(), static_cast<int>(frame.body.size()))) {
    LogLimited("unmarshal from {} error: cannot parse invalid wire-format data", ShortPeer(remote));
    s->Close();
    co_return;
  }
  // Frees the wire bytes, up to 4 MiB, before the verification and the handler, which may take
  // long.
  frame.body = Bytes();

  // Read after the frame has arrived, so a handler or verify flag changed during the wait already
  // applies to this envelope.
  bool check;
  MessageHandler handler;
  {
    std::shared_lock lock(mu_);
    check = verify_;
    handler = handler_;
  }
  if (check && !env->sender_did().empty()) {
    auto verdict = co_await verify(env);
    // An error here means the check could not be made, for instance because of a missing signature
    // or a DID that does not decode. A false verdict below means a mismatch. Neither envelope
    // reaches the handler.
    if (!verdict) {
      LogLimited("⚠️ Signature verification failed from {}: {}", ShortPeer(remote),
          verdict.error().message());
      s->Close();
      co_return;
    }
    if (!verdict.value()) {
      LogLimited("⚠️ Invalid signature from {}", ShortPeer(remote));
      s->Close();
      co_return;
    }
    Log("✅ Signature verified from {}", ShortPeer(remote));
  }
  if (handler) {
    // The call stands alone: g++ 12 mishandles by-value arguments of a call inside co_await.
    asio::awaitable<void> call = handler(std::move(env), s);
    co_await std::move(call);
  }
  s->Close();
}

asio::awaitable<Result<bool>> StreamProtocol::verify(EnvelopePtr env) {
  // An empty executor tests false, and the check then runs inline on the calling thread.
  if (!workers_) co_return VerifyEnvelopeSimple(*env);
  // One verification costs about 45 µs of CPU: it runs on the worker pool so that the network
  // thread keeps serving other streams meanwhile.
  auto net = co_await asio::this_coro::executor;
  co_await asio::post(asio::bind_executor(workers_, asio::use_awaitable));
  Result<bool> verdict = VerifyEnvelopeSimple(*env);
  // Hops back before returning, because the caller goes on to use the stream and the handler,
  // which belong to the network thread.
  co_await asio::post(asio::bind_executor(net, asio::use_awaitable));
  co_return verdict;
}

// ---- outbound -------------------------------------------------------------------------------

Result<void> StreamProtocol::sign(Envelope& env) {
  // With no sender or no signer the result is still Ok and the signature field is left untouched,
  // so callers cannot tell signed from skipped by the result.
  if (env.sender_did().empty()) return Ok();
  std::shared_ptr<const Signer> signer;
  {
    std::shared_lock lock(mu_);
    // Only the pointer is copied under the lock. A Signer is never modified after creation, so
    // signing can go on with the old one while SetIdentity installs another.
    signer = signer_;
  }
  if (!signer) return Ok();
  if (signer->key) {
    SignEnvelopeWithKey(env, *signer->key);
    return Ok();
  }
  return SignEnvelopeSimple(env, signer->id);
}

Task<void> StreamProtocol::sendFrame(Context ctx, PeerId peer, std::shared_ptr<Bytes> frame,
                                     std::string_view get_context) {
  auto self = shared_from_this();
  auto got = co_await pool_->Get(ctx, *host_, peer);
  // Callers recognise a pool failure by this prefix, so the text they pass as get_context must
  // match the one they test for.
  if (!got) co_return wrap(get_context, got.error());
  auto s = got.value();
  // A frame within a new stream's receive window is taken at once; only a bigger one can wait
  // for the peer to read, and that wait is bounded by ctx.
  Result<void> w = Ok();
  // The size includes the 4-byte length, so an envelope of up to 262,140 bytes takes the direct
  // path.
  if (frame->size() <= kUnboundedWriteSize) {
    w = co_await s->Write(*frame);
  } else {
    w = co_await RunWithContext<void>(ctx, s->Write(*frame));
  }
  if (!w) {
    abandon(s);
    // Returned without a prefix; SendMessage looks for "stream reset" in it and each caller adds
    // its own context.
    co_return w.error();
  }
  finish(s);
  co_return Ok();
}

Task<void> StreamProtocol::SendMessage(Context ctx, PeerId peer, EnvelopePtr env) {
  auto self = shared_from_this();
  if (auto r = sign(*env); !r) Log("⚠️ Sign envelope failed: {}", r.error().message());
  auto encoded = EncodeEnvelopeFrame(*env);
  if (!encoded) co_return wrap("marshal envelope", encoded.error());
  // Signed and encoded once, ahead of the loop, so a retry sends exactly the same bytes.
  auto frame = std::make_shared<Bytes>(std::move(encoded).value());
  // At most two rounds: a reset in round 1 leads to the pause and round 2, and any failure in
  // round 2 returns.
  for (int attempt = 1;; attempt++) {
    auto sent = co_await sendFrame(ctx, peer, frame, "get stream from pool");
    if (sent) co_return Ok();
    const Error& err = sent.error();
    // No stream was obtained, so nothing was written; the error already has its context and is not
    // retried.
    if (err.message().starts_with("get stream from pool: ")) co_return err;
    Error write_err = wrap("write data", err);
    // The match is on the message text, so rewording that error in the stream layer would silently
    // end the retry.
    if (attempt > 1 || err.message().find("stream reset") == std::string::npos) {
      co_return wrap("write stream", write_err);
    }
    // The reset stream is already out of the pool; the next Get opens a new one.
    Log("⚠️ Stream reset, retrying with new connection to {}", ShortPeer(peer));
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer pause(ex, kResetRetryPause);
    // Index 0 means the pause ran out, index 1 that ctx ended first; the caller then gets the
    // write error, not the cancellation. as_tuple delivers the timer's error as a value instead of
    // throwing.
    auto waited = co_await (pause.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx.Wait());
    if (waited.index() == 1) co_return wrap("write stream", write_err);
  }
}

Task<void> StreamProtocol::SendTextMessage(Context ctx, PeerId peer, std::string sender_did,
                                           std::string text) {
  auto env = std::make_shared<Envelope>();
  // The ID is covered by the signature, so it has to be set before SendMessage signs. The
  // timestamp stays unset and counts as 0 in the signed text.
  env->set_message_id(GenerateMessageID());
  env->set_sender_did(std::move(sender_did));
  env->mutable_agent_msg()->set_text(std::move(text));
  co_return co_await SendMessage(std::move(ctx), std::move(peer), std::move(env));
}

Task<void> StreamProtocol::SendJSON(Context ctx, PeerId peer, std::string sender_did,
                                    nlohmann::json value) {
  std::string text;
  try {
    // dump throws on strings that are not valid UTF-8; the catch turns that into an ordinary
    // error.
    text = value.dump();
  } catch (const nlohmann::json::exception& e) {
    co_return wrap("marshal json", Error(e.what(), ErrorKind::kInvalidArgument));
  }
  co_return co_await SendTextMessage(std::move(ctx), std::move(peer), std::move(sender_did),
                                     std::move(text));
}

BatchSender StreamProtocol::BatchSendFunc() {
  // The returned function may outlive the protocol and then fails with "stream protocol closed".
  // During a call, self keeps the protocol alive.
  std::weak_ptr<StreamProtocol> weak = weak_from_this();
  return [weak](Context ctx, PeerId peer, std::vector<EnvelopePtr> envs) -> Task<void> {
    auto self = weak.lock();
    if (!self) co_return Error("stream protocol closed", ErrorKind::kClosed);
    // Each envelope is written before the next is signed. If number 2 of 5 fails, 0 and 1 have
    // been sent and 3 and 4 are untouched. Resets are not retried here.
    for (size_t i = 0; i < envs.size(); i++) {
      if (auto r = self->sign(*envs[i]); !r) {
        Log("⚠️ Sign envelope {} failed: {}", i, r.error().message());
      }
      auto encoded = EncodeEnvelopeFrame(*envs[i]);
      if (!encoded) co_return wrap(fmt::format("marshal envelope {}", i), encoded.error());
      auto frame = std::make_shared<Bytes>(std::move(encoded).value());
      auto sent = co_await self->sendFrame(ctx, peer, frame, "get stream");
      if (!sent) {
        if (sent.error().message().starts_with("get stream: ")) co_return sent.error();
        co_return wrap(fmt::format("write envelope {}", i), sent.error());
      }
    }
    co_return Ok();
  };
}

}  // namespace qov::p2p
