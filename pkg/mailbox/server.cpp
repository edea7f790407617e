/*
 * Serves mailbox requests that arrive on a libp2p stream. The handler decodes one JSON request,
 * AnswerMailboxRequest picks a branch by its op, and the result is written back before the stream
 * is closed. Ack and fetch first tie the receiver's DID to the authenticated peer; store skips
 * that check. Refusals and mail server errors travel back as responses with an error status, and
 * no state is kept here between requests.
 */
#include "pkg/mailbox/server.h"

#include <optional>

#include <fmt/format.h>

#include "pkg/identity/did.h"
#include "pkg/util/gofmt.h"
#include "pkg/util/log.h"

namespace qov::mailbox {

using libp2p::PeerId;

size_t MaxFetchableEnvelopeSize() {
  size_t avail = kMaxMessageSize - FetchAnswerSize(1, 0);
  // Base64 turns 3 bytes into 4 characters, so the free room is cut to whole groups of 4 before
  // scaling. With 10 characters free, 10 / 4 * 3 gives 6 bytes (8 characters); multiplying first
  // would give 7, which need 12.
  return avail / 4 * 3;
}

namespace {

// The key of a canonical did:key DID. Only the canonical form names an owner; other encodings
// of the same 32 bytes would be mailboxes of their own that the key's holder could empty.
std::optional<Bytes> mailboxKey(std::string_view did) {
  auto key = identity::PublicKeyFromDID(did);
  if (!key) return std::nullopt;
  auto canonical = identity::DIDFromPublicKey(key.value());
  if (!canonical || canonical.value() != did) return std::nullopt;
  return std::move(key).value();
}

}  // namespace

// A DID that does not parse, a key without a peer ID and a wrong peer all get the same error, so
// callers cannot tell these cases apart.
Result<void> CheckMailboxOwner(const std::string& did, const PeerId& requester) {
  const Error not_owner(kNotOwnerError, ErrorKind::kInvalidArgument);
  auto key = mailboxKey(did);
  if (!key) return not_owner;
  auto owner = identity::PeerIDFromEd25519PublicKey(*key);
  if (!owner || owner.value() != requester.ToBase58()) return not_owner;
  return Ok();
}

Result<void> CheckReceiverDID(std::string_view did) {
  if (!mailboxKey(did)) return Error("invalid receiver DID", ErrorKind::kInvalidArgument);
  return Ok();
}

namespace {

MailboxResponse errorResponse(std::string text) {
  MailboxResponse r;
  r.Status = kStatusError;
  r.Error = std::move(text);
  return r;
}

// Writes *resp just when it returns false; the caller must then send that response.
bool ownerOrRefuse(const MailboxRequest& req, const PeerId& requester, MailboxResponse* resp) {
  auto owned = CheckMailboxOwner(req.ReceiverDID, requester);
  if (owned) return true;
  Log("⚠️ Mailbox {} for {} refused to {}: {}", LogSafe(req.Op),
      LogSafe(CutBytes(req.ReceiverDID, 20)), libp2p::ShortPeerID(requester.ToBase58()),
      owned.error().message());
  *resp = errorResponse(owned.error().message());
  return false;
}

// Takes the envelopes in order while the answer stays within one frame.
void fillFetchAnswer(const std::vector<Envelope>& envs, MailboxResponse* resp) {
  size_t b64_total = 0;
  for (const auto& env : envs) {
    std::string bin;
    if (!env.SerializeToString(&bin)) {
      Log("📬 Marshal envelope for delivery: {}", "proto: cannot marshal envelope");
      continue;
    }
    size_t b64 = Base64Size(bin.size());
    size_t n = resp->Messages.size();
    if (FetchAnswerSize(n + 1, b64_total + b64) > kMaxMessageSize) {
      // Stopping, instead of trying smaller envelopes further on, keeps the order. Leaving
      // overhead aside, with room for 100 characters, sizes 60, 52, 8 deliver just the 60, while
      // 200, 60 skip the first and deliver the second.
      if (n > 0) break;  // the rest comes with the next fetch
      // Too large to travel at all; later envelopes must not wait behind it.
      Log("⚠️ Mail {} ({} bytes) is too large for a fetch answer; left on the server",
          LogSafe(CutBytes(env.message_id(), 16)), bin.size());
      continue;
    }
    b64_total += b64;
    resp->Messages.emplace_back(bin.begin(), bin.end());
  }
  // Can be 0 under an OK status, when every envelope was skipped.
  resp->Count = static_cast<int64_t>(resp->Messages.size());
}

}  // namespace

// The parameters are values because the coroutine suspends on the mail server and its frame must
// own them.
asio::awaitable<MailboxResponse> AnswerMailboxRequest(MailboxRequest req, PeerId requester,
                                                      std::shared_ptr<MailServerOps> ops) {
  MailboxResponse resp;
  if (req.Op == kOpAck) {
    if (req.MessageIDs.empty()) co_return errorResponse("message_ids required");
    if (!ownerOrRefuse(req, requester, &resp)) co_return resp;
    // Counted before the move empties the list. It is the number of IDs asked for, not of entries
    // removed, so repeated or unknown IDs count too.
    int64_t n = static_cast<int64_t>(req.MessageIDs.size());
    auto acked =
        co_await ops->Ack(Context::Background(), req.ReceiverDID, std::move(req.MessageIDs));
    if (!acked) co_return errorResponse(acked.error().message());
    resp.Status = kStatusOK;
    resp.Count = n;
    co_return resp;
  }
  if (req.Op == kOpFetch) {
    if (!ownerOrRefuse(req, requester, &resp)) co_return resp;
    auto envs = co_await ops->Fetch(Context::Background(), req.ReceiverDID);
    if (!envs) co_return errorResponse(envs.error().message());
    if (envs.value().empty()) {
      resp.Status = kStatusEmpty;
      co_return resp;
    }
    resp.Status = kStatusOK;
    fillFetchAnswer(envs.value(), &resp);
    co_return resp;
  }
  if (req.Op == kOpStore) {
    if (req.ReceiverDID.empty() || req.Envelope.empty()) {
      co_return errorResponse("receiver_did and envelope required");
    }
    Envelope env;
    if (!env.ParseFromArray(req.Envelope.data(), static_cast<int>(req.Envelope.size()))) {
      co_return errorResponse("invalid envelope");
    }
    // The parsed envelope replaces the raw bytes, which need not be held while the store is
    // awaited.
    req.Envelope = Bytes();
    auto stored = co_await ops->StoreFrom(Context::Background(), std::move(requester),
                                          req.ReceiverDID, std::move(env));
    if (!stored) co_return errorResponse(stored.error().message());
    resp.Status = kStatusOK;
    co_return resp;
  }
  co_return errorResponse("unknown op: " + req.Op);
}

asio::awaitable<void> handleMailboxRequest(std::shared_ptr<libp2p::Stream> s,
                                           std::shared_ptr<MailServerOps> ops,
                                           HandlerLimits limits) {
  const PeerId remote = s->Conn().remote_peer;
  MailboxRequest req;
  Context read_ctx = Context::WithTimeout(Context::Background(), limits.request_read);
  auto got = co_await RunWithContext<void>(read_ctx, RecvJSON(*s, &req));
  if (!got) {
    // Decoder errors quote what the peer sent.
    Log("📬 Invalid mailbox request: {}", LogSafe(got.error().message()));
    s->Close();
    co_return;
  }
  MailboxResponse resp = co_await AnswerMailboxRequest(std::move(req), remote, ops);
  // The write deadline starts once the answer is ready, so time spent in the mail server counts
  // against neither limit.
  Context write_ctx = Context::WithTimeout(Context::Background(), limits.response_write);
  auto sent = co_await RunWithContext<void>(write_ctx, SendJSON(*s, resp));
  if (!sent) s->Reset();  // a cut response must not look whole
  s->Close();
}

}  // namespace qov::mailbox
