/*
 * Runs topic subscriptions and publishing on top of a gossipsub router. Subscribe joins a topic,
 * records the topic, subscription and handler in maps under one lock, and starts a reader
 * coroutine that awaits the handler for one message at a time. Publish joins a topic on demand,
 * and PublishJSON encodes a value and goes through Publish. Close cancels the readers and waits
 * until their count, wg_, is back to 0.
 */
#include "pkg/p2p/pubsub.h"

#include <cmath>
#include <exception>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "pkg/util/gofmt.h"
#include "pkg/util/log.h"
#include "pkg/util/plain_json.h"

namespace qov::p2p {

using namespace libp2p;

namespace {

// JSON has no NaN or infinity: such a value cannot be written (the writer would put null).
// Walked without recursion, whatever the value's depth.
Result<void> checkFinite(const nlohmann::ordered_json& value) {
  // Children are pushed to and taken from the back, so the last bad value is the one named: for an
  // array of NaN and then infinity the error says +Inf.
  std::vector<const nlohmann::ordered_json*> todo{&value};
  while (!todo.empty()) {
    const auto* v = todo.back();
    todo.pop_back();
    if (v->is_number_float() && !std::isfinite(v->get<double>())) {
      double d = v->get<double>();
      return Error(std::string("json: unsupported value: ") + (std::isnan(d) ? "NaN" : d > 0 ? "+Inf" : "-Inf"));
    }
    if (v->is_structured()) {
      for (const auto& child : *v) todo.push_back(&child);
    }
  }
  return Ok();
}

}  // namespace

Result<std::shared_ptr<PubSubService>> NewPubSubServiceOn(Context ctx, libp2p::Host& host,
                                                          crypto::Ed25519PrivateKey key,
                                                          std::vector<PubSubOption> opts) {
  pubsub::Options o;
  o.signing_key = std::move(key);
  // Options run after the key is set, so one of them may replace it, and a later option can
  // override an earlier one.
  for (auto& opt : opts) opt(o);
  auto router = pubsub::Router::New(host, ctx, std::move(o));
  if (!router) return wrap("create gossipsub", router.error());
  return std::make_shared<PubSubService>(PubSubService::Private{}, router.value(), host);
}

Result<std::shared_ptr<PubSubService>> NewPubSubService(Context ctx, Host& host,
                                                        std::vector<PubSubOption> opts) {
  return NewPubSubServiceOn(std::move(ctx), host.Libp2pHost(), host.Libp2pHost().PrivateKey(),
                            std::move(opts));
}

PubSubService::PubSubService(Private, std::shared_ptr<pubsub::Router> ps, libp2p::Host& host)
    : ps_(std::move(ps)),
      host_(host),
      selfID_(host.ID()),
      wg_signal_(host.Executor()),
      // The readers' stop signal is the service's own, not derived from the caller's context.
      ctx_(Context::WithCancel(Context::Background())) {}

// Holding the lock from the check to the last insert keeps two calls for one topic from both
// joining it. A failure leaves the maps unchanged.
Result<void> PubSubService::Subscribe(Context, const std::string& topic, PubSubHandler handler) {
  std::unique_lock lock(mu_);
  if (topics_.contains(topic)) return Error(fmt::format("already subscribed to: {}", topic));
  auto t = ps_->Join(topic);
  if (!t) return wrap("join topic", t.error());
  auto sub = t.value()->Subscribe();
  if (!sub) {
    (void)t.value()->Close();
    return wrap("subscribe", sub.error());
  }
  topics_[topic] = t.value();
  subs_[topic] = sub.value();
  handlers_[topic] = std::move(handler);
  // Counted before the reader starts, so that its readerDone cannot come first.
  wg_++;
  // The captured self keeps the service alive for the reader, which uses its members. The
  // completion handler also runs after an exception, so that wg_ is lowered then too.
  asio::co_spawn(host_.Executor(), readLoop(topic, sub.value()),
                 [self = shared_from_this(), topic](std::exception_ptr e) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       Log("📡 PubSub readLoop ERROR topic={}: {}", LogSafe(topic), LogSafe(ex.what()));
                     }
                   }
                   self->readerDone();
                 });
  Log("📡 Subscribed to topic: {}", LogSafe(topic));
  return Ok();
}

asio::awaitable<void> PubSubService::readLoop(std::string topic,
                                              std::shared_ptr<pubsub::Subscription> sub) {
  for (;;) {
    if (ctx_.Done()) co_return;
    auto m = co_await sub->Next(ctx_);
    if (!m) {
      // The router stops with the root context at shutdown, before the service is closed; as
      // for a cancelled service, that ends the reader silently.
      if (!ctx_.Done() && !ps_->Closed()) {
        Log("📡 PubSub readLoop ERROR topic={}: {}", LogSafe(topic), LogSafe(m.error().message()));
      }
      co_return;
    }
    // Tests the peer that delivered the message, not the author in its from field.
    if (m.value().received_from == selfID_) continue;
    // Copied so that the lock is released before the handler is awaited: a handler may itself call
    // Subscribe or Unsubscribe, which take the lock exclusively.
    PubSubHandler handler;
    {
      std::shared_lock lock(mu_);
      auto it = handlers_.find(topic);
      if (it != handlers_.end()) handler = it->second;
    }
    // A topic joined through Publish has a null handler; its messages are read and dropped.
    if (!handler) continue;
    BytesView data = m.value().Data();
    co_await handler(m.value().received_from, m.value().from, topic, Bytes(data.begin(), data.end()));
  }
}

void PubSubService::readerDone() {
  std::unique_lock lock(mu_);
  if (--wg_ == 0) wg_signal_.cancel();
}

libp2p::Task<void> PubSubService::Publish(Context ctx, std::string topic, Bytes data) {
  std::shared_ptr<pubsub::Topic> t;
  {
    std::shared_lock lock(mu_);
    auto it = topics_.find(topic);
    if (it != topics_.end()) t = it->second;
  }
  if (!t) {
    // The topic then counts as subscribed, so a later Subscribe with a handler is refused until
    // Unsubscribe has removed it.
    auto r = Subscribe(ctx, topic, nullptr);
    if (!r) co_return wrap("join topic for publish", r.error());
    std::shared_lock lock(mu_);
    auto it = topics_.find(topic);
    if (it != topics_.end()) t = it->second;
  }
  if (!t) co_return Error("join topic for publish: topic left meanwhile");
  size_t n = data.size();
  auto r = co_await t->Publish(std::move(ctx), std::move(data));
  if (!r) co_return wrap("publish", r.error());
  Log("📤 Published to {} ({} bytes)", LogSafe(topic), n);
  co_return Ok();
}

libp2p::Task<void> PubSubService::PublishJSON(Context ctx, std::string topic,
                                              nlohmann::ordered_json value) {
  if (auto finite = checkFinite(value); !finite) co_return wrap("marshal", finite.error());
  std::string text;
  try {
    text = DumpJSON(value);
  } catch (const nlohmann::json::exception& e) {
    co_return wrap("marshal", Error(e.what()));
  }
  co_return co_await Publish(std::move(ctx), std::move(topic), ToBytes(text));
}

std::vector<std::string> PubSubService::ListTopics() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [name, t] : topics_) out.push_back(name);
  return out;
}

std::vector<PeerId> PubSubService::TopicPeers(const std::string& topic) const {
  std::shared_lock lock(mu_);
  auto it = topics_.find(topic);
  if (it == topics_.end()) return {};
  return it->second->ListPeers();
}

// Leaving an unknown topic succeeds. If closing the topic fails, it and its handler stay
// registered while the subscription is gone, so a second call goes straight to closing.
Result<void> PubSubService::Unsubscribe(const std::string& topic) {
  std::unique_lock lock(mu_);
  auto t = topics_.find(topic);
  if (t == topics_.end()) return Ok();
  auto s = subs_.find(topic);
  if (s != subs_.end()) {
    s->second->Cancel();
    subs_.erase(s);
  }
  auto r = t->second->Close();
  if (!r) return wrap("close topic", r.error());
  topics_.erase(t);
  handlers_.erase(topic);
  Log("📡 Unsubscribed from: {}", LogSafe(topic));
  return Ok();
}

// Must not be awaited from a message handler: the reader cannot return before its handler does, so
// wg_ would never reach 0.
asio::awaitable<void> PubSubService::Close() {
  ctx_.Cancel();
  {
    std::unique_lock lock(mu_);
    for (auto& [name, s] : subs_) s->Cancel();
    subs_.clear();
    for (auto& [name, t] : topics_) (void)t->Close();
    topics_.clear();
    handlers_.clear();
  }
  for (;;) {
    {
      std::shared_lock lock(mu_);
      if (wg_ == 0) break;
    }
    // A deadline that never comes: the last reader ends the wait by cancelling the timer, as_tuple
    // delivers that as a value instead of an exception, and the loop checks wg_ again.
    wg_signal_.expires_at(asio::steady_timer::time_point::max());
    co_await wg_signal_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace qov::p2p
