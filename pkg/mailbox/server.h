// The server side of "/qov/mailbox/1.0": the views of a mail server that the request handler,
// the HTTP API and the health loop use, and handleMailboxRequest, which serves one inbound
// stream: one request frame in, one response frame out, then the stream is closed.
//
// "fetch" and "ack" are answered only for the owner of the mailbox: the peer that the secure
// channel authenticated must be the peer of the ed25519 key that the receiver's did:key DID
// names (in its canonical form). "store" is open to anybody.
//
// A "fetch" answer is one frame of at most 4 MiB: it carries the mailbox's envelopes in order for
// as long as they fit, and "count" says how many it carries; the rest follow on the next fetch,
// once the client has acknowledged these.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/libp2p/core/stream.h"
#include "pkg/mailbox/proto.h"
#include "pkg/proto/qov/v1/qov.pb.h"
#include "pkg/util/context.h"

namespace qov::mailbox {

namespace asio = boost::asio;
using Envelope = qov::v1::QOVEnvelope;

// A mail server's counters.
struct Stats {
  int64_t TotalMessages = 0;  // indexed entries
  int64_t TotalSize = 0;      // bytes of envelopes stored since start-up
  int64_t StoreCount = 0;
  int64_t FetchCount = 0;
  int64_t PruneCount = 0;

  bool operator==(const Stats&) const = default;
};

// What the HTTP API may do with the mail server. Safe to call from any task at once.
class MailServerStorer {
 public:
  virtual ~MailServerStorer() = default;
  // Resolves only once the envelope is on disk. ctx is not consulted.
  virtual libp2p::Task<void> Store(Context ctx, std::string receiver_did, Envelope env) = 0;
  virtual Stats GetStats() const = 0;
  virtual int64_t GetMailboxCount() const = 0;
};

// What the request handler and the health loop may do with it.
class MailServerOps : public MailServerStorer {
 public:
  // Store on behalf of the authenticated peer `storer`, whose quota carries mail that no
  // verified sender signed.
  virtual libp2p::Task<void> StoreFrom(Context ctx, libp2p::PeerId storer,
                                       std::string receiver_did, Envelope env) = 0;
  // The mailbox's envelopes in index order, as many as fit one fetch answer; empty for an
  // unknown DID.
  virtual libp2p::Task<std::vector<Envelope>> Fetch(Context ctx, std::string receiver_did) = 0;
  // Removes the IDs from the mailbox; always succeeds.
  virtual libp2p::Task<void> Ack(Context ctx, std::string receiver_did,
                                 std::vector<std::string> message_ids) = 0;
  // Drops expired entries; returns how many index entries it removed.
  virtual asio::awaitable<int64_t> Prune(Context ctx) = 0;
};

struct HandlerLimits {
  // How long a peer has to deliver its whole request frame once the stream is open.
  std::chrono::milliseconds request_read = std::chrono::seconds(20);
  // How long the response may take to be written (a peer that does not read holds no task).
  std::chrono::milliseconds response_write = std::chrono::seconds(30);
};

inline constexpr const char* kNotOwnerError = "requester does not own this mailbox";

// Serves one inbound stream. A request that cannot be read (end of stream, over 4 MiB, not JSON,
// an envelope that is not base64, or nothing within limits.request_read) is logged
// ("📬 Invalid mailbox request: ...") and gets no response. Never fails; closes the stream.
asio::awaitable<void> handleMailboxRequest(std::shared_ptr<libp2p::Stream> s,
                                           std::shared_ptr<MailServerOps> ops,
                                           HandlerLimits limits = {});

// The answer to one decoded request from the authenticated peer `requester`.
asio::awaitable<MailboxResponse> AnswerMailboxRequest(MailboxRequest req, libp2p::PeerId requester,
                                                      std::shared_ptr<MailServerOps> ops);

// Nothing when the peer owns the mailbox of did; otherwise why not.
Result<void> CheckMailboxOwner(const std::string& did, const libp2p::PeerId& requester);

// Nothing when did can own a mailbox: the canonical did:key DID of an ed25519 key (any other
// text names a mailbox that nobody could ever fetch). Error: "invalid receiver DID".
Result<void> CheckReceiverDID(std::string_view did);

// The largest encoded envelope that a fetch answer can carry on its own; stores of larger ones
// are refused, since they could never be fetched.
size_t MaxFetchableEnvelopeSize();

}  // namespace qov::mailbox
