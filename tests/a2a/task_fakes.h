// Small fakes of the task service's collaborators (DHT, stream, mailbox) that record what the
// service asked of them and fail on request, and a fixture with a service wired to them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "pkg/a2a/task.h"
#include "tests/support/async.h"

namespace qov::a2a::test {

namespace asio = boost::asio;

class FakeDHT : public DHTProvider {
 public:
  std::map<std::string, Bytes> values;
  std::vector<std::pair<std::string, Bytes>> puts;
  std::vector<std::string> gets;
  bool fail_put = false;

  asio::awaitable<Result<Bytes>> GetValue(Context, std::string key) override {
    gets.push_back(key);
    auto it = values.find(key);
    if (it == values.end()) co_return Error("routing: not found", ErrorKind::kNotFound);
    co_return it->second;
  }
  asio::awaitable<Result<void>> PutValue(Context, std::string key, Bytes value) override {
    puts.emplace_back(std::move(key), std::move(value));
    if (fail_put) co_return Error("invalid record keytype");
    co_return Ok();
  }
};

class FakeStream : public StreamProvider {
 public:
  struct Sent {
    libp2p::PeerId peer;
    Envelope env;
  };
  std::vector<Sent> sent;
  bool fail = false;

  // Signs in place as the stream protocol does, also when the send then fails.
  asio::awaitable<Result<void>> SendMessage(Context, libp2p::PeerId peer,
                                            EnvelopePtr env) override {
    env->set_signature("signed");
    sent.push_back({std::move(peer), *env});
    if (fail) co_return Error("get stream from pool: no addresses");
    co_return Ok();
  }
};

class FakeMailbox : public MailboxProvider {
 public:
  struct Stored {
    std::string server;  // empty for the configured one
    std::string receiver_did;
    Envelope env;
  };
  std::vector<Stored> stored;
  bool fail = false;

  asio::awaitable<Result<void>> Deliver(Context, std::string receiver_did, Envelope env) override {
    stored.push_back({"", std::move(receiver_did), std::move(env)});
    if (fail) co_return Error("no mail server configured");
    co_return Ok();
  }
  asio::awaitable<Result<void>> DeliverTo(Context, libp2p::PeerId server, std::string receiver_did,
                                          Envelope env) override {
    stored.push_back({server.ToBase58(), std::move(receiver_did), std::move(env)});
    if (fail) co_return Error("open mailbox stream to server: refused");
    co_return Ok();
  }
};

class TaskServiceTest : public ::testing::Test {
 public:
  asio::io_context io_;
  identity::QOVIdentity me_ = identity::NewIdentity().value();
  identity::QOVIdentity peer_ = identity::NewIdentity().value();
  identity::QOVIdentity other_ = identity::NewIdentity().value();
  std::shared_ptr<FakeDHT> dht_ = std::make_shared<FakeDHT>();
  std::shared_ptr<FakeStream> stream_ = std::make_shared<FakeStream>();
  std::shared_ptr<FakeMailbox> mailbox_ = std::make_shared<FakeMailbox>();
  std::shared_ptr<A2ATaskService> svc_;
  int64_t clock_ = 1'700'000'000'000;

  void SetUp() override { Make(); }
  void Make(TaskLimits limits = {}) {
    svc_ =
        NewA2ATaskServiceWithStream(AdaptIdentity(me_), dht_, stream_, io_.get_executor(), limits);
    svc_->SetMailbox(mailbox_);
  }
  template <class T>
  T Run(asio::awaitable<T> aw) {
    return qov::test::Run(io_, std::move(aw));
  }
  // Runs what the service started on its own (first sends) to the end.
  void Drain() {
    io_.restart();
    io_.run();
  }

  // A task as its creator sends it: one user message, PENDING, context = the creator.
  static v1::A2ATask NewTask(std::string id, const std::string& creator,
                             int state = v1::A2A_TASK_STATE_PENDING, int history = 1) {
    v1::A2ATask t;
    t.set_task_id(std::move(id));
    t.set_state(static_cast<v1::A2ATaskState>(state));
    t.set_context_id(creator);
    t.set_created_at(1);
    t.set_updated_at(1);
    for (int i = 0; i < history; i++) {
      auto* m = t.add_history();
      m->set_role("user");
      auto* p = m->add_parts()->mutable_text_part();
      p->set_text("hi " + std::to_string(i));
      p->set_mime_type("text/plain");
    }
    return t;
  }
  // Hands a task to the service as the dispatcher would: first sends carry the task ID as
  // their envelope ID, updates the ID plus "-update"; each envelope is newer than the last.
  bool Receive(v1::A2ATask t, const std::string& sender, bool update = false) {
    TaskOrigin o{sender, t.task_id() + (update ? "-update" : ""), ++clock_};
    return Run(svc_->HandleIncomingA2ATask(std::move(t), std::move(o)));
  }
  bool ReceiveAs(v1::A2ATask t, TaskOrigin o) {
    return Run(svc_->HandleIncomingA2ATask(std::move(t), std::move(o)));
  }
  v1::A2ATask Get(const std::string& id) {
    auto t = svc_->GetTask(Context::Background(), id);
    EXPECT_TRUE(t) << t.error().message();
    return t ? t.value() : v1::A2ATask();
  }
};

}  // namespace qov::a2a::test
