/*
 * Sends envelopes to mail servers and fetches, verifies and acknowledges the node's own. Store and
 * fetch requests share exchange, while ackMessages runs its own stream and drops its errors. A
 * pull takes the gate, then goes through pullBatch and verifyBatch, and keeps the gate until its
 * acknowledgement is done; pullLoop repeats this on a timer through PullAndHandle. Cancelling ctx_
 * ends the loop and the acknowledgements, while deliveries follow the context their caller passes.
 */
#include "pkg/mailbox/client.h"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/mailbox/proto.h"
#include "pkg/p2p/sign.h"
#include "pkg/util/gofmt.h"
#include "pkg/util/log.h"

namespace qov::mailbox {

using libp2p::PeerId;
using libp2p::ShortPeerID;

namespace {

std::string shortPeer(const PeerId& p) { return ShortPeerID(p.ToBase58()); }

// (A braced list inside a coroutine's co_await expression trips g++ 12.)
std::vector<std::string> protocols() { return {kMailboxProtocol}; }

Error noMailServer() { return Error("no mail server configured", ErrorKind::kNotFound); }

// Cancels a derived context on every way out, releasing its deadline.
struct ReleaseContext {
  Context ctx;
  ~ReleaseContext() { ctx.Cancel(); }
};

// Completion handler of a spawned coroutine: a null e means that it ended normally.
void logTaskFailure(const char* what, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    Log("❌ mailbox {} failed: {}", what, ex.what());
  }
}

}  // namespace

// Whether a pull runs, and a timer that never fires: waiters sleep on it and leavePull wakes
// them by cancelling their waits.
struct MailboxClient::Gate {
  explicit Gate(asio::any_io_executor ex) : wake(ex, asio::steady_timer::time_point::max()) {}
  bool busy = false;
  asio::steady_timer wake;
};

// my_peer_id_ and gate_ read host_, not the moved-from parameter. Members are initialised in
// declaration order, so host_ must stay declared before both.
MailboxClient::MailboxClient(std::shared_ptr<p2p::Host> host,
                             std::shared_ptr<p2p::StreamProtocol> stream, std::string my_did,
                             ClientTimings timings, asio::any_io_executor verify_on)
    : host_(std::move(host)),
      stream_(std::move(stream)),
      my_did_(std::move(my_did)),
      my_peer_id_(host_->ID()),
      timings_(timings),
      verify_on_(std::move(verify_on)),
      gate_(std::make_unique<Gate>(host_->Libp2pHost().Executor())) {}

MailboxClient::~MailboxClient() { ctx_.Cancel(); }

std::shared_ptr<MailboxClient> NewMailboxClient(std::shared_ptr<p2p::Host> host,
                                                std::shared_ptr<p2p::StreamProtocol> stream,
                                                std::string my_did, ClientTimings timings,
                                                asio::any_io_executor verify_on) {
  // Must be a shared_ptr: the operations call shared_from_this, which throws on an object that no
  // shared_ptr owns.
  return std::make_shared<MailboxClient>(std::move(host), std::move(stream), std::move(my_did),
                                         timings, std::move(verify_on));
}

void MailboxClient::SetPrimary(PeerId peer) {
  // Taken before peer is moved away; the log line is then written after the lock is released.
  std::string shown = shortPeer(peer);
  {
    std::unique_lock lock(mu_);
    primary_ = std::move(peer);
  }
  Log("📬 Primary mail server set: {}", shown);
}

void MailboxClient::SetMailServers(std::map<std::string, PeerId> servers) {
  std::unique_lock lock(mu_);
  mail_servers_ = std::move(servers);
}

PeerId MailboxClient::Primary() const {
  // Returns a copy, so callers can keep using it across a co_await without the lock.
  std::shared_lock lock(mu_);
  return primary_;
}

void MailboxClient::Start() {
  // Each call spawns a further loop, so call it once per client.
  asio::co_spawn(host_->Libp2pHost().Executor(), pullLoop(),
                 [](std::exception_ptr e) { logTaskFailure("pull loop", e); });
  Log("📬 Mailbox client started (pull interval: {})",
      FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(timings_.pull_interval)));
}

// The running loop holds a reference to the client, so dropping all others does not end it; this
// does. ctx_ is never replaced, so a stopped client cannot be started again.
void MailboxClient::Stop() { ctx_.Cancel(); }

// ---- exchanges ------------------------------------------------------------------------------

libp2p::Task<MailboxResponse> MailboxClient::exchange(Context ctx, PeerId server,
                                                      MailboxRequest req, std::string open_context,
                                                      const char* what) {
  auto self = shared_from_this();
  // One deadline covers opening, sending and reading together. With the default 15 s, a stream
  // that takes 4 s to open leaves 11 s for the request and the answer.
  ReleaseContext dl{Context::WithTimeout(ctx, timings_.exchange)};
  auto opened = co_await host_->Libp2pHost().NewStream(dl.ctx, server, protocols(),
                                                       libp2p::host::NewStreamOptions{.allow_limited = true});
  if (!opened) co_return wrap(open_context, opened.error());
  auto s = opened.value();
  auto sent = co_await RunWithContext<void>(dl.ctx, SendJSON(*s, req));
  if (!sent) {
    // The request may be half written, so the stream is aborted and not just closed.
    s->Reset();
    s->Close();
    co_return wrap(fmt::format("send {} request", what), sent.error());
  }
  MailboxResponse resp;
  auto got = co_await RunWithContext<void>(dl.ctx, RecvJSON(*s, &resp));
  // Closed before the result is looked at, so that a failed read closes the stream too.
  s->Close();
  if (!got) co_return wrap(fmt::format("read {} response", what), got.error());
  co_return resp;
}

// to_primary changes only the log lines and the text of the open error; the request is the same
// either way.
libp2p::Task<void> MailboxClient::deliver(Context ctx, PeerId server, std::string receiver_did,
                                          Envelope env, bool to_primary) {
  auto self = shared_from_this();
  std::string bin;
  if (!env.SerializeToString(&bin)) {
    co_return wrap("marshal envelope", Error("proto: cannot marshal envelope"));
  }
  MailboxRequest req;
  req.Op = kOpStore;
  req.ReceiverDID = receiver_did;
  req.Envelope.assign(bin.begin(), bin.end());
  // req holds the bytes now, so this copy need not stay in memory while the exchange waits.
  bin = std::string();
  std::string id = LogSafe(CutBytes(env.message_id(), 16));
  std::string open_context = "open mailbox stream";
  if (to_primary) {
    Log("📬 Deliver {} to {}", id, shortPeer(server));
  } else {
    open_context = fmt::format("open mailbox stream to {}", shortPeer(server));
  }
  auto resp = co_await exchange(std::move(ctx), server, std::move(req), open_context, "store");
  if (!resp) co_return resp.error();
  // The exchange itself worked but the server refused the envelope. This comes back as kProtocol,
  // apart from the errors of opening, sending and reading.
  if (resp.value().Status == kStatusError) {
    co_return Error(fmt::format("store failed: {}", resp.value().Error), ErrorKind::kProtocol);
  }
  if (to_primary) {
    Log("📬 Delivered mail for {}: {}", LogSafe(CutBytes(receiver_did, 20)), id);
  } else {
    Log("📬 Delivered mail to Mail Server {} for {}: {}", shortPeer(server),
        LogSafe(CutBytes(receiver_did, 20)), id);
  }
  co_return Ok();
}

libp2p::Task<void> MailboxClient::Deliver(Context ctx, std::string receiver_did, Envelope env) {
  // Read once, so a SetPrimary during the delivery does not affect it.
  PeerId primary = Primary();
  if (primary.empty()) co_return noMailServer();
  co_return co_await deliver(std::move(ctx), std::move(primary), std::move(receiver_did),
                             std::move(env), true);
}

libp2p::Task<void> MailboxClient::DeliverTo(Context ctx, PeerId server, std::string receiver_did,
                                            Envelope env) {
  co_return co_await deliver(std::move(ctx), std::move(server), std::move(receiver_did),
                             std::move(env), false);
}

libp2p::Task<void> MailboxClient::DeliverToDID(Context ctx, std::string receiver_did,
                                               Envelope env) {
  co_return co_await Deliver(std::move(ctx), std::move(receiver_did), std::move(env));
}

// ---- pulls ----------------------------------------------------------------------------------

asio::awaitable<bool> MailboxClient::enterPull(const Context& ctx) {
  using namespace asio::experimental::awaitable_operators;
  // A loop, because leavePull wakes all waiters at once. If A holds the gate while B and C wait,
  // A's leaving wakes both; the first to resume takes the gate and the other finds it busy and
  // waits again. Nothing suspends between the last check of busy and setting it, so on the one
  // network thread two pulls cannot both get in.
  while (gate_->busy) {
    if (ctx.Done()) co_return false;
    auto woke =
        co_await (gate_->wake.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx.Wait());
    // Index 1 is ctx.Wait(): the context ended before the gate came free.
    if (woke.index() == 1) co_return false;
  }
  gate_->busy = true;
  co_return true;
}

void MailboxClient::leavePull() {
  gate_->busy = false;
  // Cancelling completes the pending waits but leaves the expiry at its maximum, so the timer can
  // be waited on again without being reset.
  gate_->wake.cancel();
}

asio::awaitable<void> MailboxClient::verifyBatch(Batch* batch) {
  // The same check as for an envelope that arrives on a direct stream.
  std::vector<Result<bool>> verdicts;
  // verdicts[i] belongs to batch->mail[i]. It is true for a good or anonymous envelope, false for
  // a wrong signature, and an error when the check could not be carried out; the last two are both
  // dropped below.
  verdicts.reserve(batch->mail.size());
  auto check = [&] {
    for (const auto& env : batch->mail) {
      verdicts.push_back(env.sender_did().empty() ? Result<bool>(true)
                                                  : p2p::VerifyEnvelopeSimple(env));
    }
  };
  if (verify_on_) {
    auto net = co_await asio::this_coro::executor;
    // Resumes this coroutine on verify_on_, so that checking a large batch does not hold up the
    // network thread.
    co_await asio::post(asio::bind_executor(verify_on_, asio::use_awaitable));
    check();
    // Back to the network executor before going on: gate_ and the streams used after this belong
    // to it.
    co_await asio::post(asio::bind_executor(net, asio::use_awaitable));
  } else {
    check();
  }
  std::vector<Envelope> kept;
  kept.reserve(batch->mail.size());
  for (size_t i = 0; i < batch->mail.size(); i++) {
    Envelope& env = batch->mail[i];
    if (verdicts[i] && verdicts[i].value()) {
      // The ID is copied before env is moved from, and it outlives the mail, which PullAndHandle
      // gives away before acknowledging. For a good envelope a, a forged b and an anonymous c,
      // mail and accepted end as a, c and forged as b.
      batch->accepted.push_back(env.message_id());
      kept.push_back(std::move(env));
      continue;
    }
    std::string why = verdicts[i] ? "invalid signature" : verdicts[i].error().message();
    Log("⚠️ Dropped offline message {} from {}: {}", LogSafe(CutBytes(env.message_id(), 16)),
        LogSafe(CutBytes(env.sender_did(), 30)), why);
    batch->forged.push_back(env.message_id());
  }
  batch->mail = std::move(kept);
}

libp2p::Task<MailboxClient::Batch> MailboxClient::pullBatch(Context ctx) {
  auto self = shared_from_this();
  PeerId primary = Primary();
  if (primary.empty()) co_return noMailServer();
  MailboxRequest req;
  req.Op = kOpFetch;
  req.ReceiverDID = my_did_;
  auto resp =
      co_await exchange(std::move(ctx), primary, std::move(req), "open mailbox stream", "fetch");
  if (!resp) co_return resp.error();
  Batch batch;
  if (resp.value().Status == kStatusEmpty) co_return batch;
  for (const auto& bin : resp.value().Messages) {
    Envelope env;
    // A message that does not parse yields no ID to acknowledge it by. It is logged and skipped,
    // and the rest of the batch goes on.
    if (!env.ParseFromArray(bin.data(), static_cast<int>(bin.size()))) {
      Log("📬 Failed to unmarshal envelope: {}", "proto: cannot parse invalid wire-format data");
      continue;
    }
    batch.mail.push_back(std::move(env));
  }
  // The envelopes are decoded, so the raw bytes can go before the signature checks.
  resp.value().Messages.clear();
  co_await verifyBatch(&batch);
  if (!batch.mail.empty()) Log("📬 Pulled {} offline messages", batch.mail.size());
  co_return batch;
}

libp2p::Task<std::vector<Envelope>> MailboxClient::Pull(Context ctx) {
  auto self = shared_from_this();
  if (!co_await enterPull(ctx)) co_return ctx.Err();
  // Gives up the gate on every way out, exceptions included. It is declared only after enterPull
  // succeeded, since a caller that never got the gate must not release another's, and after self,
  // so the client still exists when its destructor runs.
  struct Leave {
    MailboxClient* c;
    ~Leave() { c->leavePull(); }
  } leave{this};
  auto batch = co_await pullBatch(std::move(ctx));
  if (!batch) co_return batch.error();
  // The accepted IDs are left out on purpose: the caller has not handled that mail yet, so the
  // server has to keep it.
  if (!batch.value().forged.empty()) co_await ackMessages(std::move(batch.value().forged));
  co_return std::move(batch.value().mail);
}

libp2p::Task<size_t> MailboxClient::PullAndHandle(Context ctx) {
  auto self = shared_from_this();
  if (!co_await enterPull(ctx)) co_return ctx.Err();
  struct Leave {
    MailboxClient* c;
    ~Leave() { c->leavePull(); }
  } leave{this};
  auto batch = co_await pullBatch(std::move(ctx));
  if (!batch) co_return batch.error();
  Batch& b = batch.value();
  // Counted before the mail is moved into the callback.
  size_t handed = b.mail.size();
  if (!b.mail.empty() && on_mail_) {
    // A callback that throws leaves the batch unacknowledged on the server.
    asio::awaitable<void> call = on_mail_(std::move(b.mail));
    co_await std::move(call);
  }
  // Reached only once the callback has returned. For a batch of two accepted envelopes and one
  // forged, the callback gets two, the acknowledgement carries three IDs and the result is 2.
  std::vector<std::string> ids = std::move(b.accepted);
  ids.insert(ids.end(), std::make_move_iterator(b.forged.begin()),
             std::make_move_iterator(b.forged.end()));
  if (!ids.empty()) co_await ackMessages(std::move(ids));
  co_return handed;
}

asio::awaitable<void> MailboxClient::ackMessages(std::vector<std::string> ids) {
  auto self = shared_from_this();
  PeerId primary = Primary();
  if (primary.empty()) co_return;
  // Derived from ctx_ and not from the puller's context: a caller that gives up after its mail was
  // handled does not stop the acknowledgement, but Stop does.
  ReleaseContext dl{Context::WithTimeout(ctx_, timings_.ack)};
  auto opened = co_await host_->Libp2pHost().NewStream(dl.ctx, primary, protocols(),
                                                       libp2p::host::NewStreamOptions{.allow_limited = true});
  // Failures are dropped here and below. Mail that was not acknowledged stays on the server and
  // comes with a later pull.
  if (!opened) co_return;
  auto s = opened.value();
  MailboxRequest req;
  req.Op = kOpAck;
  req.ReceiverDID = my_did_;
  req.MessageIDs = std::move(ids);
  if (auto sent = co_await RunWithContext<void>(dl.ctx, SendJSON(*s, req)); !sent) {
    s->Reset();
    s->Close();
    co_return;
  }
  // The answer is not examined, but waiting for it keeps the stream open until the server has
  // replied or the deadline passes.
  MailboxResponse ignored;
  (void)co_await RunWithContext<void>(dl.ctx, RecvJSON(*s, &ignored));
  s->Close();
}

// ---- pull loop ------------------------------------------------------------------------------

asio::awaitable<void> MailboxClient::pullLoop() {
  using namespace asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Ticks count from the start, so the second pull comes one interval after Start.
  auto next_tick = std::chrono::steady_clock::now() + timings_.pull_interval;
  // The first wait is separate from the ticks: with the defaults, pulls come 5, 30 and 60 s after
  // the start.
  timer.expires_after(timings_.first_pull);
  for (;;) {
    auto woke = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx_.Wait());
    // Both are checked, because the timer can win the wait although the context has ended as well.
    if (woke.index() == 1 || ctx_.Done()) co_return;
    std::string failure;
    // Only exceptions are logged. An error result, such as having no primary set, is discarded and
    // the next tick tries again.
    try {
      (void)co_await PullAndHandle(ctx_);
    } catch (const std::exception& e) {
      // A callback that fails leaves its batch on the server; the loop goes on.
      failure = e.what();
    }
    if (!failure.empty()) Log("❌ mailbox offline mail handling failed: {}", failure);
    // A pull that overran its tick does not make up for the missed ones.
    auto now = std::chrono::steady_clock::now();
    while (next_tick <= now) next_tick += timings_.pull_interval;
    // With 30 s ticks, a pull that starts at 30 s and ends at 95 s moves next_tick from 30 through
    // 60 and 90 to 120. pull_interval must be positive, or the loop above would never get past
    // now.
    timer.expires_at(next_tick);
  }
}

}  // namespace qov::mailbox
