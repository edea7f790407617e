// Helpers for the mailbox tests: a libp2p stream over one end of the in-memory pipe with a given
// authenticated remote peer, node identities, envelopes, and a mail server in a temporary
// directory with a clock the test moves.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/identity/did.h"
#include "pkg/libp2p/core/stream.h"
#include "pkg/mailbox/persistent.h"
#include "pkg/p2p/sign.h"
#include "tests/support/async.h"

namespace qov::mailbox::test {

class PipeStream final : public libp2p::Stream {
 public:
  PipeStream(std::shared_ptr<libp2p::ByteStream> inner, libp2p::PeerId remote)
      : inner_(std::move(inner)) {
    info_.remote_peer = std::move(remote);
  }
  libp2p::Task<size_t> ReadSome(std::span<uint8_t> buf) override { return inner_->ReadSome(buf); }
  libp2p::Task<void> Write(BytesView data) override { return inner_->Write(data); }
  libp2p::Task<void> CloseWrite() override { return inner_->CloseWrite(); }
  void Close() override {
    closed = true;
    inner_->Close();
  }
  void Reset() override {
    reset = true;
    inner_->Close();
  }
  const std::string& Protocol() const override { return protocol_; }
  const libp2p::ConnInfo& Conn() const override { return info_; }

  bool closed = false;
  bool reset = false;

 private:
  std::shared_ptr<libp2p::ByteStream> inner_;
  libp2p::ConnInfo info_;
  std::string protocol_ = kMailboxProtocol;
};

struct Node {
  identity::QOVIdentity id;
  libp2p::PeerId peer;
};

inline Node NewNode() {
  Node n;
  n.id = identity::NewIdentity().value();
  n.peer = libp2p::PeerId::Decode(n.id.PeerID).value();
  return n;
}

// A did:key DID whose key is 32 bytes of b (nobody holds its private key).
inline std::string FixedDID(uint8_t b) {
  return identity::DIDFromPublicKey(Bytes(32, b)).value();
}

// env in the name of `from`, signed by it.
inline Envelope SignedBy(Envelope env, const identity::QOVIdentity& from) {
  env.set_sender_did(from.DID);
  EXPECT_TRUE(p2p::SignEnvelopeSimple(env, from));
  return env;
}

inline Envelope MakeEnvelope(std::string id, size_t payload = 0,
                             std::string sender = "did:key:zS") {
  Envelope e;
  e.set_message_id(std::move(id));
  e.set_sender_did(std::move(sender));
  e.set_timestamp(1700000000000);
  if (payload > 0) e.mutable_human_msg()->set_conversation_id(std::string(payload, 'p'));
  return e;
}

// A server in a fresh directory, on io's executor, its disk work on a pool of one thread, and a
// clock that starts at a fixed time and moves only when the test says.
class ServerFixture {
 public:
  explicit ServerFixture(boost::asio::io_context& io, std::string name = "mail") : io_(io) {
    dir_ = std::filesystem::temp_directory_path() /
           ("qov-mailbox-" + std::to_string(::getpid()) + "-" + name + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  ~ServerFixture() {
    if (server) (void)server->Close();
    server.reset();
    pool_.join();
    std::filesystem::remove_all(dir_);
  }

  std::shared_ptr<PersistentMailServer> Open(
      std::chrono::seconds ttl = std::chrono::seconds(0),
      std::chrono::milliseconds prune_every = kPruneInterval) {
    if (server) (void)server->Close();
    MailServerOptions o;
    o.disk = pool_.get_executor();
    o.now_ms = [this] { return now_ms.load(); };
    o.prune_interval = prune_every;
    o.total_quota = total_quota;
    o.sender_quota = sender_quota;
    auto s = NewPersistentMailServer(io_.get_executor(), dir_.string(), ttl, o);
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    server = s ? s.value() : nullptr;
    return server;
  }
  std::string Dir() const { return dir_.string(); }

  std::shared_ptr<PersistentMailServer> server;
  std::atomic<int64_t> now_ms{1'700'000'000'000};
  int64_t total_quota = kDefaultTotalQuota;  // for the next Open
  int64_t sender_quota = kDefaultSenderQuota;

 private:
  boost::asio::io_context& io_;
  std::filesystem::path dir_;
  boost::asio::thread_pool pool_{1};
};

// Stores every envelope at once (so that they share commits) and returns each outcome, in the
// order of envs. Runs on io until all are done or the limit passes.
inline std::vector<Result<void>> StoreAll(boost::asio::io_context& io,
                                          std::shared_ptr<MailServerOps> server, std::string did,
                                          std::vector<Envelope> envs,
                                          std::chrono::seconds limit = std::chrono::seconds(120)) {
  namespace asio = boost::asio;
  auto all = [](std::shared_ptr<MailServerOps> s, std::string did, std::vector<Envelope> envs,
                std::chrono::seconds limit) -> asio::awaitable<std::vector<Result<void>>> {
    auto out = std::make_shared<std::vector<Result<void>>>(envs.size(), Error("not done"));
    auto done = std::make_shared<size_t>(0);
    for (size_t i = 0; i < envs.size(); i++) {
      auto one = [](std::shared_ptr<MailServerOps> s, std::string did, Envelope e, size_t i,
                    std::shared_ptr<std::vector<Result<void>>> out,
                    std::shared_ptr<size_t> done) -> asio::awaitable<void> {
        (*out)[i] = co_await s->Store(Context::Background(), did, std::move(e));
        ++*done;
      };
      asio::co_spawn(co_await asio::this_coro::executor, one(s, did, envs[i], i, out, done),
                     asio::detached);
    }
    asio::steady_timer t(co_await asio::this_coro::executor);
    auto until = std::chrono::steady_clock::now() + limit;
    while (*done < envs.size() && std::chrono::steady_clock::now() < until) {
      t.expires_after(std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return *out;
  };
  return qov::test::Run(io, all(std::move(server), std::move(did), std::move(envs), limit),
                        limit + std::chrono::seconds(5));
}

}  // namespace qov::mailbox::test
