// A2ATaskService: the node's agent-to-agent tasks, kept in memory, and their travel between
// nodes. A task created here ("task-<uuid>", PENDING, context = our DID) is sent to its receiver
// in a signed envelope on the direct stream protocol, or left on the configured mail server when
// that fails; the receiving node works on it, and each state change it makes (input required,
// completed, failed, cancelled) travels back to the task's context DID the same way, through
// the mail server that DHT record "/ipns/qov-mailbox/<DID>" names, else the configured one.
//
// Incoming task records are taken only from the task's counterpart: a task created here is
// updated only by the DID it was sent to, a received task only by the DID that sent it first;
// an envelope must be the task's own (its message ID is the task ID, or it plus "-update") and
// newer than the last one taken for that task, which refuses replays. A new task must name its
// sender (or nobody, or us) as its creator, so that nobody can make this node report to a third
// node. Everything refused is logged once and dropped. The records are bounded (task_table.h).
//
// Threading: the lock guards the table and the collaborators; records leave it as copies, and
// neither the network nor the update callback is ever called under it. The awaitables run on
// the network thread, where the stream protocol, the DHT and the mailbox client live; the
// first send of a task runs on a task of its own on the service's executor.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "pkg/a2a/providers.h"
#include "pkg/a2a/task_table.h"

namespace qov::a2a {

inline constexpr std::chrono::seconds kFirstSendLimit{30};
// The direct attempt of an update; the mail server path has the mailbox client's own limits.
inline constexpr std::chrono::seconds kUpdateSendLimit{10};
inline constexpr const char* kTaskKeyPrefix = "/qov/task/";
inline constexpr const char* kMailServerKeyPrefix = "/ipns/qov-mailbox/";
// Task and context IDs longer than this are refused from peers (ours are 41 and 57 bytes).
inline constexpr size_t kMaxIDBytes = 128;

// Called with the task as stored (a copy) and the DID it came from, for every record taken in
// from another node; runs on the caller of HandleIncomingA2ATask, outside the lock, and may
// call back into the service.
using TaskUpdateCallback =
    std::function<asio::awaitable<void>(v1::A2ATask task, std::string sender_did)>;

// What the dispatcher knows of the envelope a task arrived in.
struct TaskOrigin {
  std::string sender_did;  // proven: the connection's peer, or a checked signature
  std::string message_id;
  int64_t timestamp = 0;  // the envelope's signed time, Unix ms
};
TaskOrigin OriginOf(const Envelope& env);

// The enum name ("A2A_TASK_STATE_COMPLETED"), or the number for a value the schema lacks.
std::string StateName(int state);
int64_t NowMillis();

// The peer ID of a did:key DID, without any network access. Errors: "cannot derive public key
// from DID: ...", "cannot derive PeerID: ...", "invalid PeerID: ...".
Result<libp2p::PeerId> resolvePeerID(std::string_view did);

class A2ATaskService : public std::enable_shared_from_this<A2ATaskService> {
 public:
  // Use NewA2ATaskServiceWithStream.
  A2ATaskService(std::shared_ptr<IdentityProvider> id, std::shared_ptr<DHTProvider> dht,
                 std::shared_ptr<StreamProvider> stream, asio::any_io_executor ex,
                 TaskLimits limits);

  void SetStream(std::shared_ptr<StreamProvider> stream);
  void SetMailbox(std::shared_ptr<MailboxProvider> mailbox);
  void OnTaskUpdate(TaskUpdateCallback cb);

  // role, now, one text part with "text/plain".
  v1::A2AMessage CreateMessage(std::string role, std::string text) const;

  // Records a PENDING task for msg, starts its first send (when a stream is set) and returns a
  // copy. The only error is the bound on open tasks created here ("too many open tasks (<n>)")
  // or on the task itself.
  Result<v1::A2ATask> SendMessage(Context ctx, v1::A2AMessage msg, std::string receiver_did);
  // "task not found: <id>".
  Result<v1::A2ATask> GetTask(Context ctx, std::string_view id) const;
  // Received tasks of context_id in arrival order, or every task when it is empty; limit <= 0
  // means all.
  std::vector<v1::A2ATask> ListTasks(Context ctx, std::string_view context_id, int limit) const;
  // Appends; PENDING becomes WORKING. "task not found: <id>", or a bound of the task.
  Result<void> AddMessage(Context ctx, std::string_view id, v1::A2AMessage msg);
  // Sets artifact's ID ("artifact-<uuid>") and time, and appends it.
  Result<void> AddArtifact(Context ctx, std::string_view id, v1::A2AArtifact& artifact);

  // These four change the task, then report it to its context DID on the caller's task; the
  // report's outcome is only logged.
  asio::awaitable<Result<void>> SetInputRequired(Context ctx, std::string id, std::string prompt);
  // Also writes "/qov/task/<id>" to the DHT.
  asio::awaitable<Result<void>> CompleteTask(Context ctx, std::string id);
  asio::awaitable<Result<void>> FailTask(Context ctx, std::string id, std::string reason);
  // "task not cancelable: <state name>" for a finished task.
  asio::awaitable<Result<void>> CancelTask(Context ctx, std::string id);

  // Takes in a task record that arrived from another node (see the header); true when it was
  // stored, after the update callback has run.
  asio::awaitable<bool> HandleIncomingA2ATask(v1::A2ATask task, TaskOrigin from);

  // The mail server named under "/ipns/qov-mailbox/<did>". Error: "mail server not found for
  // <first 20 bytes of did>: ...".
  asio::awaitable<Result<libp2p::PeerId>> lookupMailServer(std::string did);

  // For tests and figures.
  size_t TaskCount() const;
  size_t ArtifactCount() const;

 private:
  struct Snapshot {
    v1::A2ATask task;
    int64_t send_time = 0;  // time for the update envelope
  };
  // Under the lock: check (may be empty) may refuse, else apply changes the task; returns a
  // copy of the result.
  Result<Snapshot> change(std::string_view id,
                          const std::function<Result<void>(const TaskEntry&)>& check,
                          const std::function<void(TaskEntry&)>& apply);
  asio::awaitable<void> sendA2AMessage(v1::A2ATask task, std::string receiver_did);
  asio::awaitable<void> sendTaskUpdate(v1::A2ATask task, int64_t send_time);
  // The reason an incoming record is refused, or empty.
  std::string refusal(const v1::A2ATask& task, const TaskOrigin& from,
                      const TaskEntry* known) const;

  std::shared_ptr<IdentityProvider> identity_;
  std::shared_ptr<DHTProvider> dht_;
  asio::any_io_executor ex_;
  std::string my_did_;

  class Exclusive;
  mutable std::shared_mutex mu_;
  std::shared_ptr<StreamProvider> stream_;
  std::shared_ptr<MailboxProvider> mailbox_;
  TaskUpdateCallback on_update_;
  TaskTable tasks_;
  std::vector<std::pair<std::string, const char*>> drops_;  // by the table, not yet logged
};

// The service with an empty table; ex runs the first sends (the network thread).
std::shared_ptr<A2ATaskService> NewA2ATaskServiceWithStream(std::shared_ptr<IdentityProvider> id,
                                                            std::shared_ptr<DHTProvider> dht,
                                                            std::shared_ptr<StreamProvider> stream,
                                                            asio::any_io_executor ex,
                                                            TaskLimits limits = {});

}  // namespace qov::a2a
