#include "tests/e2e/hostile_peer/peer.h"

#include <algorithm>
#include <cstdio>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/libp2p/protocol/ping/ping.h"
#include "pkg/mailbox/proto.h"
#include "pkg/p2p/ack.h"
#include "pkg/p2p/sign.h"
#include "pkg/p2p/stream_frame.h"
#include "pkg/util/bounded_json.h"

namespace qov::hostile {

using namespace asio::experimental::awaitable_operators;
namespace pubsub = libp2p::pubsub;

void Emit(const Json& line) {
  std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

Result<Target> ParseTarget(const std::string& addr) {
  auto slash = addr.rfind("/p2p/");
  if (slash == std::string::npos) return Error("target needs /p2p/<peer id>: " + addr);
  Target t;
  t.addr = addr;
  t.peer_text = addr.substr(slash + 5);
  QOV_TRY(t.peer, PeerId::Decode(t.peer_text));
  QOV_TRY(auto key, t.peer.ExtractPublicKey());
  QOV_TRY(t.did, identity::DIDFromPublicKey(key.raw()));
  return t;
}

Json AnswersJSON(const Answers& a) {
  Json out = Json::object();
  for (const auto& [k, v] : a) out[k] = v ? Json(*v) : Json(nullptr);
  return out;
}

Json DiscoveryMessage(const std::string& type, const std::string& sender, Json payload) {
  return Json{{"type", type}, {"senderId", sender}, {"payload", std::move(payload)}};
}

Json IdentityRecord(const identity::QOVIdentity& id, const std::string& name) {
  return Json{{"did", id.DID},
              {"peer_id", id.PeerID},
              {"name", name},
              {"description", name + " Agent"},
              {"capabilities", Json::array()},
              {"updated_at", 1700000000000}};
}

Envelope SignedEnvelope(const identity::QOVIdentity& id, std::string message_id, std::string text) {
  Envelope e;
  e.set_message_id(std::move(message_id));
  e.set_sender_did(id.DID);
  e.set_timestamp(1700000000000);
  e.mutable_agent_msg()->set_text(std::move(text));
  (void)p2p::SignEnvelopeSimple(e, id);
  return e;
}

pubsub::pb::Message AuthoredMessage(const identity::QOVIdentity& id, const std::string& topic,
                                    const std::string& data) {
  static std::mt19937_64 rng{std::random_device{}()};
  auto key = id.Libp2pPrivKey().value();
  auto author = PeerId::FromPublicKey(key.GetPublic());
  return pubsub::NewSignedMessage(key, author, topic, AsBytes(data), rng());
}

// ---- Peer -------------------------------------------------------------------------------------

Result<std::unique_ptr<Peer>> Peer::New(asio::any_io_executor ex,
                                        std::optional<identity::QOVIdentity> id) {
  std::unique_ptr<Peer> p(new Peer());
  if (id) {
    p->id_ = std::move(*id);
  } else {
    QOV_TRY(p->id_, identity::NewIdentity());
  }
  p2p::HostConfig cfg;
  cfg.ListenPort = 0;
  cfg.HostKey = p->id_.Libp2pPrivKey();
  QOV_TRY(p->host_, p2p::NewHost(p->life_, ex, cfg));
  p->wake_ = std::make_unique<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  Peer* self = p.get();
  p->host_->SetStreamHandler(
      [self](std::shared_ptr<libp2p::Stream> s) { return self->serveEnvelope(std::move(s)); });
  return p;
}

Peer::~Peer() {
  life_.Cancel();
  if (router_) router_->Close();
  (void)host_->Close();
}

std::string Peer::Addr() const {
  for (const auto& a : host_->Addrs()) {
    std::string text = a.ToString();
    if (text.starts_with("/ip4/127.0.0.1/")) return text + "/p2p/" + id_.PeerID;
  }
  auto all = host_->Addrs();
  return all.empty() ? "" : all.front().ToString() + "/p2p/" + id_.PeerID;
}

void Peer::wake() { wake_->cancel(); }

Task<void> Peer::waitFor(std::function<bool()> done, Context ctx) {
  for (;;) {
    if (done()) co_return Ok();
    if (ctx.Done()) co_return ctx.Err();
    co_await (wake_->async_wait(asio::as_tuple(asio::use_awaitable)) || ctx.Wait());
  }
}

Task<void> Peer::Connect(const Target& t) {
  Context ctx = Context::WithTimeout(life_, 15s);
  co_return co_await host_->ConnectString(ctx, t.addr);
}

Task<std::chrono::microseconds> Peer::Ping(const Target& t) {
  Context ctx = Context::WithTimeout(life_, 10s);
  QOV_CO_TRY(auto rtt, co_await libp2p::ping::Ping(host_->Libp2pHost(), ctx, t.peer));
  co_return std::chrono::duration_cast<std::chrono::microseconds>(rtt);
}

Result<void> Peer::Join(const std::string& topic) {
  if (!router_) {
    pubsub::Options o;
    o.signing_key = host_->Libp2pHost().PrivateKey();
    QOV_TRY(router_, pubsub::Router::New(host_->Libp2pHost(), life_, o));
  }
  if (topics_.contains(topic)) return Ok();
  QOV_TRY(auto t, router_->Join(topic));
  QOV_TRY(auto sub, t->Subscribe());
  topics_[topic] = t;
  subs_[topic] = sub;
  inbox_[topic];
  asio::co_spawn(host_->Libp2pHost().Executor(), readTopic(topic, sub), asio::detached);
  return Ok();
}

asio::awaitable<void> Peer::readTopic(std::string topic,
                                      std::shared_ptr<pubsub::Subscription> sub) {
  for (;;) {
    auto m = co_await sub->Next(life_);
    if (!m) co_return;
    if (m.value().received_from == host_->ID()) continue;  // our own
    inbox_[topic].push_back(std::move(m.value()));
    wake();
  }
}

bool Peer::KnowsInTopic(const std::string& topic, const PeerId& peer) const {
  if (!router_) return false;
  for (const auto& p : router_->ListPeers(topic)) {
    if (p == peer) return true;
  }
  return false;
}

Task<void> Peer::WaitTopicPeer(const std::string& topic, const PeerId& peer,
                               std::chrono::milliseconds limit) {
  Context ctx = Context::WithTimeout(life_, limit);
  asio::steady_timer tick(host_->Libp2pHost().Executor());
  while (!KnowsInTopic(topic, peer)) {
    if (ctx.Done()) co_return Error("peer " + peer.ToBase58() + " never joined " + topic);
    tick.expires_after(50ms);
    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return Ok();
}

Task<void> Peer::Publish(const std::string& topic, Bytes data) {
  QOV_CO_TRY(Join(topic));
  Context ctx = Context::WithTimeout(life_, 15s);
  auto t = topics_.at(topic);
  co_return co_await t->Publish(ctx, std::move(data));
}

Task<void> Peer::PublishJSON(const std::string& topic, const Json& value) {
  Bytes data = ToBytes(value.dump());
  co_return co_await Publish(topic, std::move(data));
}

const std::vector<pubsub::Message>& Peer::Inbox(const std::string& topic) { return inbox_[topic]; }

Task<void> Peer::WaitMessage(const std::string& topic, size_t from,
                             std::function<bool(const pubsub::Message&)> pred,
                             std::chrono::milliseconds limit) {
  Context ctx = Context::WithTimeout(life_, limit);
  auto& box = inbox_[topic];
  co_return co_await waitFor(
      [&] {
        for (size_t i = from; i < box.size(); i++) {
          if (pred(box[i])) return true;
        }
        return false;
      },
      ctx);
}

Task<Answers> Peer::Ask(const Target& t, std::vector<std::string> keys,
                        std::chrono::milliseconds limit) {
  QOV_CO_TRY(Join(kDiscoveryTopic));
  QOV_CO_TRY(co_await WaitTopicPeer(kDiscoveryTopic, t.peer, limit));
  // The last question is for a key that only this peer puts in the daemon's cache (its own
  // record, announced once before it first asks), so no answer to anybody else's question can
  // be taken for it.
  if (!announced_) {
    Json ann = DiscoveryMessage("announce", id_.PeerID,
                                Json{{"identity", IdentityRecord(id_, name_)}, {"seq", 1}});
    QOV_CO_TRY(co_await PublishJSON(kDiscoveryTopic, ann));
    announced_ = true;
  }
  std::string last = "/qov/did/" + id_.DID;
  size_t need = ++lasts_asked_;
  for (const auto& k : keys) {
    if (k == last) need = ++lasts_asked_;
  }
  auto& box = inbox_[kDiscoveryTopic];
  // Arguments are named before each co_await: g++ 12 mishandles temporaries beside one.
  for (const auto& k : keys) {
    Json query = DiscoveryMessage("query", id_.PeerID, Json{{"key", k}});
    QOV_CO_TRY(co_await PublishJSON(kDiscoveryTopic, query));
  }
  Json closing = DiscoveryMessage("query", id_.PeerID, Json{{"key", last}});
  QOV_CO_TRY(co_await PublishJSON(kDiscoveryTopic, closing));
  Answers answers;
  for (const auto& k : keys) answers[k] = std::nullopt;
  Context ctx = Context::WithTimeout(life_, limit);
  auto done = co_await waitFor(
      [&] {
        for (; scanned_ < box.size(); scanned_++) {
          const auto& m = box[scanned_];
          if (m.from != t.peer) continue;
          auto j = ParseBoundedJSON(m.Data());
          if (!j || !j.value().is_object() || j.value().value("type", "") != "response") continue;
          const Json& p = j.value()["payload"];
          if (!p.is_object() || !p.contains("key") || !p["key"].is_string()) continue;
          std::string key = p["key"];
          std::string value;
          if (p.contains("value") && p["value"].is_string()) {
            Bytes raw;
            if (Base64Decode(p["value"].get<std::string>(), &raw)) value = ToString(raw);
          }
          if (key == last) lasts_answered_++;
          if (auto a = answers.find(key); a != answers.end()) a->second = value;
          if (lasts_answered_ >= need) {
            scanned_++;
            return true;
          }
        }
        return false;
      },
      ctx);
  if (!done) co_return Error("the daemon did not answer the closing question within the limit");
  co_return answers;
}

// ---- envelopes and mail -----------------------------------------------------------------------

asio::awaitable<void> Peer::serveEnvelope(std::shared_ptr<libp2p::Stream> s) {
  auto frame = co_await p2p::ReadFrame(s, 10s);
  if (frame.kind != p2p::FrameResult::kFrame) co_return;
  Envelope env;
  if (!env.ParseFromArray(frame.body.data(), static_cast<int>(frame.body.size()))) co_return;
  if (auto acked = p2p::IsAckMessage(env)) {
    acks_.push_back(*acked);
    wake();
  }
}

Task<bool> Peer::SendEnvelope(const Target& t, Envelope env, std::chrono::milliseconds limit) {
  Context ctx = Context::WithTimeout(life_, limit);
  QOV_CO_TRY(auto s, co_await host_->NewQovStream(ctx, t.peer));
  QOV_CO_TRY(auto frame, p2p::EncodeEnvelopeFrame(env));
  auto written = co_await s->WriteAndClose(frame);
  if (!written) co_return wrap("write envelope", written.error());
  std::string id = env.message_id();
  auto acked = co_await waitFor(
      [&] { return std::find(acks_.begin(), acks_.end(), id) != acks_.end(); }, ctx);
  co_return static_cast<bool>(acked);
}

Task<mailbox::MailboxResponse> Peer::Mail(const Target& t, mailbox::MailboxRequest req) {
  Context ctx = Context::WithTimeout(life_, 15s);
  std::vector<std::string> protos = {mailbox::kMailboxProtocol};
  QOV_CO_TRY(auto s, co_await host_->Libp2pHost().NewStream(ctx, t.peer, protos));
  auto sent = co_await RunWithContext<void>(ctx, mailbox::SendJSON(*s, req));
  if (!sent) {
    s->Reset();
    co_return wrap("send request", sent.error());
  }
  mailbox::MailboxResponse resp;
  auto got = co_await RunWithContext<void>(ctx, mailbox::RecvJSON(*s, &resp));
  s->Close();
  if (!got) co_return wrap("read response", got.error());
  co_return resp;
}

Task<bool> Peer::MailRaw(const Target& t, std::string body) {
  Context ctx = Context::WithTimeout(life_, 15s);
  std::vector<std::string> protos = {mailbox::kMailboxProtocol};
  QOV_CO_TRY(auto s, co_await host_->Libp2pHost().NewStream(ctx, t.peer, protos));
  auto n = static_cast<uint32_t>(body.size());
  std::string frame = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8), static_cast<char>(n)};
  frame += body;
  BytesView bytes = AsBytes(frame);
  auto sent = co_await RunWithContext<void>(ctx, s->WriteAndClose(bytes));
  if (!sent) co_return wrap("send request", sent.error());
  auto got = co_await RunWithContext<Bytes>(ctx, mailbox::RecvFrame(*s));
  s->Close();
  co_return static_cast<bool>(got);
}

// ---- raw pubsub -------------------------------------------------------------------------------

Task<std::unique_ptr<RawPubSub>> RawPubSub::Open(Peer& from, const Target& t) {
  Context ctx = Context::WithTimeout(Context::Background(), 15s);
  std::vector<std::string> protos = {std::string(pubsub::kGossipSubID11)};
  QOV_CO_TRY(auto s, co_await from.Host().Libp2pHost().NewStream(ctx, t.peer, protos));
  auto raw = std::make_unique<RawPubSub>();
  raw->s_ = std::move(s);
  co_return raw;
}

Task<void> RawPubSub::Send(std::vector<pubsub::pb::Message> msgs) {
  pubsub::pb::RPC rpc;
  for (auto& m : msgs) *rpc.add_publish() = std::move(m);
  Bytes frame = pubsub::EncodeFrame(rpc);
  co_return co_await s_->Write(frame);
}

void RawPubSub::Close() {
  if (s_) s_->Close();
}

}  // namespace qov::hostile
