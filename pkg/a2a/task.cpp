/*
 * Creates tasks for other agents, takes task records from them and reports changes back to a
 * task's creator. Local changes go through change(), which edits the record under the exclusive
 * lock and returns a snapshot; sendTaskUpdate then sends that snapshot with no lock held, first
 * over the stream and then through a mail server. Incoming records pass refusal() before they are
 * inserted or merged, and the update callback runs after that. mu_ guards the table, the noted
 * drops, the callback and the stream and mailbox pointers, and it is released before anything is
 * awaited.
 */
#include "pkg/a2a/task.h"

#include <mutex>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include "pkg/util/gofmt.h"
#include "pkg/util/log.h"
#include "pkg/util/spawn.h"
#include "pkg/util/uuid.h"

namespace qov::a2a {

namespace {

// A peer-supplied value cut to n bytes for a log line.
std::string cut(std::string_view s, size_t n) { return LogSafe(CutBytes(s, n)); }

// The error kind lets a caller tell an unknown ID from other failures without reading the text.
Error notFound(std::string_view id) {
  return Error(fmt::format("task not found: {}", id), ErrorKind::kNotFound);
}

// Cancels a derived context on every way out, releasing its deadline.
struct ReleaseContext {
  Context ctx;
  ~ReleaseContext() { ctx.Cancel(); }
};

// The time is passed in so that a message and the update time of its task can carry the same
// value.
v1::A2AMessage textMessage(std::string role, std::string text, int64_t now) {
  v1::A2AMessage m;
  m.set_role(std::move(role));
  m.set_timestamp(now);
  auto* part = m.add_parts()->mutable_text_part();
  part->set_text(std::move(text));
  part->set_mime_type("text/plain");
  return m;
}

// The envelope a task travels in: message ID, sender and receiver as given, the whole record.
EnvelopePtr taskEnvelope(v1::A2ATask task, std::string message_id, std::string sender,
                         std::string receiver, int64_t time) {
  auto env = std::make_shared<Envelope>();
  // Either the task ID (first send) or the task ID with "-update" added. refusal() on the
  // receiving node takes no other form, so a new kind of envelope needs a change there as well.
  env->set_message_id(std::move(message_id));
  env->set_sender_did(std::move(sender));
  env->set_receiver_did(std::move(receiver));
  env->set_timestamp(time);
  auto* msg = env->mutable_agent_msg();
  // Has to be read before the next statement moves the record away.
  msg->set_conversation_id(task.task_id());
  *msg->mutable_a2a_task() = std::move(task);
  return env;
}

}  // namespace

// Copies the three envelope fields by which refusal() judges a record.
TaskOrigin OriginOf(const Envelope& env) {
  return TaskOrigin{env.sender_did(), env.message_id(), env.timestamp()};
}

// A peer may send a state number this enum does not define; protobuf then gives an empty name and
// the number is shown instead, so 99 becomes "99".
std::string StateName(int state) {
  const std::string& name = v1::A2ATaskState_Name(state);
  return name.empty() ? std::to_string(state) : name;
}

// Wall clock time, which can step backwards; stampSend makes up for that where the order of
// updates matters.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {

// DIDs already resolved: the derivation (two base58 codings and a key encoding) is pure and
// runs for every task envelope. Bounded; emptied when full.
constexpr size_t kResolvedDIDs = 4096;
// The map is shared by the whole process, not by one service, so it has a lock of its own apart
// from mu_.
std::mutex resolved_mu;
std::unordered_map<std::string, libp2p::PeerId> resolved;

// Goes from DID to Ed25519 key to peer ID text to PeerId by computation alone, with no network
// lookup. Each error is wrapped with the step that failed.
Result<libp2p::PeerId> derivePeerID(std::string_view did) {
  auto key = identity::PublicKeyFromDID(did);
  if (!key) return wrap("cannot derive public key from DID", key.error());
  auto text = identity::PeerIDFromEd25519PublicKey(key.value());
  if (!text) return wrap("cannot derive PeerID", text.error());
  auto peer = libp2p::PeerId::Decode(text.value());
  if (!peer) return wrap("invalid PeerID", peer.error());
  return peer.value();
}

}  // namespace

// The lock is not held during the derivation, so two callers may work out the same DID at once.
// That is harmless: both get the same result, and emplace keeps the first.
Result<libp2p::PeerId> resolvePeerID(std::string_view did) {
  {
    std::lock_guard lock(resolved_mu);
    auto it = resolved.find(std::string(did));
    if (it != resolved.end()) return it->second;
  }
  auto peer = derivePeerID(did);
  // Failures are not remembered, so malformed DIDs take no room in the map.
  if (!peer) return peer;
  std::lock_guard lock(resolved_mu);
  // A new DID that finds 4096 entries empties the map and becomes its only entry; the others are
  // derived again when next needed.
  if (resolved.size() >= kResolvedDIDs) resolved.clear();
  resolved.emplace(std::string(did), peer.value());
  return peer;
}

// id must not be null. The DID is read through identity_ because id has been moved from by then,
// so identity_ has to be declared before my_did_. The DHT and the stream may be null and are
// checked before use.
A2ATaskService::A2ATaskService(std::shared_ptr<IdentityProvider> id,
                               std::shared_ptr<DHTProvider> dht,
                               std::shared_ptr<StreamProvider> stream, asio::any_io_executor ex,
                               TaskLimits limits)
    : identity_(std::move(id)),
      dht_(std::move(dht)),
      ex_(std::move(ex)),
      my_did_(identity_->GetDID()),
      stream_(std::move(stream)),
      tasks_(limits) {
  // Noted under the lock, logged once it is released (see Exclusive).
  tasks_.on_drop = [this](const std::string& id, const char* why) { drops_.emplace_back(id, why); };
}

std::shared_ptr<A2ATaskService> NewA2ATaskServiceWithStream(std::shared_ptr<IdentityProvider> id,
                                                            std::shared_ptr<DHTProvider> dht,
                                                            std::shared_ptr<StreamProvider> stream,
                                                            asio::any_io_executor ex,
                                                            TaskLimits limits) {
  // The service must be owned by a shared_ptr, since SendMessage calls shared_from_this().
  return std::make_shared<A2ATaskService>(std::move(id), std::move(dht), std::move(stream),
                                          std::move(ex), limits);
}

// The exclusive lock; the records the table dropped meanwhile are logged once it is released.
// Peers can cause these lines at will (so can the refusals below): they are rate-limited.
class A2ATaskService::Exclusive {
 public:
  explicit Exclusive(A2ATaskService& s) : s_(s), lock_(s.mu_) {}
  ~Exclusive() {
    // Taken while the lock is still held, because drops_ is guarded by it. After the explicit
    // unlock, lock_ owns nothing and its own destructor does not unlock again.
    auto drops = std::exchange(s_.drops_, {});
    lock_.unlock();
    for (const auto& [id, why] : drops) {
      LogLimited("⚠️ A2A Task {} dropped from memory: {}", LogSafe(id), why);
    }
  }

 private:
  A2ATaskService& s_;
  std::unique_lock<std::shared_mutex> lock_;
};

void A2ATaskService::SetStream(std::shared_ptr<StreamProvider> stream) {
  // Senders copy the pointer under the lock, so a send already under way finishes with the old
  // stream.
  std::unique_lock lock(mu_);
  stream_ = std::move(stream);
}

void A2ATaskService::SetMailbox(std::shared_ptr<MailboxProvider> mailbox) {
  std::unique_lock lock(mu_);
  mailbox_ = std::move(mailbox);
}

// Holds one callback, and a later call replaces it. HandleIncomingA2ATask is what calls it, for
// records taken from other nodes; the local changes below do not.
void A2ATaskService::OnTaskUpdate(TaskUpdateCallback cb) {
  std::unique_lock lock(mu_);
  on_update_ = std::move(cb);
}

size_t A2ATaskService::TaskCount() const {
  std::shared_lock lock(mu_);
  return tasks_.Size();
}

size_t A2ATaskService::ArtifactCount() const {
  std::shared_lock lock(mu_);
  return tasks_.ArtifactCount();
}

v1::A2AMessage A2ATaskService::CreateMessage(std::string role, std::string text) const {
  return textMessage(std::move(role), std::move(text), NowMillis());
}

// ---- tasks created here ----------------------------------------------------------------------

Result<v1::A2ATask> A2ATaskService::SendMessage(Context, v1::A2AMessage msg,
                                                std::string receiver_did) {
  int64_t now = NowMillis();
  TaskEntry e;
  e.own = true;
  // From now on refusal() takes updates of this task from this DID only.
  e.counterpart = receiver_did;
  v1::A2ATask& t = e.task;
  t.set_task_id(fmt::format("task-{}", GenerateMessageID()));
  t.set_state(v1::A2A_TASK_STATE_PENDING);
  *t.add_history() = std::move(msg);
  t.set_created_at(now);
  t.set_updated_at(now);
  // Marks this node as the creator: the receiver sends its updates to this DID, and sendTaskUpdate
  // here stays silent for the task.
  t.set_context_id(my_did_);
  // Copied before the entry is moved into the table; this copy is both sent and returned.
  v1::A2ATask copy = t;
  std::shared_ptr<StreamProvider> stream;
  {
    Exclusive lock(*this);
    auto stored = tasks_.Insert(std::move(e));
    // A task the table refuses is not sent either.
    if (!stored) return stored.error();
    stream = stream_;
  }
  // Without a stream the task is still stored and returned, but no send is started.
  if (stream) {
    // Posted, so that it starts after this call has returned even on the network thread.
    asio::post(ex_, [self = shared_from_this(), task = copy,
                     to = std::move(receiver_did)]() mutable {
      // The coroutine itself holds only a plain this, so self goes along with it as an owner of
      // the service.
      auto ex = self->ex_;
      SpawnTask(ex, self->sendA2AMessage(std::move(task), std::move(to)), self, "A2A first send");
    });
  }
  Log("📤 A2A Task created: {} (sender: {}, state: PENDING)", copy.task_id(), cut(my_did_, 20));
  return copy;
}

asio::awaitable<void> A2ATaskService::sendA2AMessage(v1::A2ATask task, std::string receiver_did) {
  // One deadline covers both the stream and the mailbox attempt, so time lost on the stream is
  // missing for the mailbox.
  ReleaseContext limit{Context::WithTimeout(Context::Background(), kFirstSendLimit)};
  auto peer = resolvePeerID(receiver_did);
  if (!peer) {
    Log("⚠️ Cannot resolve peer for {}: {}", cut(receiver_did, 20),
        LogSafe(peer.error().message()));
    co_return;
  }
  std::shared_ptr<StreamProvider> stream;
  std::shared_ptr<MailboxProvider> mailbox;
  {
    std::shared_lock lock(mu_);
    stream = stream_;
    mailbox = mailbox_;
  }
  // The mailbox is not tried here, because it is the stream that signs the envelope.
  if (!stream) co_return;
  // Copied first: task is moved in the next call, and the order in which arguments are evaluated
  // is not fixed.
  std::string id = task.task_id();
  auto env = taskEnvelope(std::move(task), id, my_did_, receiver_did, NowMillis());
  auto sent = co_await stream->SendMessage(limit.ctx, peer.value(), env);
  if (sent) {
    Log("📤 A2A message sent to {}", cut(receiver_did, 20));
    co_return;
  }
  Log("⚠️ Send A2A message failed: {}", LogSafe(sent.error().message()));
  if (!mailbox) co_return;
  // The envelope now carries the signature the stream protocol gave it.
  auto stored = co_await mailbox->Deliver(limit.ctx, receiver_did, *env);
  if (!stored) {
    Log("⚠️ Mailbox deliver failed: {}", LogSafe(stored.error().message()));
  } else {
    Log("📬 A2A message stored to Mailbox for {}", cut(receiver_did, 16));
  }
}

// ---- reading -------------------------------------------------------------------------------

Result<v1::A2ATask> A2ATaskService::GetTask(Context, std::string_view id) const {
  std::shared_lock lock(mu_);
  const TaskEntry* e = tasks_.Find(id);
  if (!e) return notFound(id);
  // Returned as a copy, which stays valid once the lock is gone.
  return e->task;
}

std::vector<v1::A2ATask> A2ATaskService::ListTasks(Context, std::string_view context_id,
                                                   int limit) const {
  std::vector<v1::A2ATask> out;
  // Zero or a negative limit means no limit. The test comes before each addition, so a limit of 2
  // yields at most 2 tasks.
  auto full = [&] { return limit > 0 && out.size() >= static_cast<size_t>(limit); };
  std::shared_lock lock(mu_);
  if (context_id.empty()) {
    tasks_.ForEach([&](const TaskEntry& e) {
      // Returning false ends the walk over the table.
      if (full()) return false;
      out.push_back(e.task);
      return true;
    });
    return out;
  }
  // A context with no tasks has no list, and the result is then empty rather than an error.
  const auto* ids = tasks_.Indexed(context_id);
  if (!ids) return out;
  for (const auto& id : *ids) {
    if (full()) break;
    if (const TaskEntry* e = tasks_.Find(id)) out.push_back(e->task);
  }
  return out;
}

// ---- local changes -------------------------------------------------------------------------

Result<A2ATaskService::Snapshot> A2ATaskService::change(
    std::string_view id, const std::function<Result<void>(const TaskEntry&)>& check,
    const std::function<void(TaskEntry&)>& apply) {
  // One lock spans lookup, check, change and snapshot, so no other change can slip in between the
  // check and apply, and the snapshot shows exactly this change. Both functions run under mu_ and
  // must not call methods that lock it.
  Exclusive lock(*this);
  const TaskEntry* e = tasks_.Find(id);
  if (!e) return notFound(id);
  if (check) {
    QOV_TRY(check(*e));
  }
  // If the table refuses the change, its error goes to the caller and nothing is reported to the
  // creator.
  QOV_TRY(tasks_.Update(id, apply));
  // Looked up anew instead of reusing the earlier pointer. The next line relies on a successful
  // Update leaving the record in the table.
  e = tasks_.Find(id);
  return Snapshot{e->task, e->last_sent};
}

namespace {

// The time of the next update envelope of a task: now, but always after the previous one.
void stampSend(TaskEntry& e, int64_t now) { e.last_sent = std::max(now, e.last_sent + 1); }

}  // namespace

Result<void> A2ATaskService::AddMessage(Context, std::string_view id, v1::A2AMessage msg) {
  // Role and part count are read for the log before msg is moved into the history.
  std::string role = msg.role();
  int parts = msg.parts_size();
  auto done = change(id, nullptr, [&](TaskEntry& e) {
    *e.task.add_history() = std::move(msg);
    e.task.set_updated_at(NowMillis());
    // The first added message starts a pending task; other states stay as they are. Nothing is
    // sent here: the message travels with the next reported state change, which carries the whole
    // record.
    if (e.task.state() == v1::A2A_TASK_STATE_PENDING) e.task.set_state(v1::A2A_TASK_STATE_WORKING);
  });
  if (!done) return done.error();
  Log("💬 Message added to task {}: role={}, parts={}", LogSafe(id), LogSafe(role), parts);
  return Ok();
}

Result<void> A2ATaskService::AddArtifact(Context, std::string_view id, v1::A2AArtifact& artifact) {
  // Works on a copy, so the caller's artifact gets its ID and time only after the table has
  // accepted it.
  v1::A2AArtifact stored = artifact;
  stored.set_artifact_id(fmt::format("artifact-{}", GenerateMessageID()));
  int64_t now = NowMillis();
  stored.set_created_at(now);
  {
    Exclusive lock(*this);
    if (!tasks_.Find(id)) return notFound(id);
    QOV_TRY(tasks_.Update(id, [&](TaskEntry& e) {
      *e.task.add_artifacts() = stored;
      e.task.set_updated_at(now);
    }));
    // Noted under the same lock as the change, and only after Update succeeded, so that no ID is
    // noted for an artifact that was refused.
    tasks_.NoteArtifact(stored.artifact_id(), std::string(id));
  }
  artifact.set_artifact_id(stored.artifact_id());
  artifact.set_created_at(now);
  Log("📦 Artifact added to task {}: {}", LogSafe(id), LogSafe(artifact.name()));
  return Ok();
}

asio::awaitable<Result<void>> A2ATaskService::SetInputRequired(Context, std::string id,
                                                               std::string prompt) {
  auto snap = change(id, nullptr, [&](TaskEntry& e) {
    int64_t now = NowMillis();
    e.task.set_state(v1::A2A_TASK_STATE_INPUT_REQUIRED);
    e.task.set_updated_at(now);
    *e.task.add_history() = textMessage("agent", std::move(prompt), now);
    // Gives this update a time later than the previous one: with last_sent 1000, a clock at 1000
    // or set back to 900 both give 1001. The receiver refuses anything not newer than what it has
    // seen.
    stampSend(e, now);
  });
  if (!snap) co_return snap.error();
  Log("⏳ A2A Task needs input: {}", LogSafe(id));
  // Delivery trouble is only logged, so Ok means that the local change was made, not that the
  // creator has heard of it.
  co_await sendTaskUpdate(std::move(snap.value().task), snap.value().send_time);
  co_return Ok();
}

asio::awaitable<Result<void>> A2ATaskService::CompleteTask(Context, std::string id) {
  auto snap = change(id, nullptr, [&](TaskEntry& e) {
    int64_t now = NowMillis();
    e.task.set_state(v1::A2A_TASK_STATE_COMPLETED);
    e.task.set_updated_at(now);
    stampSend(e, now);
  });
  if (!snap) co_return snap.error();
  Log("✅ A2A Task completed: {}", LogSafe(id));
  std::string encoded;
  // The record is encoded while the snapshot is still whole, since the final send moves it away.
  // The update waits for the DHT write but is sent whether or not that succeeds.
  if (dht_ && snap.value().task.SerializeToString(&encoded)) {
    auto put =
        co_await dht_->PutValue(Context::Background(), kTaskKeyPrefix + id, ToBytes(encoded));
    if (!put) Log("⚠️ DHT put task failed: {}", LogSafe(put.error().message()));
  }
  co_await sendTaskUpdate(std::move(snap.value().task), snap.value().send_time);
  co_return Ok();
}

asio::awaitable<Result<void>> A2ATaskService::FailTask(Context, std::string id,
                                                       std::string reason) {
  // reason is formatted here, not moved, because the log line below still needs it.
  auto snap = change(id, nullptr, [&](TaskEntry& e) {
    int64_t now = NowMillis();
    e.task.set_state(v1::A2A_TASK_STATE_FAILED);
    e.task.set_updated_at(now);
    *e.task.add_history() = textMessage("system", fmt::format("Task failed: {}", reason), now);
    stampSend(e, now);
  });
  if (!snap) co_return snap.error();
  Log("❌ A2A Task failed: {} ({})", LogSafe(id), LogSafe(reason));
  co_await sendTaskUpdate(std::move(snap.value().task), snap.value().send_time);
  co_return Ok();
}

asio::awaitable<Result<void>> A2ATaskService::CancelTask(Context, std::string id) {
  // Runs inside change() under its lock, so a task that a peer's update finishes just before is
  // refused and not overwritten.
  auto refuseFinished = [](const TaskEntry& e) -> Result<void> {
    if (!IsFinished(e.task.state())) return Ok();
    return Error(fmt::format("task not cancelable: {}", StateName(e.task.state())));
  };
  auto snap = change(id, refuseFinished, [&](TaskEntry& e) {
    int64_t now = NowMillis();
    e.task.set_state(v1::A2A_TASK_STATE_CANCELED);
    e.task.set_updated_at(now);
    stampSend(e, now);
  });
  if (!snap) co_return snap.error();
  Log("🚫 A2A Task canceled: {}", LogSafe(id));
  co_await sendTaskUpdate(std::move(snap.value().task), snap.value().send_time);
  co_return Ok();
}

// ---- reporting back ------------------------------------------------------------------------

asio::awaitable<void> A2ATaskService::sendTaskUpdate(v1::A2ATask task, int64_t send_time) {
  std::shared_ptr<StreamProvider> stream;
  std::shared_ptr<MailboxProvider> mailbox;
  {
    std::shared_lock lock(mu_);
    stream = stream_;
    mailbox = mailbox_;
  }
  // A task created here is never reported to anybody.
  const std::string context_id = task.context_id();
  // An empty context_id names nobody to report to.
  if (!stream || context_id.empty() || context_id == my_did_) co_return;
  // ID and state are kept for the log lines, as the record moves into the envelope.
  const std::string id = task.task_id();
  const int state = task.state();
  // Carries the time fixed when the change was made, not the time of sending. If updates stamped
  // 1000 and 1001 arrive in reverse order, the receiver keeps 1001 and refuses 1000.
  auto env = taskEnvelope(std::move(task), id + "-update", my_did_, context_id, send_time);

  auto peer = resolvePeerID(context_id);
  if (!peer) {
    Log("⚠️ Cannot resolve peer for task update: {} — falling back to Mailbox",
        LogSafe(peer.error().message()));
  } else {
    // The deadline belongs to this block only; the mail server attempts below start with a fresh
    // background context.
    ReleaseContext limit{Context::WithTimeout(Context::Background(), kUpdateSendLimit)};
    auto sent = co_await stream->SendMessage(limit.ctx, peer.value(), env);
    if (sent) {
      Log("📤 Task update sent: {} → {} (state: {})", cut(id, 16), cut(context_id, 16),
          StateName(state));
      co_return;
    }
    Log("⚠️ Send task update failed (P2P): {}", LogSafe(sent.error().message()));
  }
  if (!mailbox) co_return;

  auto server = co_await lookupMailServer(context_id);
  if (server) {
    // Once the DHT has named a server, a failed delivery to it is final. The configured server is
    // used only when the lookup itself fails.
    auto stored =
        co_await mailbox->DeliverTo(Context::Background(), server.value(), context_id, *env);
    if (!stored) {
      Log("⚠️ Mailbox deliver failed: {}", LogSafe(stored.error().message()));
    } else {
      Log("📬 Task update stored via DHT Mail Server {}",
          libp2p::ShortPeerID(server.value().ToBase58()));
    }
    co_return;
  }
  Log("⚠️ Lookup Mail Server failed: {} — falling back to configured Mail Server",
      LogSafe(server.error().message()));
  auto stored = co_await mailbox->Deliver(Context::Background(), context_id, *env);
  if (!stored) {
    Log("⚠️ Mailbox deliver (configured) failed: {}", LogSafe(stored.error().message()));
  } else {
    Log("📬 Task update stored to configured Mail Server for {}", cut(context_id, 16));
  }
}

asio::awaitable<Result<libp2p::PeerId>> A2ATaskService::lookupMailServer(std::string did) {
  bool has_stream;
  {
    std::shared_lock lock(mu_);
    has_stream = stream_ != nullptr;
  }
  // Stands if there is no DHT; otherwise the read error or the decoding error below replaces it.
  Error err("no DHT");
  if (dht_) {
    auto value = co_await dht_->GetValue(Context::Background(), kMailServerKeyPrefix + did);
    if (value) {
      // The stored value is the peer ID in text form, and one that does not decode counts as a
      // failed lookup.
      auto peer = libp2p::PeerId::Decode(ToString(value.value()));
      if (peer) {
        Log("📬 Found Mail Server for {}: {}", cut(did, 20),
            libp2p::ShortPeerID(peer.value().ToBase58()));
        co_return peer.value();
      }
      err = peer.error();
    } else {
      err = value.error();
    }
  }
  Log("⚠️ DHT lookup for {} failed: {} — using configured Mail Server", cut(did, 20),
      LogSafe(err.message()));
  // Affects the log only. The function still returns an error, and the caller does the actual
  // falling back.
  if (has_stream) {
    Log("📬 Falling back to configured Mail Server for {} (self: {})", cut(did, 20),
        cut(my_did_, 16));
  }
  co_return wrap(fmt::format("mail server not found for {}", CutBytes(did, 20)), err);
}

// ---- records from other nodes --------------------------------------------------------------

std::string A2ATaskService::refusal(const v1::A2ATask& task, const TaskOrigin& from,
                                    const TaskEntry* known) const {
  // An empty result means the record is accepted. known is null for a task not in the table;
  // otherwise it points into the table, so the caller must hold the lock.
  const std::string& id = task.task_id();
  if (from.sender_did.empty()) return "no sender";
  if (id.empty()) return "no task ID";
  // These strings come from a peer and would be kept in memory, so their length is bounded before
  // anything is stored.
  if (id.size() > kMaxIDBytes || task.context_id().size() > kMaxIDBytes) {
    return "identifier too long";
  }
  // The signature covers the envelope's ID, not its payload: the ID must name this task, so a
  // signature cannot be reused for another task.
  if (from.message_id != id && from.message_id != id + "-update") {
    return "envelope ID does not name the task";
  }
  if (known) {
    // For a task created here the counterpart is its receiver; for one taken from a peer it is the
    // first sender.
    if (from.sender_did != known->counterpart) return "not from the task's counterpart";
    // Equal times are refused too, so an envelope that arrives twice, say over the stream and from
    // a mailbox, counts once: after 1000, another 1000 is refused and 1001 is taken.
    if (from.timestamp <= known->last_seen) {
      return fmt::format("not newer than the last record taken ({} <= {})", from.timestamp,
                         known->last_seen);
    }
    return "";
  }
  const std::string& creator = task.context_id();
  // A new record may name its sender, nobody or this node as creator. The last case fits an update
  // for a task created here that the table no longer holds.
  if (!creator.empty() && creator != from.sender_did && creator != my_did_) {
    return "names another node as its creator";
  }
  return "";
}

asio::awaitable<bool> A2ATaskService::HandleIncomingA2ATask(v1::A2ATask task, TaskOrigin from) {
  // Copied because task may be moved into the table before the ID is last used.
  const std::string id = task.task_id();
  std::string refused;
  bool known = false;
  v1::A2ATask stored;
  TaskUpdateCallback cb;
  {
    Exclusive lock(*this);
    TaskEntry* e = tasks_.Find(id);
    refused = refusal(task, from, e);
    if (refused.empty() && e) {
      known = true;
      // The counterpart's state wins; a longer history or artifact list replaces ours.
      auto merged = tasks_.Update(id, [&](TaskEntry& x) {
        x.task.set_state(task.state());
        x.task.set_updated_at(task.updated_at());
        // Lists are replaced whole, not joined: 3 messages from the peer replace our 2, while 2
        // against 2 leaves ours. Swap avoids a copy, and what it leaves in task is not used again.
        if (task.history_size() > x.task.history_size()) {
          x.task.mutable_history()->Swap(task.mutable_history());
        }
        if (task.artifacts_size() > x.task.artifacts_size()) {
          x.task.mutable_artifacts()->Swap(task.mutable_artifacts());
        }
        // Moves on together with the merge, so the same envelope cannot be applied a second time.
        x.last_seen = from.timestamp;
      });
      if (!merged) refused = merged.error().message();
    } else if (refused.empty()) {
      TaskEntry fresh;
      fresh.task = std::move(task);
      // Binds the task to its first sender; later records from any other DID are refused.
      fresh.counterpart = from.sender_did;
      fresh.last_seen = from.timestamp;
      auto inserted = tasks_.Insert(std::move(fresh));
      if (!inserted) refused = inserted.error().message();
    }
    if (refused.empty()) {
      // Copied under the lock, since the callback runs without it. The lookup is not checked and
      // relies on a successful Insert or Update leaving the record in place.
      stored = tasks_.Find(id)->task;
      cb = on_update_;
    }
  }
  if (!refused.empty()) {
    LogLimited("⚠️ A2A Task {} from {} refused: {}", LogSafe(id), cut(from.sender_did, 20),
               LogSafe(refused));
    co_return false;
  }
  if (known) {
    Log("🔄 A2A Task updated: {} from {} (state: {})", LogSafe(id), cut(from.sender_did, 20),
        StateName(stored.state()));
  } else {
    Log("📥 A2A Task received: {} from {} (state: {})", LogSafe(id), cut(from.sender_did, 20),
        StateName(stored.state()));
  }
  // Awaited with no lock held, so the callback may itself call CompleteTask or other methods that
  // take mu_. This coroutine returns true only after the callback has finished.
  if (cb) co_await cb(std::move(stored), std::move(from.sender_did));
  co_return true;
}

}  // namespace qov::a2a
