// The mailbox client against a mail server on another host over loopback: the real server, and
// scripted servers that answer what a test needs (odd statuses, bad or forged entries, silence).
#include "pkg/mailbox/client.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/libp2p/transport/tcp/tcp.h"
#include "pkg/mailbox/server.h"
#include "pkg/util/log.h"
#include "tests/mailbox/support.h"
#include "tests/support/async.h"
#include "tests/libp2p/host/loopback_host.h"

namespace qov::mailbox {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using libp2p::PeerId;
using libp2p::Stream;
using test::MakeEnvelope;

// Log lines and error texts name a peer by this short form, so the expected strings are built from
// the host's real ID and stay right although the server's identity can differ from run to run.
std::string shortID(const PeerId& p) { return libp2p::ShortPeerID(p.ToBase58()); }

// Both hosts, the mail server and the clients under test share io_, and they only make progress
// while a test drives it through Run, RunUntil or run_for. Work started in the background
// therefore stands still between those calls. A test that claims something does not happen has to
// run io_ for a while first, or the check would pass before the event had a chance to occur.
class MailboxClientTest : public ::testing::Test {
 protected:
  // Declared first because the members below are built on it: C++ destroys members in reverse
  // order, so the hosts and the store fixture go away while the context still exists.
  asio::io_context io_;
  test::ServerFixture fx_{io_};
  test::Node me_ = test::NewNode();
  test::Node sender_ = test::NewNode();
  std::shared_ptr<p2p::Host> server_host_, client_host_;
  // What scripted servers saw; they outlive the test body, so it lives here.
  std::vector<MailboxRequest> seen_;
  // Both kinds of handler add one for each incoming mailbox stream. A request takes a stream of
  // its own, so a fetch followed by its acknowledgement counts as two.
  int streams_ = 0;

  // Without a key the caller does not choose the identity, so tests read the server's ID back from
  // the host. The client host gets me_'s key instead, because its peer ID must belong to the DID
  // it asks mail for.
  std::shared_ptr<p2p::Host> NewHost(std::optional<libp2p::crypto::Ed25519PrivateKey> key) {
    return std::make_shared<p2p::Host>(libp2p::test::NewLoopbackHost(io_, std::move(key)),
                                       Context::Background());
  }

  void SetUp() override {
    server_host_ = NewHost(std::nullopt);
    client_host_ = NewHost(me_.id.Libp2pPrivKey());
    // The fetches carry me_'s DID while the connection shows the host's peer ID. Checking here
    // that both come from one key keeps a mismatch from surfacing later as a puzzling refusal in
    // some test.
    ASSERT_EQ(client_host_->ID(), me_.peer);
    auto c = qov::test::Run(
        io_,
        client_host_->Connect(Context::Background(), {server_host_->ID(), server_host_->Addrs()}));
    ASSERT_TRUE(c) << c.error().message();
  }
  void TearDown() override {
    (void)client_host_->Close();
    (void)server_host_->Close();
    // Closing the hosts can leave completions queued on io_. This bounded run lets them finish
    // while the fixture's members, which the handlers point into, are still alive.
    io_.run_for(100ms);
  }

  // The client comes back without a primary server. Tests that exchange mail through it call
  // SetPrimary with server_host_'s ID, while a client left as it is refuses to deliver or pull.
  // Default timings apply unless a test passes shorter ones.
  std::shared_ptr<MailboxClient> Client(ClientTimings t = {}) {
    auto c = NewMailboxClient(client_host_, nullptr, me_.id.DID, t);
    return c;
  }

  // The real mail server behind "/qov/mailbox/1.0".
  void ServeMail() {
    // Open has to come first, since it puts the server into fx_.server. The handler then holds its
    // own shared pointer to that instance.
    fx_.Open();
    auto ops = std::static_pointer_cast<MailServerOps>(fx_.server);
    server_host_->Libp2pHost().SetStreamHandler(kMailboxProtocol,
                                                [this, ops](std::shared_ptr<Stream> s) {
                                                  // Counted before the request is read, so a stream
                                                  // shows up in streams_ even if its request later
                                                  // fails.
                                                  streams_++;
                                                  return handleMailboxRequest(std::move(s), ops);
                                                });
  }

  // A server that records each request and answers with raw frame bytes for the ops named in
  // answers, or stays silent for `silence`.
  void Script(std::map<std::string, std::string> answers, std::chrono::milliseconds silence = 0ms) {
    // A second call replaces the handler, so a test can change the answers between requests.
    // Requests from before the change stay in seen_ until the test clears it.
    server_host_->Libp2pHost().SetStreamHandler(
        kMailboxProtocol, [this, answers, silence](std::shared_ptr<Stream> s) {
          streams_++;
          // The answers are passed by value into a static coroutine, which keeps its own copies in
          // its frame. It needs nothing from the lambda after the first suspension, and seen_ is
          // reached through a pointer to the fixture member.
          return scripted(std::move(s), answers, silence, &seen_);
        });
  }
  static asio::awaitable<void> scripted(std::shared_ptr<Stream> s,
                                        std::map<std::string, std::string> answers,
                                        std::chrono::milliseconds silence,
                                        std::vector<MailboxRequest>* seen) {
    MailboxRequest req;
    // A request that does not decode is left out of seen_, so the counts there are of well-formed
    // requests.
    if (!co_await RecvJSON(*s, &req)) co_return;
    seen->push_back(req);
    // The request is recorded before the lookup, so an op without a scripted answer is still seen.
    // That is how a test notices an acknowledgement it did not expect. With the default silence of
    // 0 ms such a stream just ends unanswered.
    auto it = answers.find(req.Op);
    if (it != answers.end()) {
      (void)co_await s->Write(AsBytes(it->second));
      co_return;
    }
    // The coroutine holds the stream while it waits, so the client sees an open stream without
    // data rather than an end of file. With as_tuple a cancelled wait returns an error code
    // instead of throwing.
    asio::steady_timer t(co_await asio::this_coro::executor, silence);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  // Well-formed answers go through the production encoder. Tests that need a broken frame pass raw
  // bytes to Script instead.
  static std::string Frame(const MailboxResponse& r) { return EncodeFrame(r); }

  template <class T>
  T Run(asio::awaitable<T> aw, std::chrono::seconds limit = 60s) {
    // The limit bounds the whole call, so a client that never returns cannot block the test run.
    // It has to exceed any deadline the test wants to see expire.
    return qov::test::Run(io_, std::move(aw), limit);
  }
  // Mail for me from sender_, signed.
  Envelope Mail(std::string id, size_t payload = 0) {
    // The client drops mail that names a sender but has no valid signature, so mail that a test
    // expects to arrive must be signed after its fields are final.
    return test::SignedBy(MakeEnvelope(std::move(id), payload), sender_.id);
  }
  std::vector<Envelope> Mails(std::initializer_list<const char*> ids) {
    std::vector<Envelope> out;
    for (const char* id : ids) out.push_back(Mail(id));
    return out;
  }
  // Runs io until cond holds (bounded).
  void RunUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
    // The condition is checked between slices of 10 ms, so it may already have held for a moment
    // when this returns. Running out of time is not reported here: callers assert the condition
    // again afterwards.
    auto until = std::chrono::steady_clock::now() + limit;
    while (!cond() && std::chrono::steady_clock::now() < until) io_.run_for(10ms);
  }
};

// The missing primary is noticed before anything else. The receiver did:key:zX is not one the real
// server accepts, yet the error is about the configuration, since no request ever leaves.
TEST_F(MailboxClientTest, WithoutAMailServerNothingIsSent) {
  ServeMail();
  auto c = Client();
  auto d = Run(c->Deliver(Context::Background(), "did:key:zX", MakeEnvelope("m")));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "no mail server configured");
  auto dd = Run(c->DeliverToDID(Context::Background(), "did:key:zX", MakeEnvelope("m")));
  ASSERT_FALSE(dd);
  EXPECT_EQ(dd.error().message(), "no mail server configured");
  auto p = Run(c->Pull(Context::Background()));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "no mail server configured");
  // Gives a stream opened in the background time to reach the handler; without this run the zero
  // below would prove nothing.
  io_.run_for(50ms);
  EXPECT_EQ(streams_, 0);
}

// Deliver and DeliverToDID go to the primary, while DeliverTo names its server. The fixture has a
// single server, so all of them end up in the same store, where the final fetch counts them
// together.
TEST_F(MailboxClientTest, DeliverStoresOnThePrimaryAndDeliverToOnAnyServer) {
  ServeMail();
  auto c = Client();
  // The capture has to exist before SetPrimary, which writes the first line that is checked.
  LogCapture logs;
  c->SetPrimary(server_host_->ID());
  std::string server = shortID(server_host_->ID());
  EXPECT_TRUE(logs.Contains("📬 Primary mail server set: " + server));
  std::string to = test::NewNode().id.DID;
  // Log lines show the first 16 characters of a message ID and the first 20 of the receiver DID.
  // This ID has 18 characters, so the -1 at its end is cut off in both expected lines.
  ASSERT_TRUE(Run(c->Deliver(Context::Background(), to, MakeEnvelope("0123456789abcdef-1"))));
  EXPECT_TRUE(logs.Contains("📬 Deliver 0123456789abcdef to " + server));
  EXPECT_TRUE(logs.Contains("📬 Delivered mail for " + to.substr(0, 20) + ": 0123456789abcdef"));
  ASSERT_TRUE(Run(c->DeliverTo(Context::Background(), server_host_->ID(), to, MakeEnvelope("m2"))));
  EXPECT_TRUE(logs.Contains("📬 Delivered mail to Mail Server " + server + " for " +
                            to.substr(0, 20) + ": m2"));
  ASSERT_TRUE(Run(c->DeliverToDID(Context::Background(), to, MakeEnvelope("m3"))));
  // Message IDs are shown escaped.
  ASSERT_TRUE(Run(c->Deliver(Context::Background(), to, MakeEnvelope("line\nbreak"))));
  EXPECT_TRUE(logs.Contains("📬 Deliver line\\nbreak to " + server));
  EXPECT_TRUE(logs.Contains("📬 Delivered mail for " + to.substr(0, 20) + ": line\\nbreak"));
  // Reads the store directly, past the client and its signature check. Four entries are held: the
  // ID ending in -1, m2, m3 and the one with the line break.
  auto held = Run(fx_.server->Fetch(Context::Background(), to));
  ASSERT_TRUE(held);
  EXPECT_EQ(held.value().size(), 4u);
  // The server refuses receivers that could never fetch their mail.
  auto junk = Run(c->Deliver(Context::Background(), "did:key:zJunk", MakeEnvelope("m5")));
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().message(), "store failed: invalid receiver DID");

  // A server nobody can reach.
  PeerId nowhere = test::NewNode().peer;
  // No address is known for this fresh peer ID, so the stream cannot be opened. Only the client's
  // own prefix is compared, because the rest of the message comes from the layers below.
  auto r = Run(c->DeliverTo(Context::Background(), nowhere, to, MakeEnvelope("m4")));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("open mailbox stream to " + shortID(nowhere) + ": "))
      << r.error().message();
}

// Only the status "error" makes a store fail. Any other status counts as success, even an unknown
// or an empty one, while an answer that cannot be read as a frame of JSON is a read error and not
// a refusal.
TEST_F(MailboxClientTest, StoreAnswersOtherThanErrorAreSuccess) {
  // The prefix announces 0x00400001 = 4194305 bytes, one more than the 4 MiB bound, and a single
  // body byte follows. The explicit length 4 is needed because the literal contains zero bytes,
  // which would otherwise end the string at once.
  std::string huge = std::string("\x00\x40\x00\x01", 4) + "{";
  // The broken JSON answer in the table is a valid prefix for 3 bytes with the body abc. Its
  // literal is split after \x03 because a hex escape takes in all hex digits that follow, and a, b
  // and c are such digits.
  struct Case {
    std::string answer;
    std::string error;  // empty: success
  } cases[] = {
      {Frame({"ok", {}, "", 0}), ""},
      {Frame({"stored", {}, "", 0}), ""},
      {Frame({"", {}, "", 0}), ""},
      {Frame({"error", {}, "mailbox full (1000 messages)", 0}),
       "store failed: mailbox full (1000 messages)"},
      {Frame({"error", {}, "", 0}), "store failed: "},
      {std::string("\0\0\0\x03"
                   "abc",
                   7),
       "read store response: invalid json"},
      {"", "read store response: "},
      {huge, "read store response: message too large"},
  };
  // One client serves all the cases, so the run also shows that a failed exchange leaves it usable
  // for the next one.
  auto c = Client();
  c->SetPrimary(server_host_->ID());
  for (const auto& k : cases) {
    Script({{"store", k.answer}});
    auto r = Run(c->Deliver(Context::Background(), "did:key:zR", MakeEnvelope("m")));
    if (k.error.empty()) {
      EXPECT_TRUE(r) << k.answer << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << k.answer;
      // Compared as a prefix because the empty answer ends in an error from the stream, whose
      // wording is not fixed here.
      EXPECT_TRUE(r.error().message().starts_with(k.error)) << r.error().message();
    }
  }
  // One request for each case, the failing ones included: the client does not send a store again
  // after a bad answer.
  ASSERT_EQ(seen_.size(), std::size(cases));
  EXPECT_EQ(seen_[0].Op, "store");
  EXPECT_EQ(seen_[0].ReceiverDID, "did:key:zR");
  // The envelope travels as its plain protobuf bytes, and the client neither signs nor changes it.
  // Comparing with a second MakeEnvelope works because equal arguments give equal envelopes.
  EXPECT_EQ(seen_[0].Envelope, ToBytes(MakeEnvelope("m").SerializeAsString()));
}

// A scripted server returns good, anonymous, forged and undecodable entries in one answer. The
// test follows each kind through PullAndHandle to the callback, the log and the acknowledgement,
// then repeats the fetch with Pull alone.
TEST_F(MailboxClientTest, PulledMailIsVerifiedAndForgedMailIsDroppedAndAcknowledged) {
  auto other = test::NewNode().id;
  Envelope anonymous = MakeEnvelope("m3", 0, "");
  // Signed with one key and then relabelled with sender_'s DID, so the signature is genuine but
  // does not belong to the sender named.
  Envelope impostor = test::SignedBy(MakeEnvelope("f-impostor"), other);
  impostor.set_sender_did(sender_.id.DID);
  Envelope tampered = Mail("f-tampered");
  // Changed after signing, so the right key no longer matches the content.
  tampered.set_timestamp(tampered.timestamp() + 1);
  Envelope unsigned_ = MakeEnvelope("f-unsigned", 0, sender_.id.DID);
  // The signature has the usual 64 bytes, so the length cannot be what fails; the DID gives no key
  // to check it against.
  Envelope bad_did = MakeEnvelope("f-bad-did", 0, "did:key:zNoKey");
  bad_did.set_signature(std::string(64, 's'));
  std::vector<Envelope> forged = {impostor, tampered, unsigned_, bad_did};
  // The second entry is no valid protobuf message. It has no message ID that could be read, and so
  // nothing to acknowledge it by.
  MailboxResponse answer{"ok", {ToBytes(Mail("m1").SerializeAsString()), ToBytes("\xff\xff\xff")}, "", 0};
  for (const auto& e : forged) answer.Messages.push_back(ToBytes(e.SerializeAsString()));
  answer.Messages.push_back(ToBytes(anonymous.SerializeAsString()));
  // Seven entries: m1, the undecodable one, four forged ones and m3. The count covers what the
  // server sent, not what the client will accept.
  answer.Count = int64_t(answer.Messages.size());
  Script({{"fetch", Frame(answer)}, {"ack", Frame({"ok", {}, "", 1})}});
  auto c = Client();
  c->SetPrimary(server_host_->ID());
  std::vector<std::string> handed;
  size_t requests_at_callback = 0;
  c->OnMail([&](std::vector<Envelope> envs) -> asio::awaitable<void> {
    for (const auto& e : envs) handed.push_back(e.message_id());
    // Notes how many requests had arrived when the callback ran. A value of 1 means that only the
    // fetch was out and the acknowledgement had not been sent yet.
    requests_at_callback = seen_.size();
    co_return;
  });
  LogCapture logs;
  auto got = Run(c->PullAndHandle(Context::Background()));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got.value(), 2u);
  // Only verified and anonymous mail reaches the callback.
  EXPECT_EQ(handed, (std::vector<std::string>{"m1", "m3"}));
  EXPECT_TRUE(logs.Contains("📬 Failed to unmarshal envelope: "));
  EXPECT_TRUE(logs.Contains("📬 Pulled 2 offline messages"));
  // One line for each forged envelope.
  EXPECT_EQ(logs.Count("⚠️ Dropped offline message "), forged.size());
  // The space after the ID ends the match, so a longer ID with the same beginning would not be
  // counted.
  for (const auto& e : forged) EXPECT_EQ(logs.Count("offline message " + e.message_id() + " "), 1u);
  EXPECT_TRUE(logs.Contains("⚠️ Dropped offline message f-unsigned from " +
                            sender_.id.DID.substr(0, 30) + ": missing signature"));
  EXPECT_TRUE(logs.Contains("⚠️ Dropped offline message f-impostor from " +
                            sender_.id.DID.substr(0, 30) + ": invalid signature"));
  // The acknowledgement follows the callback and covers the forged mail too, so it does not
  // come back; the undecodable entry stays.
  EXPECT_EQ(requests_at_callback, 1u);
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_[0], (MailboxRequest{"fetch", me_.id.DID, {}, {}}));
  // The accepted IDs come first, in the order of the answer, and the dropped ones after them. That
  // is why m3 stands before the forged mail here although it was the last entry in the answer.
  EXPECT_EQ(seen_[1], (MailboxRequest{"ack",
                                      me_.id.DID,
                                      {"m1", "m3", "f-impostor", "f-tampered", "f-unsigned",
                                       "f-bad-did"},
                                      {}}));

  // Pull alone hands nothing over and acknowledges only the forged mail.
  seen_.clear();
  // The scripted server does not delete anything, so the same seven entries come back. The caller
  // of Pull has not processed m1 and m3 yet, hence they must not be acknowledged on its behalf.
  auto pulled = Run(c->Pull(Context::Background()));
  ASSERT_TRUE(pulled);
  ASSERT_EQ(pulled.value().size(), 2u);
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_[1].MessageIDs,
            (std::vector<std::string>{"f-impostor", "f-tampered", "f-unsigned", "f-bad-did"}));
}

// Mail may only leave the server once the callback has finished with it. The first callback throws
// after a delay, so its batch must be handed over again, and the second returns normally and
// empties the mailbox.
TEST_F(MailboxClientTest, MailIsAcknowledgedOnlyAfterTheCallbackReturns) {
  ServeMail();
  for (const auto& r : test::StoreAll(io_, fx_.server, me_.id.DID, Mails({"m1", "m2"}))) {
    ASSERT_TRUE(r);
  }
  ClientTimings quick;
  quick.first_pull = 50ms;
  quick.pull_interval = 300ms;
  auto c = Client(quick);
  c->SetPrimary(server_host_->ID());
  // held_meanwhile is the server's message total taken at the end of the callback's wait, just
  // before it returns or throws. A value of 2 shows that neither message was acknowledged early.
  struct Call {
    size_t envelopes;
    int64_t held_meanwhile;
  };
  std::vector<Call> calls;
  auto server = fx_.server;
  c->OnMail([&calls, server](std::vector<Envelope> envs) -> asio::awaitable<void> {
    // Long enough for an acknowledgement running beside the callback to land.
    asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
    co_await t.async_wait(asio::use_awaitable);
    calls.push_back({envs.size(), server->GetStats().TotalMessages});
    // The first handling fails as a crash would: its batch must stay on the server.
    if (calls.size() == 1) throw std::runtime_error("handler crashed");
  });
  LogCapture logs;
  c->Start();
  // Both halves are needed: the second call is recorded before the callback returns, so the
  // mailbox is emptied only some time after calls reaches 2.
  RunUntil([&] { return calls.size() >= 2 && fx_.server->GetStats().TotalMessages == 0; });
  c->Stop();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0].envelopes, 2u);
  EXPECT_EQ(calls[0].held_meanwhile, 2);
  EXPECT_EQ(calls[1].envelopes, 2u);  // the same batch, handed over again
  EXPECT_EQ(calls[1].held_meanwhile, 2);
  EXPECT_EQ(fx_.server->GetStats().TotalMessages, 0);
  // The exception ends up in the log and not in the caller of Start, and the second call shows
  // that the loop went on after it.
  EXPECT_TRUE(logs.Contains("handler crashed"));
}

// Three pulls start at once on one client. They must take turns, fetch to acknowledgement, since a
// second fetch made while the first batch is unacknowledged would return the same mail again.
TEST_F(MailboxClientTest, ConcurrentPullsHandEachBatchOverOnce) {
  ServeMail();
  for (const auto& r : test::StoreAll(io_, fx_.server, me_.id.DID, Mails({"m1", "m2", "m3"}))) {
    ASSERT_TRUE(r);
  }
  auto c = Client();
  c->SetPrimary(server_host_->ID());
  std::vector<std::string> handed;
  c->OnMail([&handed](std::vector<Envelope> envs) -> asio::awaitable<void> {
    // Holds the batch unacknowledged for 100 ms, long enough for the other pulls to fetch it too
    // if nothing kept them back.
    asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
    co_await t.async_wait(asio::use_awaitable);
    for (const auto& e : envs) handed.push_back(e.message_id());
  });
  constexpr int kPullers = 3;
  int done = 0;
  size_t counted = 0;
  for (int i = 0; i < kPullers; i++) {
    // The lambda captures nothing and gets everything as parameters, because the lambda object is
    // gone after this statement while the coroutine lives on. Parameters are copied into its
    // frame.
    asio::co_spawn(
        io_,
        [](std::shared_ptr<MailboxClient> c, int* done, size_t* counted) -> asio::awaitable<void> {
          auto n = co_await c->PullAndHandle(Context::Background());
          if (n) *counted += n.value();
          ++*done;
        }(c, &done, &counted),
        asio::detached);
  }
  RunUntil([&] { return done == kPullers; }, 30s);
  ASSERT_EQ(done, kPullers);
  std::sort(handed.begin(), handed.end());
  EXPECT_EQ(handed, (std::vector<std::string>{"m1", "m2", "m3"}));
  // Summed over all three pulls, so a pull that found nothing left must succeed with 0 rather than
  // repeat the count.
  EXPECT_EQ(counted, 3u);
  EXPECT_EQ(fx_.server->GetStats().TotalMessages, 0);
}

// An error status on a fetch is treated like an empty mailbox: the pull succeeds with no mail.
// This differs from a store, where the same status is a failure.
TEST_F(MailboxClientTest, EmptyOrRefusedFetchYieldsNothingAndNoAck) {
  for (const auto& answer : {Frame({"empty", {}, "", 0}), Frame({"error", {}, "nope", 0})}) {
    seen_.clear();
    Script({{"fetch", answer}});
    auto c = Client();
    c->SetPrimary(server_host_->ID());
    auto got = Run(c->Pull(Context::Background()));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got.value().empty());
    // An acknowledgement sent in the background would arrive within this time, and the script
    // records it even though it has no answer for it.
    io_.run_for(200ms);
    EXPECT_EQ(seen_.size(), 1u);  // the fetch, no acknowledgement
  }
}

TEST_F(MailboxClientTest, SilentServerFailsTheExchangeAtItsDeadline) {
  // The 60 s of silence outlast both the client's deadline of 15 s and the 40 s limit of the run
  // below, so the error can only come from the client's own deadline.
  Script({}, 60s);
  auto c = Client();
  c->SetPrimary(server_host_->ID());
  auto started = std::chrono::steady_clock::now();
  auto got = Run(c->Pull(Context::Background()), 40s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "read fetch response: context deadline exceeded");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 15s - 100ms);  // not before the 15 s

  ClientTimings quick;
  // The same timing bounds a store: 200 ms instead of the default, with the operation named in the
  // error.
  quick.exchange = 200ms;
  auto q = Client(quick);
  q->SetPrimary(server_host_->ID());
  auto stored = Run(q->Deliver(Context::Background(), "did:key:zR", MakeEnvelope("m")));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message(), "read store response: context deadline exceeded");
}

TEST_F(MailboxClientTest, PullLoopHandsOverBatchesUntilStopped) {
  ServeMail();
  for (const auto& r : test::StoreAll(io_, fx_.server, me_.id.DID, Mails({"m1", "m2"}))) {
    ASSERT_TRUE(r);
  }
  ClientTimings quick;
  quick.first_pull = 50ms;
  quick.pull_interval = 200ms;
  auto c = Client(quick);
  c->SetPrimary(server_host_->ID());
  std::vector<std::vector<Envelope>> batches;
  c->OnMail([&batches](std::vector<Envelope> envs) -> asio::awaitable<void> {
    batches.push_back(std::move(envs));
    co_return;
  });
  LogCapture logs;
  c->Start();
  EXPECT_TRUE(logs.Contains("📬 Mailbox client started (pull interval: 200ms)"));
  // A fetch and its acknowledgement, then two more fetches that find the mailbox empty.
  RunUntil([&] { return streams_ >= 4; });
  c->Stop();
  EXPECT_GE(streams_, 4);
  ASSERT_EQ(batches.size(), 1u);  // empty pulls make no call
  ASSERT_EQ(batches[0].size(), 2u);
  EXPECT_EQ(fx_.server->GetStats().TotalMessages, 0);  // acknowledged
  // Stop must also end a pull that was already scheduled. The 600 ms that follow cover three pull
  // intervals of 200 ms, so a loop still alive would open at least one more stream.
  int streams = streams_;
  io_.run_for(600ms);
  EXPECT_EQ(streams_, streams);  // no pull after Stop

  LogCapture defaults;
  auto d = Client();
  // io_ does not run between Start and Stop, so no pull takes place; only the default interval in
  // the log line matters here.
  d->Start();
  d->Stop();
  EXPECT_TRUE(defaults.Contains("📬 Mailbox client started (pull interval: 30s)"));
}

TEST_F(MailboxClientTest, FullMailboxOfLargeEnvelopesDrainsOverPulls) {
  ServeMail();
  std::vector<Envelope> envs;
  // 1000 envelopes of 12000 payload bytes make at least 16 MB of base64. One answer holds at most
  // 4 MiB, so 16000000 / 4194304 = 3.8 and no fewer than 4 pulls are needed, as checked at the
  // end.
  for (int i = 0; i < kMailboxLimit; i++) envs.push_back(Mail(fmt::format("m{:04d}", i), 12000));
  for (const auto& r : test::StoreAll(io_, fx_.server, me_.id.DID, envs)) ASSERT_TRUE(r);
  auto c = Client();
  c->SetPrimary(server_host_->ID());
  size_t received = 0;
  c->OnMail([&received](std::vector<Envelope> envs) -> asio::awaitable<void> {
    received += envs.size();
    co_return;
  });
  int pulls = 0;
  // The bound of 20 and the check that each pull brings something keep a server that stops handing
  // out mail from looping forever.
  for (; pulls < 20 && received < envs.size(); pulls++) {
    auto got = Run(c->PullAndHandle(Context::Background()));
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_GT(got.value(), 0u);
    // Acknowledged before PullAndHandle returned.
    EXPECT_EQ(fx_.server->GetStats().TotalMessages, int64_t(envs.size() - received));
  }
  EXPECT_EQ(received, envs.size());
  EXPECT_GE(pulls, 4);
  auto last = Run(c->PullAndHandle(Context::Background()));
  ASSERT_TRUE(last);
  EXPECT_EQ(last.value(), 0u);
}

}  // namespace
}  // namespace qov::mailbox
