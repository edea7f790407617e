// MailboxClient: the node's side of "/qov/mailbox/1.0". It leaves envelopes for others on a
// mail server ("store"), pulls its own mail from its primary mail server (5 s after Start, then
// every 30 s from Start), hands each non-empty batch to the OnMail callback and acknowledges
// what it pulled on a task of its own.
//
// Every exchange opens a fresh stream, writes one request, reads one response and closes the
// stream; a store or fetch has 15 s for all of it, an acknowledgement 10 s. Operations run on
// the host's executor; the lock guards the primary and the mail server map and is never held
// across a co_await. The callback runs on the pull loop's task, outside the lock.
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
                std::string my_did, ClientTimings timings);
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
  // Fetches our mail from the primary and starts acknowledging what decoded. An "empty" or an
  // "error" answer yields an empty list. Errors: "no mail server configured", "open mailbox
  // stream: ...", "send fetch request: ...", "read fetch response: ...".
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
  asio::awaitable<void> ackMessages(std::vector<std::string> ids);
  asio::awaitable<void> pullLoop();

  std::shared_ptr<p2p::Host> host_;
  std::shared_ptr<p2p::StreamProtocol> stream_;  // held for the node; no operation uses it
  std::string my_did_;
  libp2p::PeerId my_peer_id_;
  ClientTimings timings_;
  Context ctx_ = Context::WithCancel(Context::Background());

  mutable std::shared_mutex mu_;
  std::map<std::string, libp2p::PeerId> mail_servers_;
  libp2p::PeerId primary_;
  MailHandler on_mail_;
};

std::shared_ptr<MailboxClient> NewMailboxClient(std::shared_ptr<p2p::Host> host,
                                                std::shared_ptr<p2p::StreamProtocol> stream,
                                                std::string my_did, ClientTimings timings = {});

}  // namespace qov::mailbox
