// Mailbox and group endpoints: the local mail server's counters, pulling the node's own mail,
// leaving a text message for a DID, and the group chats. Group operations other than sending
// take no context: they run to completion even when the client goes away.
#include "cmd/qovd/api/server.h"
#include "pkg/group/manager.h"
#include "pkg/mailbox/client.h"
#include "pkg/mailbox/server.h"
#include "pkg/p2p/sign.h"
#include "pkg/util/gofmt.h"
#include "pkg/util/log.h"

namespace qov::api {

namespace {

// Turns HTTP requests about mail and groups into calls on the mail client, the mail server and the
// group manager, and their results into JSON. The record tables serve twice: the route entries
// publish them and the handlers pass the same ones to decode, so changing a table changes both the
// document and the parsing. A group handler with a body decodes it, refuses empty values with a
// plain-text 400, checks that there is a group manager, calls it and answers with a status object
// or the error object. The mail server and the group manager may be null; the mail client has to
// be set.
constexpr FieldSpec kDeliverRecord[] = {
    {"receiver_did", FieldType::kString, true, "the DID whose mailbox receives the message"},
    {"text", FieldType::kString, true, "the message text"},
};
constexpr FieldSpec kGroupCreateRecord[] = {
    {"name", FieldType::kString, true, "the group's name, 1 to 100 bytes"},
};
constexpr FieldSpec kGroupIDRecord[] = {
    {"group_id", FieldType::kString, true, "the group's ID"},
};
constexpr FieldSpec kGroupSendRecord[] = {
    {"group_id", FieldType::kString, true, "the group's ID"},
    {"text", FieldType::kString, true, "the message text"},
};
// Only describes the parameter. handleGroupInfo asks for "group_id" by its own literal, so the two
// names have to be changed together.
constexpr QueryParam kGroupInfoQuery[] = {{"group_id", true, "the group's ID"}};
// Answered by the five handlers that cannot work without a manager; handleGroupList gives an empty
// array instead.
constexpr const char* kNoGroups = "group manager not enabled";

}  // namespace

// Entries are filled by position, in the field order of Route. Leaving out the last value keeps
// waits false, so a handler that passes r.ctx on has to end its entry with true, as pull, deliver
// and send do. Joining is awaited too but takes no context, so it stays false.
std::vector<Route> APIServer::mailboxGroupRoutes() {
  return {
      {"/api/v1/mailbox/stats",
       false,
       "handleMailboxStats",
       &APIServer::handleMailboxStats,
       "local mail server counters",
       {},
       {},
       "object",
       "TotalMessages, TotalSize, StoreCount, FetchCount, PruneCount (no status key); or "
       "status disabled without a mail server"},
      {"/api/v1/mailbox/pull",
       true,
       "handleMailboxPull",
       &APIServer::handleMailboxPull,
       "pull the node's own mail now",
       {},
       {},
       "object",
       "status ok and count, or status empty; or the error object",
       true},
      {"/api/v1/mailbox/deliver",
       true,
       "handleMailboxDeliver",
       &APIServer::handleMailboxDeliver,
       "leave a text message for a DID",
       kDeliverRecord,
       {},
       "object",
       "status delivered (on the mail server) or stored (on this node's), message_id, receiver; "
       "or the error object",
       true},
      {"/api/v1/group/create",
       true,
       "handleGroupCreate",
       &APIServer::handleGroupCreate,
       "create a group",
       kGroupCreateRecord,
       {},
       "object",
       "status created, group_id, name; or the error object"},
      {"/api/v1/group/list",
       false,
       "handleGroupList",
       &APIServer::handleGroupList,
       "list the groups the node is in",
       {},
       {},
       "array",
       "one {group_id, name, members (a count), created_at} per group"},
      {"/api/v1/group/info",
       false,
       "handleGroupInfo",
       &APIServer::handleGroupInfo,
       "one group's record",
       {},
       kGroupInfoQuery,
       "object",
       "the group record itself (no status key); or the error object"},
      {"/api/v1/group/join",
       true,
       "handleGroupJoin",
       &APIServer::handleGroupJoin,
       "join a group",
       kGroupIDRecord,
       {},
       "object",
       "status joined and group_id; or the error object"},
      {"/api/v1/group/leave",
       true,
       "handleGroupLeave",
       &APIServer::handleGroupLeave,
       "leave a group",
       kGroupIDRecord,
       {},
       "object",
       "status left and group_id; or the error object"},
      {"/api/v1/group/send",
       true,
       "handleGroupSend",
       &APIServer::handleGroupSend,
       "send a text message to a group",
       kGroupSendRecord,
       {},
       "object",
       "status sent, message_id, group_id; or the error object",
       true},
  };
}

asio::awaitable<Response> APIServer::handleMailboxStats(Request) {
  // Having no mail server is a normal answer here, not an error object.
  if (!mailSrv_) co_return writeJSON(Sorted({{"status", "disabled"}}));
  co_return writeJSON(mailStatsJSON(mailSrv_->GetStats()));
}

asio::awaitable<Response> APIServer::handleMailboxPull(Request r) {
  // The client's one pull cycle, as its own loop runs it: fetch, hand the batch to the pulled-
  // mail callback, acknowledge it once the callback has returned; never beside the loop's.
  auto handled = co_await mailClient_->PullAndHandle(r.ctx);
  // A failed pull gives the error object, so "empty" means that the pull worked and there was
  // nothing to handle.
  if (!handled) co_return errorObject(handled.error());
  // The empty answer has no count key; clients have to look at status before reading count.
  if (handled.value() == 0) co_return writeJSON(Sorted({{"status", "empty"}}));
  co_return writeJSON(Sorted({{"status", "ok"}, {"count", handled.value()}}));
}

// Builds and signs one envelope, offers it to the mail client first, and turns to this node's own
// mail server only when that fails. The status tells the client which of the two took the message:
// "delivered" or "stored".
asio::awaitable<Response> APIServer::handleMailboxDeliver(Request r) {
  auto body = decode(r, kDeliverRecord);
  if (!body) co_return plainText(400, "invalid request");
  std::string receiver = body->Str("receiver_did"), text = body->Str("text");
  if (receiver.empty() || text.empty()) co_return plainText(400, "receiver_did and text required");
  auto env = textEnvelope("mail-", text);
  // Signed like every envelope that leaves the node: whoever pulls it verifies it.
  if (signingKey_) {
    // Signing comes after the ID, the sender and the text are set, because a signature covers the
    // content as it stands; a later change to the envelope would make it fail verification. The
    // key is the one derived once in the constructor.
    p2p::SignEnvelopeWithKey(env, *signingKey_);
  } else {
    (void)p2p::SignEnvelopeSimple(env, id_);
  }
  auto delivered = co_await mailClient_->Deliver(r.ctx, receiver, env);
  if (delivered) {
    co_return writeJSON(Sorted(
        {{"status", "delivered"}, {"message_id", env.message_id()}, {"receiver", receiver}}));
  }
  // The fallback is skipped on a node without a mail server, and the delivery error is then the
  // answer.
  if (mailSrv_) {
    auto stored = co_await mailSrv_->Store(r.ctx, receiver, env);
    if (stored) {
      co_return writeJSON(
          Sorted({{"status", "stored"}, {"message_id", env.message_id()}, {"receiver", receiver}}));
    }
    // The store's own error goes to the log only; the answer below reports the delivery error.
    Log("⚠️ Direct store failed: {}", LogSafe(stored.error().message()));
  }
  // Reached when there is no local mail server and also when its store failed. In both cases the
  // client sees why the first attempt, the delivery, did not work.
  co_return errorObject(delivered.error());
}

asio::awaitable<Response> APIServer::handleGroupCreate(Request r) {
  auto body = decode(r, kGroupCreateRecord);
  if (!body) co_return plainText(400, "invalid request");
  std::string name = body->Str("name");
  // The handler itself refuses only an empty name; other refusals come from the manager as the
  // error object.
  if (name.empty()) co_return plainText(400, "name required");
  // Input is checked before the manager, so an empty name gets a 400 even on a node without
  // groups.
  if (!groupMgr_) co_return errorObject(kNoGroups);
  auto created = co_await groupMgr_->CreateGroup(name);
  if (!created) co_return errorObject(created.error());
  // ID and name are read from the group that was created, not from the request, so the answer
  // shows what the manager holds.
  co_return writeJSON(Sorted({{"status", "created"},
                              {"group_id", created.value().group_id()},
                              {"name", created.value().name()}}));
}

// Without a manager the loop is skipped and the answer is an empty array, the same as for a node
// that is in no group. Clients therefore get an array in either case.
asio::awaitable<Response> APIServer::handleGroupList(Request) {
  OrderedJSON out = OrderedJSON::array();
  if (groupMgr_) {
    for (const auto& g : groupMgr_->ListGroups()) {
      // Members is the number of DIDs, which keeps the list short; handleGroupInfo gives the
      // record itself.
      out.push_back(Sorted({{"group_id", g.group_id()},
                            {"name", g.name()},
                            {"members", g.member_dids_size()},
                            {"created_at", g.created_at()}}));
    }
  }
  co_return writeJSON(out);
}

asio::awaitable<Response> APIServer::handleGroupInfo(Request r) {
  std::string id = r.QueryValue("group_id");
  if (id.empty()) co_return plainText(400, "group_id required");
  if (!groupMgr_) co_return errorObject(kNoGroups);
  auto info = groupMgr_->GetGroupInfo(id);
  if (!info) co_return errorObject(info.error());
  // The record goes out without a status key, so a client recognises failure here by status
  // "error", not success by some status value.
  co_return writeJSON(ToPlainJSON(info.value()));
}

asio::awaitable<Response> APIServer::handleGroupJoin(Request r) {
  auto body = decode(r, kGroupIDRecord);
  if (!body) co_return plainText(400, "invalid request");
  std::string id = body->Str("group_id");
  if (id.empty()) co_return plainText(400, "group_id required");
  if (!groupMgr_) co_return errorObject(kNoGroups);
  // Joining is awaited, so other tasks on the network thread may run before the answer is made.
  auto joined = co_await groupMgr_->JoinGroup(id);
  if (!joined) co_return errorObject(joined.error());
  co_return writeJSON(Sorted({{"status", "joined"}, {"group_id", id}}));
}

asio::awaitable<Response> APIServer::handleGroupLeave(Request r) {
  auto body = decode(r, kGroupIDRecord);
  if (!body) co_return plainText(400, "invalid request");
  std::string id = body->Str("group_id");
  if (id.empty()) co_return plainText(400, "group_id required");
  if (!groupMgr_) co_return errorObject(kNoGroups);
  // Leaving is a plain call, not an awaited one: the handler does not suspend between the check of
  // the manager and the answer.
  auto left = groupMgr_->LeaveGroup(id);
  if (!left) co_return errorObject(left.error());
  co_return writeJSON(Sorted({{"status", "left"}, {"group_id", id}}));
}

asio::awaitable<Response> APIServer::handleGroupSend(Request r) {
  auto body = decode(r, kGroupSendRecord);
  if (!body) co_return plainText(400, "invalid request");
  std::string id = body->Str("group_id"), text = body->Str("text");
  if (id.empty() || text.empty()) co_return plainText(400, "group_id and text required");
  if (!groupMgr_) co_return errorObject(kNoGroups);
  // A successful send yields the message ID, which is passed on to the client below.
  auto sent = co_await groupMgr_->SendMessage(r.ctx, id, text);
  if (!sent) co_return errorObject(sent.error());
  co_return writeJSON(Sorted({{"status", "sent"}, {"message_id", sent.value()}, {"group_id", id}}));
}

}  // namespace qov::api
