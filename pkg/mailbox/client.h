// MailboxClient: the node's side of "/qov/mailbox/1.0". It leaves envelopes for others on a
// mail server ("store"), pulls its own mail from its primary mail server (5 s after Start, then
// every 30 s from Start), hands each non-empty batch to the OnMail callback and, once the
// callback has returned, acknowledges it. Mail pulled just before a crash is therefore pulled
// again; the server keeps it until it is acknowledged.
//
// Pulled mail is checked as inbound direct mail is (the envelope signature of p2p/sign.h): an
// envelope that names a sender whose signature is missing, undecodable or wrong goes to nobody,
// is logged once and acknowledged so that it does not come back; one without a sender_did
// passes as anonymous.
//
// Every exchange opens a fresh stream, writes one request, reads one response and closes the
// stream; a store or fetch has 15 s for all of it, an acknowledgement 10 s. Operations run on
// the host's executor (the network thread); the lock guards the primary and the mail server
// map and is never held across a co_await. Pulls run one at a time: a second caller waits until
// the batch before it has been handled and acknowledged.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/mailbox/records.h"
#include "pkg/p2p/host.h"
#include "pkg/proto/qov/v1/qov.pb.h"
#include "pkg/util/context.h"

namespace qov::p2p {
class StreamProtocol;
}

namespace qov::mailbox {

namespace asio = boost::asio;
using Envelope = qov::v1::QOVEnvelope;
using MailHandler = std::function<asio::awaitable<void>(std::vector<Envelope>)>;

struct ClientTimings {
  std::chrono::milliseconds first_pull = std::chrono::seconds(5);
  std::chrono::milliseconds pull_interval = std::chrono::seconds(30);
  std::chrono::milliseconds exchange = std::chrono::seconds(15);  // store, fetch
  std::chrono::milliseconds ack = std::chrono::seconds(10);
};

class MailboxClient : public std::enable_shared_from_this<MailboxClient> {
 public:
  // Use NewMailboxClient.
  MailboxClient(std::shared_ptr<p2p::Host> host, std::shared_ptr<p2p::StreamProtocol> stream,
                std::string my_did, ClientTimings timings, asio::any_io_executor verify_on);
  ~MailboxClient();

  // Logs "📬 Primary mail server set: <short peer ID>".
  void SetPrimary(libp2p::PeerId peer);
  void SetMailServers(std::map<std::string, libp2p::PeerId> servers);
  // Set once, before Start.
  void OnMail(MailHandler handler) { on_mail_ = std::move(handler); }
  // Starts the pull loop on the host's executor.
  void Start();
  // Ends the pull loop and cancels acknowledgements in flight. Idempotent.
  void Stop();

  // Stores env for receiver_did on the primary. Errors: "no mail server configured",
  // "marshal envelope: ...", "open mailbox stream: ...", "send store request: ...",
  // "read store response: ..." (also when the 15 s pass), "store failed: <server's text>".
  libp2p::Task<void> Deliver(Context ctx, std::string receiver_did, Envelope env);
  // The same on the given server; "open mailbox stream to <short peer ID>: ..." on open failure.
  libp2p::Task<void> DeliverTo(Context ctx, libp2p::PeerId server, std::string receiver_did,
                               Envelope env);
  // Deliver when a primary is set, else "no mail server configured".
  libp2p::Task<void> DeliverToDID(Context ctx, std::string receiver_did, Envelope env);
  // One whole cycle for one batch: fetches our mail from the primary, hands what passes the
  // signature check to the OnMail callback, and after the callback has returned acknowledges
  // the batch (forged envelopes included). Returns how many envelopes went to the callback (0
  // for an "empty" or "error" answer). Waits for any pull in progress first. When the callback
  // throws, nothing is acknowledged and the exception goes on to the caller. Errors: those of
  // Pull, or ctx's while waiting.
  libp2p::Task<size_t> PullAndHandle(Context ctx);
  // Fetches one batch and returns what passes the signature check, without handing it to the
  // callback; only forged envelopes are acknowledged, the rest stays on the server (and comes
  // again with the next pull). An "empty" or an "error" answer yields an empty list. Errors:
  // "no mail server configured", "open mailbox stream: ...", "send fetch request: ...", "read
  // fetch response: ...".
  libp2p::Task<std::vector<Envelope>> Pull(Context ctx);

  // Empty when none is set.
  libp2p::PeerId Primary() const;
  const std::string& MyDID() const { return my_did_; }

 private:
  libp2p::Task<void> deliver(Context ctx, libp2p::PeerId server, std::string receiver_did,
                             Envelope env, bool to_primary);
  // One exchange with server within the exchange deadline; the error contexts name the op.
  libp2p::Task<MailboxResponse> exchange(Context ctx, libp2p::PeerId server, MailboxRequest req,
                                         std::string open_context, const char* what);
  struct Batch {
    std::vector<Envelope> mail;         // decoded and verified (or anonymous)
    std::vector<std::string> forged;    // IDs of envelopes whose signature failed
    std::vector<std::string> accepted;  // IDs of mail
  };
  struct Gate;
  // Waits until no other pull runs and takes the turn; false when ctx ended first.
  asio::awaitable<bool> enterPull(const Context& ctx);
  void leavePull();
  libp2p::Task<Batch> pullBatch(Context ctx);
  // Drops (and logs) the envelopes of batch->mail whose signature fails.
  asio::awaitable<void> verifyBatch(Batch* batch);
  asio::awaitable<void> ackMessages(std::vector<std::string> ids);
  asio::awaitable<void> pullLoop();

  std::shared_ptr<p2p::Host> host_;
  std::shared_ptr<p2p::StreamProtocol> stream_;  // held for the node; no operation uses it
  std::string my_did_;
  libp2p::PeerId my_peer_id_;
  ClientTimings timings_;
  asio::any_io_executor verify_on_;
  Context ctx_ = Context::WithCancel(Context::Background());
  std::unique_ptr<Gate> gate_;  // network thread only

  mutable std::shared_mutex mu_;
  std::map<std::string, libp2p::PeerId> mail_servers_;
  libp2p::PeerId primary_;
  MailHandler on_mail_;
};

// verify_on: where signatures of pulled mail are checked (a worker pool); the network thread
// itself when empty.
std::shared_ptr<MailboxClient> NewMailboxClient(std::shared_ptr<p2p::Host> host,
                                                std::shared_ptr<p2p::StreamProtocol> stream,
                                                std::string my_did, ClientTimings timings = {},
                                                asio::any_io_executor verify_on = {});

}  // namespace qov::mailbox
