/*
 * Runs a GossipSub state machine over the host's streams with coroutines on the host's executor.
 * Bytes from a peer pass from serveInbound through readLoop to handleFrame, where state_ names the
 * messages to check; those that verify and are accepted go to the subscriptions' queues. Outgoing
 * RPCs wait in state_ until flush wakes the writeLoop of a peer, which is why a join, a publish or
 * a handled frame is followed by flush. The coroutines share conns_, whose entries can vanish
 * during a suspension, so they look the peer up again afterwards. Timers parked at the maximum
 * time serve as signals: cancelling one resumes its waiter.
 */
#include <algorithm>
#include <exception>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/libp2p/pubsub/pubsub.h"
#include "pkg/util/log.h"
#include "pkg/util/spawn.h"

namespace qov::libp2p::pubsub {

namespace {

using namespace asio::experimental::awaitable_operators;

// Streams to one peer we open in a row after failures, before waiting for a new connection.
constexpr int kMaxOpens = 3;
// Inbound streams read at once from one peer; a newer one replaces the oldest.
constexpr size_t kMaxInbound = 2;
constexpr size_t kReadChunk = 64 * 1024;
// Messages in one frame from which their signature checks are shared with the worker.
constexpr size_t kShareFrom = 4;
// Room kept in a frame for the RPC's own fields around one message.
constexpr size_t kFrameOverhead = 64;

uint64_t initialSeqno() {
  // Starting from the wall clock in nanoseconds keeps seqnos increasing across restarts, as
  // go-libp2p-pubsub and js-libp2p do.
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

// ---- subscription -----------------------------------------------------------------------------

Subscription::Subscription(Private, std::weak_ptr<Router> r, std::string topic,
                           asio::any_io_executor ex, size_t buffer)
    : router_(std::move(r)), topic_(std::move(topic)), buffer_(buffer), waiter_(ex) {}

Task<Message> Subscription::Next(Context ctx) {
  for (;;) {
    // The queue is looked at before the flag, so messages already queued are still handed out
    // after a cancel, and the error comes once it is empty.
    if (!queue_.empty()) {
      Message m = std::move(queue_.front());
      queue_.pop_front();
      co_return m;
    }
    if (cancelled_) co_return Error("subscription cancelled", ErrorKind::kCanceled);
    if (ctx.Done()) co_return ctx.Err();
    waiter_.expires_at(asio::steady_timer::time_point::max());
    // as_tuple turns the timer's cancellation into a plain result instead of an exception.
    // Whatever ended the wait, the loop checks queue, flag and context again.
    co_await (waiter_.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx.Wait());
  }
}

void Subscription::Cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  wake();
  if (auto r = router_.lock()) r->unsubscribe(this);
}

void Subscription::push(const Message& m) {
  if (cancelled_) return;
  if (queue_.size() >= buffer_) {
    // The count is tested before it is raised, so the log line appears at drops 1, 1001, 2001 and
    // so on. The new message is the one lost; what is queued stays.
    if (dropped_++ % 1000 == 0) {
      Log("pubsub: subscriber too slow on topic {}, dropped {} messages", topic_, dropped_);
    }
    return;
  }
  queue_.push_back(m);
  wake();
}

void Subscription::wake() { waiter_.cancel(); }

// ---- topic ------------------------------------------------------------------------------------

Result<std::shared_ptr<Subscription>> Topic::Subscribe() {
  auto r = router_.lock();
  if (!r || r->closed_) return Error("router closed", ErrorKind::kClosed);
  if (closed_) return Error("topic is closed", ErrorKind::kClosed);
  auto sub = std::make_shared<Subscription>(Subscription::Private{}, router_, name_,
                                            r->host_.Executor(), r->opts_.subscription_buffer);
  auto& list = r->subs_[name_];
  list.push_back(sub);
  // Only the first subscription joins the topic in state_; later ones just share the list.
  // unsubscribe mirrors this by leaving when the list becomes empty.
  if (list.size() == 1) {
    r->state_.Join(name_, Clock::now());
    r->flush();
  }
  return sub;
}

Task<void> Topic::Publish(Context ctx, Bytes data) {
  // This strong reference keeps the router alive while the coroutine waits for room in publish.
  auto r = router_.lock();
  if (!r || r->closed_) co_return Error("router closed", ErrorKind::kClosed);
  if (closed_) co_return Error("topic is closed", ErrorKind::kClosed);
  co_return co_await r->publish(std::move(ctx), name_, std::move(data));
}

std::vector<PeerId> Topic::ListPeers() const {
  auto r = router_.lock();
  if (!r) return {};
  return r->state_.TopicPeers(name_);
}

Result<void> Topic::Close() {
  if (closed_) return Ok();
  auto r = router_.lock();
  if (!r) {
    closed_ = true;
    return Ok();
  }
  return r->closeTopic(this);
}

// ---- router -----------------------------------------------------------------------------------

Result<std::shared_ptr<Router>> Router::New(Host& host, Context ctx, Options opts) {
  if (!opts.signing_key) return Error("signing key required", ErrorKind::kInvalidArgument);
  if (PeerId::FromPublicKey(opts.signing_key->GetPublic()) != host.ID()) {
    return Error("signing key does not belong to the host", ErrorKind::kInvalidArgument);
  }
  auto r = std::make_shared<Router>(Private{}, host, std::move(ctx), std::move(opts));
  // start needs weak_from_this and shared_from_this, which work only once a shared_ptr owns the
  // router, so it cannot be part of the constructor.
  r->start();
  return r;
}

// ctx_ is a child of the caller's context, so Close can cancel it without ending the caller's own.
// state_ reads opts_ rather than the moved-from opts, which relies on opts_ being declared before
// state_.
Router::Router(Private, Host& host, Context ctx, Options opts)
    : host_(host),
      ctx_(Context::WithCancel(ctx)),
      opts_(std::move(opts)),
      state_(opts_.config, host.ID(), opts_.seed.value_or(std::random_device{}())),
      seqno_(initialSeqno()),
      room_(host.Executor(), asio::steady_timer::time_point::max()) {}

Router::~Router() { ctx_.Cancel(); }

void Router::start() {
  std::weak_ptr<Router> weak = weak_from_this();
  // The host's handlers hold only a weak pointer, so they do not keep the router alive. serve
  // captures nothing and takes its values as parameters, because a coroutine copies its parameters
  // into its frame but not a lambda's captures.
  auto serve = [](std::weak_ptr<Router> w, std::shared_ptr<Stream> s) -> asio::awaitable<void> {
    auto self = w.lock();
    if (!self || self->closed_) co_return;
    co_await self->serveInbound(std::move(s));
  };
  for (const auto& proto : opts_.protocols) {
    host_.SetStreamHandler(proto,
                           [weak, serve](std::shared_ptr<Stream> s) { return serve(weak, s); });
  }
  host_.Subscribe([weak](const HostEvent& ev) {
    if (auto self = weak.lock()) self->onEvent(ev);
  });
  spawn(heartbeatLoop());
  auto watch = [](std::shared_ptr<Router> self) -> asio::awaitable<void> {
    co_await self->ctx_.Wait();
    self->Close();
  };
  // The watcher owns a strong reference, so the router lives until ctx_ ends, even if the caller
  // drops its pointer. If Close was what cancelled ctx_, the second Close returns at once.
  asio::co_spawn(host_.Executor(), watch(shared_from_this()), [](std::exception_ptr) {});
  // Peers connected before the event subscription above would otherwise get no stream until their
  // next event.
  for (const auto& p : host_.ConnectedPeers()) maybeOpen(p);
}

void Router::spawn(asio::awaitable<void> task) {
  SpawnTask(host_.Executor(), std::move(task), shared_from_this(), "pubsub");
}

void Router::Close() {
  if (closed_) return;
  // Set before anything is cancelled, since the coroutines woken below test this flag to decide
  // whether to stop.
  closed_ = true;
  ctx_.Cancel();
  for (const auto& proto : opts_.protocols) host_.RemoveStreamHandler(proto);
  for (auto& [p, c] : conns_) {
    if (c.out) c.out->Close();
    for (auto& s : c.in) s->Close();
    if (c.wake) c.wake->cancel();
  }
  conns_.clear();
  room_.cancel();
  for (auto& [topic, list] : subs_) {
    for (auto& s : list) {
      // The flag is set directly: Subscription::Cancel would call unsubscribe, which erases from
      // the very list and map being walked here.
      s->cancelled_ = true;
      s->wake();
    }
  }
  subs_.clear();
  for (auto& [name, t] : topics_) t->closed_ = true;
  topics_.clear();
}

Result<std::shared_ptr<Topic>> Router::Join(const std::string& topic) {
  if (closed_) return Error("router closed", ErrorKind::kClosed);
  if (topics_.contains(topic)) return Error("topic already exists");
  auto t = std::make_shared<Topic>(Topic::Private{}, weak_from_this(), topic);
  topics_[topic] = t;
  return t;
}

std::vector<std::string> Router::Topics() const {
  std::vector<std::string> out;
  for (const auto& [name, t] : topics_) out.push_back(name);
  return out;
}

Result<void> Router::closeTopic(Topic* t) {
  auto s = subs_.find(t->name_);
  if (s != subs_.end() && !s->second.empty()) {
    return Error("cannot close topic: outstanding subscriptions");
  }
  auto it = topics_.find(t->name_);
  // Compares the handle and not just the name, so that closing one Topic cannot remove a different
  // one joined under the same name.
  if (it != topics_.end() && it->second.get() == t) topics_.erase(it);
  t->closed_ = true;
  return Ok();
}

void Router::unsubscribe(Subscription* sub) {
  auto it = subs_.find(sub->topic_);
  if (it == subs_.end()) return;
  std::erase_if(it->second, [&](const auto& s) { return s.get() == sub; });
  // With two subscriptions, cancelling the first stops here and the topic stays joined; cancelling
  // the second goes on to Leave.
  if (!it->second.empty()) return;
  subs_.erase(it);
  if (closed_) return;
  state_.Leave(sub->topic_, Clock::now());
  flush();
}

Task<void> Router::publish(Context ctx, std::string topic, Bytes data) {
  if (closed_) co_return Error("router closed", ErrorKind::kClosed);
  if (ctx.Done()) co_return ctx.Err();
  // The number is used up even if the message proves too large below, so seqnos may have gaps but
  // do not repeat within a run.
  uint64_t seqno = ++seqno_;
  auto msg = std::make_shared<pb::Message>(
      NewSignedMessage(*opts_.signing_key, host_.ID(), topic, data, seqno));
  size_t size = msg->ByteSizeLong();
  // size is the whole encoded message, with topic, key material and signature, not just data. With
  // a max_frame of 1000, a message of 936 bytes passes and one of 937 is refused.
  if (size + kFrameOverhead > opts_.config.limits.max_frame) {
    co_return Error(fmt::format("message too large ({} bytes)", size), ErrorKind::kLimit);
  }
  std::string id = MessageID(host_.PublicKey(), AsBytes(msg->seqno()));
  MessagePtr ptr = std::move(msg);
  state_.Publish(ptr, id, Clock::now());
  deliver(Message{ptr, id, host_.ID(), host_.ID()});
  flush();
  // The message is already queued and delivered locally at this point. A context error from here
  // does not take it back, and publishing again would send a second message with a new seqno.
  co_return co_await waitForRoom(std::move(ctx));
}

bool Router::congested() const {
  auto now = Clock::now();
  for (const auto& [p, c] : conns_) {
    // Without a stream, or with a write stuck for a while, the peer is not waited for.
    if (!c.out || (c.writing && now - c.write_since >= opts_.publish_stall)) continue;
    // One slow peer is enough to hold publishers back. With the default mark of 65536 bytes,
    // exactly that much pending still passes and one byte more does not.
    if (state_.PendingBytes(p) > opts_.publish_high_water) return true;
  }
  return false;
}

Task<void> Router::waitForRoom(Context ctx) {
  // Room is judged afresh on each wake, because a finished write of one peer says nothing about
  // the others. If the router closes meanwhile, the result is still Ok.
  while (!closed_ && congested()) {
    if (ctx.Done()) co_return ctx.Err();
    // Woken by a finished write, or by the stall bound, after which that writer is not waited for.
    asio::steady_timer stall(host_.Executor(), opts_.publish_stall);
    co_await (room_.async_wait(asio::as_tuple(asio::use_awaitable)) ||
              stall.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx.Wait());
  }
  co_return Ok();
}

void Router::deliver(const Message& m) {
  auto it = subs_.find(m.Topic());
  if (it == subs_.end()) return;
  // push only schedules the reader through its timer and never resumes it inline, so no subscriber
  // can change this list during the loop.
  for (auto& s : it->second) s->push(m);
}

void Router::flush() {
  for (const auto& p : state_.TakeDirty()) {
    auto it = conns_.find(p);
    // A peer without a timer has no writer yet. Nothing is lost, since writeLoop checks for
    // pending data before it first sleeps.
    if (it != conns_.end() && it->second.wake) it->second.wake->cancel();
  }
}

// ---- peers ------------------------------------------------------------------------------------

void Router::onEvent(const HostEvent& ev) {
  if (closed_ || ev.peer.empty()) return;
  switch (ev.kind) {
    case HostEvent::kConnected:
      maybeOpen(ev.peer);
      break;
    case HostEvent::kIdentified:
    case HostEvent::kProtocolsUpdated:
      // Gives a peer whose attempt on kConnected failed another try, but only once it is known to
      // speak one of our protocols.
      if (!host_.Peers().SupportsProtocols(ev.peer, opts_.protocols).empty()) maybeOpen(ev.peer);
      break;
    case HostEvent::kDisconnected:
      // A peer may have several connections; it is dropped only when the last one has gone.
      if (host_.ConnectednessTo(ev.peer) == Connectedness::kNotConnected) dropPeer(ev.peer);
      break;
    case HostEvent::kLocalAddrsUpdated:
    case HostEvent::kReachabilityChanged:
      break;
  }
}

void Router::maybeOpen(const PeerId& p) {
  if (closed_ || p == host_.ID()) return;
  Conn& c = conns_[p];
  if (c.out || c.opening || c.opens >= kMaxOpens) return;
  c.opening = true;
  // Counts attempts, successful or not, and is never lowered. After three, the peer gets no new
  // stream until dropPeer erases its entry and a later connection starts from zero.
  c.opens++;
  spawn(openStream(p));
}

asio::awaitable<void> Router::openStream(PeerId p) {
  Context c = Context::WithTimeout(ctx_, opts_.open_timeout);
  auto r = co_await RunWithContext(ctx_, host_.NewStream(c, p, opts_.protocols));
  auto it = conns_.find(p);
  // Cleared before the failure check; otherwise a failed attempt would block maybeOpen for this
  // peer for good.
  if (it != conns_.end()) it->second.opening = false;
  if (!r) co_return;
  std::shared_ptr<Stream> s = std::move(r).value();
  auto kind = KindOfProtocol(s->Protocol());
  // The peer may have left while the stream was opening. Adding it now would leave state that no
  // further disconnect event would remove.
  if (closed_ || !kind || it == conns_.end() ||
      host_.ConnectednessTo(p) != Connectedness::kConnected) {
    s->Reset();
    co_return;
  }
  it->second.out = s;
  if (!it->second.wake) it->second.wake = std::make_unique<asio::steady_timer>(host_.Executor());
  // Done before writeLoop starts, which finds whatever these calls leave pending on its first
  // pass, without a flush.
  state_.AddPeer(p, *kind, s->Conn().outbound);
  state_.Greet(p);
  co_await writeLoop(p, s);
}

asio::awaitable<void> Router::writeLoop(PeerId p, std::shared_ptr<Stream> s) {
  for (;;) {
    auto it = conns_.find(p);
    // A loop serves exactly one stream: if the peer was dropped and came back, out is another
    // stream with its own loop, and this one ends.
    if (closed_ || it == conns_.end() || it->second.out != s) co_return;
    if (state_.HasPending(p)) {
      pb::RPC rpc = state_.TakePending(p);
      for (auto& part : SplitRPC(std::move(rpc), opts_.config.limits.max_frame)) {
        Bytes frame = EncodeFrame(part);
        it->second.writing = true;
        it->second.write_since = Clock::now();
        auto w = co_await s->Write(frame);
        // Also done after a failed write. Waiters resume later on this same executor, so they see
        // the writing flag as updated below.
        room_.cancel();
        it = conns_.find(p);
        if (it == conns_.end() || it->second.out != s) {
          if (!w) s->Reset();
          co_return;
        }
        it->second.writing = false;
        if (!w) {
          s->Reset();
          // maybeOpen does nothing while out is set, so it must be cleared first. The parts of
          // this RPC not yet written are lost with the stream.
          it->second.out.reset();
          // Still connected (e.g. a duplicate connection went away): open a new stream;
          // otherwise the disconnect event removes the peer.
          if (host_.ConnectednessTo(p) == Connectedness::kConnected) maybeOpen(p);
          co_return;
        }
      }
      continue;
    }
    // The reference must not be used after the wait: dropPeer or Close may have destroyed the
    // timer. The loop starts over with a new lookup instead.
    asio::steady_timer& wake = *it->second.wake;
    wake.expires_at(asio::steady_timer::time_point::max());
    co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void Router::dropPeer(const PeerId& p) {
  state_.RemovePeer(p);
  auto it = conns_.find(p);
  if (it == conns_.end()) return;
  if (it->second.out) it->second.out->Reset();
  for (auto& s : it->second.in) s->Reset();
  if (it->second.wake) it->second.wake->cancel();
  // The peer's coroutines are not waited for. They wake from the resets and the cancelled timer,
  // find no entry and return.
  conns_.erase(it);
}

asio::awaitable<void> Router::serveInbound(std::shared_ptr<Stream> s) {
  PeerId p = s->Conn().remote_peer;
  auto kind = KindOfProtocol(s->Protocol());
  if (!kind || p == host_.ID()) co_return;
  // Our own outbound stream may have added the peer already.
  if (!state_.HasPeer(p)) state_.AddPeer(p, *kind, s->Conn().outbound);
  Conn& c = conns_[p];
  if (c.in.size() >= kMaxInbound) {
    // With two streams open, a third resets the first. That stream's serveInbound then finds
    // nothing left to erase, which does no harm.
    c.in.front()->Reset();
    c.in.erase(c.in.begin());
  }
  c.in.push_back(s);
  // Inbound streams are only read; what we send goes out on a stream of our own.
  maybeOpen(p);
  flush();
  co_await readLoop(p, s);
  auto it = conns_.find(p);
  if (it != conns_.end()) std::erase(it->second.in, s);
}

asio::awaitable<void> Router::readLoop(PeerId p, std::shared_ptr<Stream> s) {
  FrameReader frames(opts_.config.limits.max_frame);
  std::vector<uint8_t> buf(kReadChunk);
  for (;;) {
    auto n = co_await s->ReadSome(buf);
    if (!n || closed_) co_return;
    frames.Feed(BytesView(buf).first(n.value()));
    // One read may bring several frames or only part of one, so complete frames are drained before
    // reading on. An empty result means more bytes are needed.
    for (;;) {
      auto f = frames.Next();
      if (!f) {
        // The framing is lost: nothing further on this stream can be trusted.
        state_.ReportMalformed(p);
        s->Reset();
        co_return;
      }
      if (!f.value()) break;
      // The next read waits until this frame is handled, so a peer sending faster than we verify
      // is slowed by its own stream.
      co_await handleFrame(p, *f.value());
      if (closed_) co_return;
    }
  }
}

asio::awaitable<void> Router::handleFrame(PeerId p, BytesView body) {
  if (state_.Graylisted(p)) co_return;
  auto rpc = DecodeRPC(body, opts_.config.limits);
  if (!rpc) {
    state_.ReportMalformed(p);
    co_return;
  }
  std::vector<Candidate> cands = state_.HandleRPC(p, std::move(rpc).value(), Clock::now());
  if (!cands.empty()) {
    std::vector<char> ok;
    // Three candidates are checked inline; four are split two and two.
    if (opts_.verify_executor && cands.size() >= kShareFrom) {
      co_await verifyShared(cands, ok);
    } else {
      ok.resize(cands.size());
      for (size_t i = 0; i < cands.size(); i++) {
        ok[i] = VerifySignature(*cands[i].msg, cands[i].info.key);
      }
    }
    if (closed_) co_return;
    for (size_t i = 0; i < cands.size(); i++) {
      if (!ok[i]) {
        state_.Reject(cands[i]);
        continue;
      }
      // Accept has the last word: a message with a valid signature can still be turned down, and
      // is then not delivered.
      if (state_.Accept(cands[i], Clock::now())) {
        deliver(Message{cands[i].msg, cands[i].info.id, cands[i].info.author, p});
      }
    }
  }
  // One flush covers the whole frame, and it is reached without candidates too, since HandleRPC
  // may have queued output.
  flush();
}

// A frame's batch is shared: the worker checks its first half while this thread checks the
// rest, so that one busy stream gets two cores. (A few messages are checked inline instead: two
// thread wake-ups cost more than the checks on a busy machine.) The candidates travel in a shared
// block, so the worker never touches this coroutine's frame.
asio::awaitable<void> Router::verifyShared(std::vector<Candidate>& cands, std::vector<char>& ok) {
  struct Shared {
    explicit Shared(asio::any_io_executor ex) : done(ex) {}
    std::vector<Candidate> cands;
    // char rather than bool, because vector<bool> packs bits and two threads writing neighbouring
    // results would race.
    std::vector<char> ok;
    asio::steady_timer done;
    bool finished = false;
  };
  auto sh = std::make_shared<Shared>(host_.Executor());
  sh->cands = std::move(cands);
  size_t n = sh->cands.size();
  sh->ok.resize(n);
  // The worker owns indexes below this and the network thread the rest, so no lock is needed. For
  // n = 5 the worker checks 2 and this thread 3.
  size_t worker = n / 2;
  asio::post(*opts_.verify_executor, [sh, worker, home = host_.Executor()] {
    for (size_t i = 0; i < worker; i++) {
      sh->ok[i] = VerifySignature(*sh->cands[i].msg, sh->cands[i].info.key);
    }
    // Posting back means finished and the timer are touched on the network thread only, and the
    // worker's results are visible there once finished is set.
    asio::post(home, [sh] {
      sh->finished = true;
      sh->done.cancel();
    });
  });
  for (size_t i = worker; i < n; i++) {
    sh->ok[i] = VerifySignature(*sh->cands[i].msg, sh->cands[i].info.key);
  }
  // The posted completion can run only after this coroutine suspends, so its cancel finds the wait
  // already begun.
  while (!sh->finished) {
    sh->done.expires_at(asio::steady_timer::time_point::max());
    co_await sh->done.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  cands = std::move(sh->cands);
  ok = std::move(sh->ok);
}

asio::awaitable<void> Router::heartbeatLoop() {
  asio::steady_timer timer(host_.Executor());
  while (!closed_) {
    // Counted from the end of the previous beat, so the first comes one interval after start and
    // slow beats do not pile up.
    timer.expires_after(opts_.config.heartbeat_interval);
    co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx_.Wait());
    if (closed_ || ctx_.Done()) co_return;
    state_.Heartbeat(Clock::now());
    flush();
  }
}

// ---- splitting --------------------------------------------------------------------------------

std::vector<pb::RPC> SplitRPC(pb::RPC rpc, size_t max_frame) {
  std::vector<pb::RPC> out;
  if (rpc.ByteSizeLong() + kFrameOverhead <= max_frame) {
    out.push_back(std::move(rpc));
    return out;
  }
  out.emplace_back();
  size_t size = 0;
  // Each entry costs its own size plus its tag and length prefix.
  auto room = [&](size_t entry) {
    size_t cost = entry + 16;
    // The size test lets an oversized entry use the current empty RPC instead of leaving an empty
    // one behind. With a max_frame of 1000 and entries of 400 bytes (cost 416), two fit (832 + 64
    // = 896) and the third opens a new RPC.
    if (size > 0 && size + cost + kFrameOverhead > max_frame) {
      out.emplace_back();
      size = 0;
    }
    size += cost;
    return &out.back();
  };
  // Entries keep their order, with subscriptions first, then control, then messages. std::move is
  // only a cast, so the size is read before the content moves.
  for (auto& s : *rpc.mutable_subscriptions()) {
    *room(s.ByteSizeLong())->add_subscriptions() = std::move(s);
  }
  if (rpc.has_control()) {
    pb::ControlMessage* c = rpc.mutable_control();
    for (auto& e : *c->mutable_ihave())
      *room(e.ByteSizeLong())->mutable_control()->add_ihave() = std::move(e);
    for (auto& e : *c->mutable_iwant())
      *room(e.ByteSizeLong())->mutable_control()->add_iwant() = std::move(e);
    for (auto& e : *c->mutable_graft())
      *room(e.ByteSizeLong())->mutable_control()->add_graft() = std::move(e);
    for (auto& e : *c->mutable_prune())
      *room(e.ByteSizeLong())->mutable_control()->add_prune() = std::move(e);
  }
  for (auto& m : *rpc.mutable_publish()) *room(m.ByteSizeLong())->add_publish() = std::move(m);
  return out;
}

}  // namespace qov::libp2p::pubsub
