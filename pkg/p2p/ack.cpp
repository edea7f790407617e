/*
 * Tracks sent messages until they are acknowledged or time out, and builds and recognises the
 * acknowledgement envelopes. Register files an entry and its callback in two maps keyed by message
 * ID and guarded by one mutex; whichever of HandleAck and Sweep removes the entry first decides
 * the outcome. Callbacks are taken out under the lock and posted to the executor after its
 * release. A coroutine started by NewAckTracker drives Sweep until the tracker is closed or
 * destroyed.
 */
#include "pkg/p2p/ack.h"

#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/util/gofmt.h"
#include "pkg/util/log.h"

namespace qov::p2p {

using namespace libp2p;

AckTracker::AckTracker(std::shared_ptr<StreamProtocol> stream, std::shared_ptr<Host> host,
                       asio::any_io_executor ex, AckTrackerOptions opts)
    : stream_(std::move(stream)),
      host_(std::move(host)),
      ex_(std::move(ex)),
      opts_(std::move(opts)) {}

AckTracker::~AckTracker() { ctx_.Cancel(); }

std::shared_ptr<AckTracker> NewAckTracker(std::shared_ptr<StreamProtocol> stream,
                                          std::shared_ptr<Host> host, asio::any_io_executor ex,
                                          AckTrackerOptions opts) {
  auto t = std::make_shared<AckTracker>(std::move(stream), std::move(host), ex, std::move(opts));
  // Spawned here and not in the constructor, because weak_from_this() in the loop needs a
  // shared_ptr that already owns the tracker.
  asio::co_spawn(ex, t->sweepLoop(), asio::detached);
  return t;
}

asio::awaitable<void> AckTracker::sweepLoop() {
  using namespace asio::experimental::awaitable_operators;
  // Holds the tracker only while sweeping, so dropping it ends the loop too.
  std::weak_ptr<AckTracker> weak = weak_from_this();
  // Local copies, since the tracker may be gone while the loop waits.
  Context ctx = ctx_;
  const Clock::duration every = opts_.sweep_every;
  asio::steady_timer timer(ex_);
  auto next = Clock::now() + every;
  for (;;) {
    timer.expires_at(next);
    // Ends with whichever finishes first: index 0 is the timer, index 1 the cancelled context.
    auto r = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx.Wait());
    if (r.index() == 1 || ctx.Done()) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    self->Sweep();
    // Adding to the previous deadline keeps the rhythm: if the sweep due at 5 s takes 1 s, the
    // next is still due at 10 s, not 11 s.
    next += every;
  }
}

// post never runs the callback inside this call, so the callback may use the tracker again without
// meeting a lock held by the caller.
void AckTracker::runCallback(AckCallback cb, std::string id, AckStatus status) {
  asio::post(ex_, [cb = std::move(cb), id = std::move(id), status = std::move(status)] {
    cb(id, status);
  });
}

void AckTracker::Register(const Envelope& env, PeerId receiver, AckCallback cb) {
  PendingAck p;
  p.MessageID = env.message_id();
  p.Receiver = std::move(receiver);
  p.SentAt = opts_.now();
  p.Envelope = env;
  std::unique_lock lock(mu_);
  pending_.insert_or_assign(p.MessageID, std::move(p));
  if (cb) {
    callbacks_.insert_or_assign(env.message_id(), std::move(cb));
  } else {
    // A callback left by an earlier registration of this ID must not fire for the new entry.
    callbacks_.erase(env.message_id());
  }
}

// An acknowledgement that comes after the timeout lands in the unknown branch, as Sweep has erased
// the entry by then.
void AckTracker::HandleAck(const std::string& message_id) {
  std::unique_lock lock(mu_);
  auto it = pending_.find(message_id);
  if (it == pending_.end()) {
    lock.unlock();
    std::string shown = LogSafe(CutBytes(message_id, 16)) + (message_id.size() > 16 ? "..." : "");
    Log("⚠️ ACK for unknown message: {}", shown);
    return;
  }
  it->second.Status = kAckReceived;
  PeerId receiver = it->second.Receiver;
  pending_.erase(it);
  AckCallback cb;
  if (auto c = callbacks_.find(message_id); c != callbacks_.end()) {
    cb = std::move(c->second);
    callbacks_.erase(c);
  }
  lock.unlock();
  Log("✅ ACK received: {} (to {})", LogSafe(CutBytes(message_id, 16)), ShortPeer(receiver));
  if (cb) runCallback(std::move(cb), message_id, kAckReceived);
}

size_t AckTracker::GetPending() const {
  std::shared_lock lock(mu_);
  return pending_.size();
}

// Entries still unacknowledged then stay pending unless Sweep is called directly.
void AckTracker::Close() { ctx_.Cancel(); }

void AckTracker::Sweep() {
  std::vector<std::pair<std::string, AckCallback>> settled;
  {
    auto now = opts_.now();
    std::unique_lock lock(mu_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      // With sweeps at 5 s and 10 s, a message sent at 1 s is 4 s old at the first and stays, then
      // 9 s old at the second and times out.
      if (now - it->second.SentAt <= kAckTimeoutAfter) {
        ++it;
        continue;
      }
      it->second.Status = kAckTimeout;
      AckCallback cb;
      if (auto c = callbacks_.find(it->first); c != callbacks_.end()) {
        cb = std::move(c->second);
        callbacks_.erase(c);
      }
      settled.emplace_back(it->first, std::move(cb));
      it = pending_.erase(it);
    }
  }
  for (auto& [id, cb] : settled) {
    Log("⏰ ACK timeout: {}", LogSafe(CutBytes(id, 16)));
    if (cb) runCallback(std::move(cb), id, kAckTimeout);
  }
}

Envelope NewAckEnvelope(const std::string& message_id) {
  Envelope env;
  env.set_message_id(message_id + "-ack");
  (*env.mutable_sys_msg()->mutable_data())["ack"] = message_id;
  return env;
}

// stream is held by reference and must outlive the task. Nothing is registered here, so the
// acknowledgement is not itself awaited.
Task<void> SendAck(Context ctx, StreamProtocol& stream, PeerId peer, std::string message_id) {
  auto env = std::make_shared<Envelope>(NewAckEnvelope(message_id));
  co_return co_await stream.SendMessage(std::move(ctx), std::move(peer), std::move(env));
}

std::optional<std::string> IsAckMessage(const Envelope& env) {
  if (!env.has_sys_msg()) return std::nullopt;
  const auto& data = env.sys_msg().data();
  auto it = data.find("ack");
  if (it == data.end()) return std::nullopt;
  return it->second;
}

}  // namespace qov::p2p
