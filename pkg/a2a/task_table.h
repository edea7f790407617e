// TaskTable: the task service's records in memory, with the bounds that keep a peer from filling
// the node. Not thread-safe: the service calls it under its own lock.
//
// What is bounded, and what gives way:
//  - one task: at most max_history messages, max_artifacts artifacts and max_task_bytes of
//    encoding (so its updates always fit one frame); what would pass a bound is refused;
//  - the whole table: at most max_tasks records and max_bytes of encoding. To make room, the
//    least recently changed record that may go is dropped: tasks received from other nodes, and
//    tasks created here that are finished (completed, cancelled or failed). Every drop is
//    logged. Open tasks created here are never dropped: when only they are left, a new record
//    is refused instead;
//  - one sender: at most max_per_peer received tasks; its next task pushes out its own least
//    recently changed one, so a peer that floods tasks churns only its own;
//  - open tasks created here: at most max_own_open.
// Sizes are counted as the records' protobuf encodings.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/proto/qov/v1/qov.pb.h"
#include "pkg/util/error.h"

namespace qov::a2a {

struct TaskLimits {
  size_t max_history = 1000;
  size_t max_artifacts = 100;
  size_t max_task_bytes = 1 << 20;
  size_t max_tasks = 8192;
  size_t max_bytes = 128 << 20;
  size_t max_per_peer = 256;
  size_t max_own_open = 1024;
};

// Completed, cancelled or failed.
bool IsFinished(int state);

struct TaskEntry {
  v1::A2ATask task;
  // Created here by SendMessage (as opposed to received from another node).
  bool own = false;
  // The one DID whose updates of this task are taken: for a task created here the DID it was
  // sent to, for a received task the DID that sent it first.
  std::string counterpart;
  // Envelope time (Unix ms) of the last record taken from the counterpart; later envelopes
  // must be newer, which refuses replays and updates that arrive out of order.
  int64_t last_seen = 0;
  // Envelope time of the last update this node sent; the next is strictly later.
  int64_t last_sent = 0;
  size_t bytes = 0;
  uint64_t touched = 0;
};

class TaskTable {
 public:
  explicit TaskTable(TaskLimits limits = {}) : limits_(limits) {}

  const TaskLimits& limits() const { return limits_; }
  TaskEntry* Find(std::string_view id);
  const TaskEntry* Find(std::string_view id) const;

  // Adds a record under its task ID (which must be new), making room as the header says.
  // Errors: "task too large: <id>", "task history full: <id>", "too many artifacts: <id>",
  // "too many open tasks (<n>)", "task table full".
  Result<TaskEntry*> Insert(TaskEntry e);

  // Applies change to a record, then re-checks its bounds and makes room for its growth. When
  // a bound would be passed, the record is restored to what it was and the error returned.
  Result<void> Update(std::string_view id, const std::function<void(TaskEntry&)>& change);

  // Task IDs of received tasks with this context ID, in order of arrival.
  const std::vector<std::string>* Indexed(std::string_view context_id) const;
  void ForEach(const std::function<bool(const TaskEntry&)>& fn) const;

  // Artifact ID -> the task holding it, for artifacts added on this node.
  void NoteArtifact(const std::string& artifact_id, const std::string& task_id);
  const std::string* ArtifactTask(std::string_view artifact_id) const;

  size_t Size() const { return entries_.size(); }
  size_t Bytes() const { return bytes_; }
  size_t OwnOpen() const { return own_open_; }
  size_t ReceivedFrom(std::string_view did) const;
  size_t ArtifactCount() const { return artifacts_.size(); }
  size_t IndexedContexts() const { return index_.size(); }

  // Called with the ID and the reason of each record dropped to make room (log lines).
  std::function<void(const std::string& id, const char* why)> on_drop;

 private:
  using Order = std::set<std::pair<uint64_t, std::string>>;
  // Checks one record against the per-task bounds.
  Result<void> checkTask(const TaskEntry& e) const;
  // Drops records until `extra_entries` more records and `extra_bytes` more bytes fit, never
  // the record named keep. False when not enough may go.
  bool makeRoom(size_t extra_entries, size_t extra_bytes, std::string_view keep);
  void drop(const std::string& id, const char* why);
  bool evictable(const TaskEntry& e) const { return !e.own || IsFinished(e.task.state()); }
  // Removes / adds the record's keys in the eviction orders.
  void unlink(const TaskEntry& e);
  void link(const TaskEntry& e);

  TaskLimits limits_;
  std::unordered_map<std::string, TaskEntry> entries_;
  size_t bytes_ = 0;
  size_t own_open_ = 0;
  uint64_t clock_ = 0;
  Order evictable_;  // least recently changed first
  size_t evictable_bytes_ = 0;
  std::unordered_map<std::string, Order> by_sender_;  // received tasks per counterpart
  std::unordered_map<std::string, std::vector<std::string>> index_;
  std::unordered_map<std::string, std::string> artifacts_;
  std::unordered_map<std::string, std::vector<std::string>> artifacts_of_;  // task -> artifact IDs
};

}  // namespace qov::a2a
