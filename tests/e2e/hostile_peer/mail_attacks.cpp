// Attacks on "/qov/mailbox/1.0": junk receivers, quota, replacing waiting mail, and a mail
// server that hands out forged mail.
#include <unistd.h>

#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/mailbox/proto.h"
#include "tests/e2e/hostile_peer/attacks.h"

namespace qov::hostile {

namespace {

std::string nonce() {
  static std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(rng() % 1000000000);
}

mailbox::MailboxRequest storeRequest(const std::string& receiver, const Envelope& env) {
  mailbox::MailboxRequest req;
  req.Op = mailbox::kOpStore;
  req.ReceiverDID = receiver;
  std::string bin = env.SerializeAsString();
  req.Envelope.assign(bin.begin(), bin.end());
  return req;
}

Json storeEvent(const std::string& name, const Result<mailbox::MailboxResponse>& r) {
  if (!r)
    return {
        {"event", "store"}, {"case", name}, {"status", "failed"}, {"error", r.error().message()}};
  return {
      {"event", "store"}, {"case", name}, {"status", r.value().Status}, {"error", r.value().Error}};
}

Task<mailbox::MailboxResponse> store(Peer& from, const Target& t, std::string receiver,
                                     Envelope env) {
  auto req = storeRequest(receiver, env);
  co_return co_await from.Mail(t, std::move(req));
}

Task<std::unique_ptr<Peer>> connectedPeer(asio::any_io_executor ex, const Target& t) {
  QOV_CO_TRY(auto p, Peer::New(ex));
  QOV_CO_TRY(co_await p->Connect(t));
  co_return p;
}

Task<mailbox::MailboxResponse> fetch(Peer& owner, const Target& t) {
  mailbox::MailboxRequest req;
  req.Op = mailbox::kOpFetch;
  req.ReceiverDID = owner.Id().DID;
  co_return co_await owner.Mail(t, std::move(req));
}

Task<mailbox::MailboxResponse> ack(Peer& owner, const Target& t, std::vector<std::string> ids) {
  mailbox::MailboxRequest req;
  req.Op = mailbox::kOpAck;
  req.ReceiverDID = owner.Id().DID;
  req.MessageIDs = std::move(ids);
  co_return co_await owner.Mail(t, std::move(req));
}

// Stores jobs[i] (receiver, envelope) with `parallel` exchanges at a time; results in order.
struct StoreRun {
  std::vector<std::pair<std::string, Envelope>> jobs;
  std::vector<Result<mailbox::MailboxResponse>> results;
  size_t next = 0;
  int running = 0;
};

asio::awaitable<void> storeWorker(Peer* p, Target t, std::shared_ptr<StoreRun> run,
                                  std::shared_ptr<asio::steady_timer> done) {
  while (run->next < run->jobs.size()) {
    size_t i = run->next++;
    auto req = storeRequest(run->jobs[i].first, run->jobs[i].second);
    auto got = co_await p->Mail(t, std::move(req));
    run->results[i] = std::move(got);
  }
  if (--run->running == 0) done->cancel();
}

}  // namespace

Task<void> MailJunk(asio::any_io_executor ex, Args args) {
  const Target& t = args.target;
  QOV_CO_TRY(auto s, co_await connectedPeer(ex, t));
  QOV_CO_TRY(auto r, identity::NewIdentity());
  struct Case {
    const char* name;
    std::string receiver;
  } cases[] = {
      {"not-a-did", "not-a-did"},
      {"other-method", "did:web:example.com"},
      {"bad-key", "did:key:zzzzzzzzzzzzzzzzzzzzzzzzzzzz"},
      {"secp256k1-key", "did:key:zQ3shokFTS3brHcDQrn82RUDfCZESWL1ZdCEJwekUDPQiYBme"},
      {"line-feed", r.DID + "\nmail:" + r.DID},
      {"trailing-junk", r.DID + "x"},
      {"huge", "did:key:z" + std::string(8000, 'a')},
      {"empty", ""},
      {"valid", r.DID},
  };
  for (auto& c : cases) {
    Envelope env = SignedEnvelope(s->Id(), "junk-" + std::string(c.name) + "-" + nonce(), "hello");
    auto got = co_await store(*s, t, c.receiver, env);
    Emit(storeEvent(c.name, got));
  }
  std::vector<std::string> none;
  QOV_CO_TRY(co_await s->Ask(t, none));
  co_return Ok();
}

Task<void> MailQuota(asio::any_io_executor ex, Args args) {
  const Target& t = args.target;
  int64_t count = args.Int("count", 1001);
  int64_t receivers = args.Int("receivers", 1);
  int64_t size = args.Int("size", 64);
  int64_t parallel = args.Int("parallel", 16);
  if (count < 1 || receivers < 1 || count * receivers > 20000 || size < 0 || size > 4 << 20 ||
      parallel < 1 || parallel > 64) {
    co_return Error(
        "--count times --receivers must be 1..20000, --size 0..4194304, --parallel 1..64");
  }
  QOV_CO_TRY(auto s, co_await connectedPeer(ex, t));
  QOV_CO_TRY(auto owner, co_await connectedPeer(ex, t));
  auto run = std::make_shared<StoreRun>();
  std::string batch = nonce();
  std::vector<std::string> dids = {owner->Id().DID};
  for (int64_t r = 1; r < receivers; r++) {
    QOV_CO_TRY(auto id, identity::NewIdentity());
    dids.push_back(id.DID);
  }
  for (int64_t i = 0; i < count; i++) {
    for (const auto& did : dids) {
      Envelope env = SignedEnvelope(s->Id(), "quota-" + batch + "-" + std::to_string(i),
                                    std::string(static_cast<size_t>(size), 'q'));
      run->jobs.emplace_back(did, std::move(env));
    }
  }
  run->results.resize(run->jobs.size(), Error("not sent"));
  auto done = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  run->running = static_cast<int>(parallel);
  for (int64_t i = 0; i < parallel; i++) {
    asio::co_spawn(ex, storeWorker(s.get(), t, run, done), asio::detached);
  }
  co_await done->async_wait(asio::as_tuple(asio::use_awaitable));
  int64_t ok = 0, first_refused = -1;
  Json errors = Json::object();
  for (size_t i = 0; i < run->results.size(); i++) {
    const auto& r = run->results[i];
    std::string err = !r ? "exchange failed: " + r.error().message()
                      : r.value().Status == mailbox::kStatusOK ? ""
                                                               : r.value().Error;
    if (err.empty()) {
      ok++;
      continue;
    }
    if (first_refused < 0) first_refused = static_cast<int64_t>(i);
    errors[err] = errors.value(err, 0) + 1;
  }
  Emit({{"event", "quota"}, {"ok", ok}, {"errors", errors}, {"first_refused", first_refused}});

  QOV_CO_TRY(auto got, co_await fetch(*owner, t));
  Emit({{"event", "fetched"}, {"status", got.Status}, {"count", got.Messages.size()}});
  std::vector<std::string> ids;
  for (const auto& bin : got.Messages) {
    Envelope env;
    if (env.ParseFromArray(bin.data(), static_cast<int>(bin.size())))
      ids.push_back(env.message_id());
  }
  if (!ids.empty()) {
    auto acked = co_await ack(*owner, t, std::move(ids));
    (void)acked;
  }
  std::vector<std::string> none;
  QOV_CO_TRY(co_await s->Ask(t, none));
  co_return Ok();
}

Task<void> MailReplace(asio::any_io_executor ex, Args args) {
  const Target& t = args.target;
  QOV_CO_TRY(auto first, co_await connectedPeer(ex, t));
  QOV_CO_TRY(auto other, co_await connectedPeer(ex, t));
  QOV_CO_TRY(auto owner, co_await connectedPeer(ex, t));
  const std::string id = "waiting-" + nonce();
  const std::string to = owner->Id().DID;

  Envelope original = SignedEnvelope(first->Id(), id, "original");
  auto r1 = co_await store(*first, t, to, original);
  Emit(storeEvent("original", r1));
  Envelope replacement = SignedEnvelope(other->Id(), id, "replacement");
  auto r2 = co_await store(*other, t, to, replacement);
  Emit(storeEvent("replacement", r2));
  // The same ID in the first sender's name, signed by the other one's key.
  Envelope impostor = SignedEnvelope(other->Id(), id, "replacement");
  impostor.set_sender_did(first->Id().DID);
  auto r3 = co_await store(*other, t, to, impostor);
  Emit(storeEvent("impostor", r3));
  auto r4 = co_await store(*first, t, to, original);
  Emit(storeEvent("repeat", r4));

  QOV_CO_TRY(auto got, co_await fetch(*owner, t));
  Json messages = Json::array();
  std::vector<std::string> ids;
  for (const auto& bin : got.Messages) {
    Envelope env;
    if (!env.ParseFromArray(bin.data(), static_cast<int>(bin.size()))) continue;
    messages.push_back(
        {{"id", env.message_id()}, {"sender", env.sender_did()}, {"text", env.agent_msg().text()}});
    ids.push_back(env.message_id());
  }
  Emit({{"event", "fetched"},
        {"status", got.Status},
        {"messages", messages},
        {"first_sender", first->Id().DID},
        {"id", id}});
  if (!ids.empty()) {
    QOV_CO_TRY(auto acked, co_await ack(*owner, t, ids));
    QOV_CO_TRY(auto again, co_await fetch(*owner, t));
    Emit({{"event", "refetched"},
          {"ack", acked.Status},
          {"status", again.Status},
          {"count", again.Messages.size()}});
  }
  std::vector<std::string> none;
  QOV_CO_TRY(co_await first->Ask(t, none));
  co_return Ok();
}

// ---- a mail server that hands out forged mail -------------------------------------------------

namespace {

asio::awaitable<void> serveMailStream(std::shared_ptr<libp2p::Stream> s,
                                      std::shared_ptr<std::vector<Bytes>> batch) {
  mailbox::MailboxRequest req;
  auto got = co_await mailbox::RecvJSON(*s, &req);
  if (!got) co_return;
  Emit({{"event", "request"},
        {"op", req.Op},
        {"receiver_did", req.ReceiverDID},
        {"message_ids", req.MessageIDs},
        {"from", s->Conn().remote_peer.ToBase58()}});
  mailbox::MailboxResponse resp;
  resp.Status = mailbox::kStatusOK;
  if (req.Op == mailbox::kOpFetch) {
    resp.Messages = *batch;
    resp.Count = static_cast<int64_t>(batch->size());
  } else if (req.Op == mailbox::kOpAck) {
    resp.Count = static_cast<int64_t>(req.MessageIDs.size());
  }
  (void)co_await mailbox::SendJSON(*s, resp);
  (void)co_await s->CloseWrite();
}

}  // namespace

Task<void> ServeMail(asio::any_io_executor ex, Args args) {
  QOV_CO_TRY(auto m, Peer::New(ex));
  QOV_CO_TRY(auto genuine, identity::NewIdentity());
  QOV_CO_TRY(auto other, identity::NewIdentity());
  std::string n = nonce();
  Envelope good = SignedEnvelope(genuine, "pulled-genuine-" + n, "genuine");
  // Another DID's name over a signature by the wrong key.
  Envelope forged = SignedEnvelope(genuine, "pulled-forged-" + n, "FORGED");
  forged.set_sender_did(other.DID);
  Envelope unsigned_ = SignedEnvelope(other, "pulled-unsigned-" + n, "FORGED");
  unsigned_.clear_signature();
  auto batch = std::make_shared<std::vector<Bytes>>();
  for (const auto* e : {&good, &forged, &unsigned_}) {
    std::string bin = e->SerializeAsString();
    batch->emplace_back(bin.begin(), bin.end());
  }
  m->Host().Libp2pHost().SetStreamHandler(
      mailbox::kMailboxProtocol,
      [batch](std::shared_ptr<libp2p::Stream> s) { return serveMailStream(std::move(s), batch); });
  Emit({{"event", "ready"},
        {"peer_id", m->Id().PeerID},
        {"addr", m->Addr()},
        {"genuine", good.message_id()},
        {"forged", forged.message_id()},
        {"unsigned", unsigned_.message_id()}});
  // Until standard input ends (the test goes) or a signal comes.
  asio::posix::stream_descriptor in(ex, ::dup(STDIN_FILENO));
  asio::signal_set signals(ex, SIGINT, SIGTERM);
  signals.async_wait([&in](auto, int) { in.close(); });
  char buf[256];
  for (;;) {
    auto [ec, n_read] =
        co_await in.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  signals.cancel();
  co_return Ok();
}

}  // namespace qov::hostile
