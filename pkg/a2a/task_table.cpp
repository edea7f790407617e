/*
 * Keeps task records in a hash map beside several derived structures: an eviction order, a
 * per-sender order, byte and open-task counters, a context index and artifact maps. Insert and
 * Update first settle a record's size and bounds, then call makeRoom, which drops the least
 * recently changed records that may go. The link and unlink pair keeps orders and counters in step
 * with the records, so a field they read changes only between the two calls. Pointers handed out
 * stay good until their record is dropped, which a later Insert or Update may do.
 */
#include "pkg/a2a/task_table.h"

#include <algorithm>

#include <fmt/format.h>

namespace qov::a2a {

// Takes a plain int, so a state number the schema lacks counts as unfinished; for a task created
// here that means open and not evictable.
bool IsFinished(int state) {
  return state == v1::A2A_TASK_STATE_COMPLETED || state == v1::A2A_TASK_STATE_CANCELED ||
         state == v1::A2A_TASK_STATE_FAILED;
}

TaskEntry* TaskTable::Find(std::string_view id) {
  auto it = entries_.find(std::string(id));
  return it == entries_.end() ? nullptr : &it->second;
}

const TaskEntry* TaskTable::Find(std::string_view id) const {
  auto it = entries_.find(std::string(id));
  return it == entries_.end() ? nullptr : &it->second;
}

// Bounds are inclusive: with the default of 1000, a history of 1000 messages passes and 1001 is
// refused. Reads e.bytes rather than measuring, so the caller must set it first.
Result<void> TaskTable::checkTask(const TaskEntry& e) const {
  const auto& t = e.task;
  if (static_cast<size_t>(t.history_size()) > limits_.max_history) {
    return Error(fmt::format("task history full: {}", t.task_id()), ErrorKind::kLimit);
  }
  if (static_cast<size_t>(t.artifacts_size()) > limits_.max_artifacts) {
    return Error(fmt::format("too many artifacts: {}", t.task_id()), ErrorKind::kLimit);
  }
  if (e.bytes > limits_.max_task_bytes) {
    return Error(fmt::format("task too large: {}", t.task_id()), ErrorKind::kLimit);
  }
  return Ok();
}

// Must see the same touched, state, own, counterpart and bytes that link saw, otherwise the set
// keys are not found and the counters drift.
void TaskTable::unlink(const TaskEntry& e) {
  const std::string& id = e.task.task_id();
  if (evictable(e)) {
    evictable_.erase({e.touched, id});
    evictable_bytes_ -= e.bytes;
  }
  if (!e.own) {
    auto it = by_sender_.find(e.counterpart);
    if (it != by_sender_.end()) {
      it->second.erase({e.touched, id});
      // Empty sets go too, so senders without records take no space.
      if (it->second.empty()) by_sender_.erase(it);
    }
  }
  if (e.own && !IsFinished(e.task.state())) own_open_--;
  bytes_ -= e.bytes;
}

void TaskTable::link(const TaskEntry& e) {
  const std::string& id = e.task.task_id();
  if (evictable(e)) {
    evictable_.insert({e.touched, id});
    evictable_bytes_ += e.bytes;
  }
  if (!e.own) by_sender_[e.counterpart].insert({e.touched, id});
  if (e.own && !IsFinished(e.task.state())) own_open_++;
  bytes_ += e.bytes;
}

bool TaskTable::makeRoom(size_t extra_entries, size_t extra_bytes, std::string_view keep) {
  auto over = [&] {
    return entries_.size() + extra_entries > limits_.max_tasks ||
           bytes_ + extra_bytes > limits_.max_bytes;
  };
  if (!over()) return true;
  // Would dropping everything that may go be enough? Then nothing is dropped in vain.
  size_t kept_entries = entries_.size() - evictable_.size();
  size_t kept_bytes = bytes_ - evictable_bytes_;
  // The kept record may itself be evictable, yet it must stay, so it is counted back in. With
  // max_bytes 100, bytes_ 110, evictable_bytes_ 70 and a kept record of 50, 40 + 50 = 90 fits, so
  // dropping the others is enough.
  if (const TaskEntry* k = keep.empty() ? nullptr : Find(keep); k && evictable(*k)) {
    kept_entries++;
    kept_bytes += k->bytes;
  }
  if (kept_entries + extra_entries > limits_.max_tasks ||
      kept_bytes + extra_bytes > limits_.max_bytes) {
    return false;
  }
  while (over()) {
    auto it = evictable_.begin();
    // The check above ensures that another evictable record follows while the table is still over.
    if (it->second == keep) ++it;
    // The ID is copied because drop erases the set node that holds it.
    drop(std::string(it->second), "table full");
  }
  return true;
}

void TaskTable::drop(const std::string& id, const char* why) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  TaskEntry& e = it->second;
  unlink(e);
  if (!e.own && !e.task.context_id().empty()) {
    auto ix = index_.find(e.task.context_id());
    if (ix != index_.end()) {
      auto& ids = ix->second;
      ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
      if (ids.empty()) index_.erase(ix);
    }
  }
  // Uses the reverse map to find the task's artifacts without scanning artifacts_.
  if (auto a = artifacts_of_.find(id); a != artifacts_of_.end()) {
    for (const auto& art : a->second) artifacts_.erase(art);
    artifacts_of_.erase(a);
  }
  entries_.erase(it);
  // Runs in the middle of an Insert or Update, so the callback must not change the table.
  if (on_drop) on_drop(id, why);
}

Result<TaskEntry*> TaskTable::Insert(TaskEntry e) {
  e.bytes = e.task.ByteSizeLong();
  QOV_TRY(checkTask(e));
  const std::string id = e.task.task_id();
  // The new task is not counted yet, hence >=: at a limit of 1024, the 1024th open task is taken
  // and the next refused.
  if (e.own && !IsFinished(e.task.state()) && own_open_ >= limits_.max_own_open) {
    return Error(fmt::format("too many open tasks ({})", limits_.max_own_open), ErrorKind::kLimit);
  }
  if (!e.own) {
    auto it = by_sender_.find(e.counterpart);
    if (it != by_sender_.end() && it->second.size() >= limits_.max_per_peer) {
      drop(std::string(it->second.begin()->second), "sender over its share");
    }
  }
  if (!makeRoom(1, e.bytes, "")) return Error("task table full", ErrorKind::kLimit);
  auto [it, fresh] = entries_.emplace(id, std::move(e));
  TaskEntry& stored = it->second;
  stored.touched = ++clock_;
  link(stored);
  if (!stored.own && !stored.task.context_id().empty()) {
    index_[stored.task.context_id()].push_back(id);
  }
  return &stored;
}

// The change must leave the task ID and context ID alone, because entries_ and index_ are not
// re-keyed here.
Result<void> TaskTable::Update(std::string_view id, const std::function<void(TaskEntry&)>& change) {
  TaskEntry* e = Find(id);
  if (!e) return Error(fmt::format("task not found: {}", id), ErrorKind::kNotFound);
  TaskEntry before = *e;
  unlink(*e);
  change(*e);
  e->bytes = e->task.ByteSizeLong();
  e->touched = ++clock_;
  link(*e);
  Result<void> ok = checkTask(*e);
  if (ok) {
    bool was_open_own = before.own && !IsFinished(before.task.state());
    bool now_open_own = e->own && !IsFinished(e->task.state());
    // The task is already counted by link, hence > here. Only reopening a finished task can be
    // refused; one that was open before passes.
    if (!was_open_own && now_open_own && own_open_ > limits_.max_own_open) {
      ok = Error(fmt::format("too many open tasks ({})", limits_.max_own_open), ErrorKind::kLimit);
    }
  }
  // The record is already counted at its new size; room is made around it.
  if (ok && !makeRoom(0, 0, id)) ok = Error("task table full", ErrorKind::kLimit);
  if (!ok) {
    // A refused change leaves the record as it was, in its old place.
    unlink(*e);
    *e = std::move(before);
    // The restored touched value puts it back at its former place in both orders.
    link(*e);
  }
  return ok;
}

const std::vector<std::string>* TaskTable::Indexed(std::string_view context_id) const {
  auto it = index_.find(std::string(context_id));
  return it == index_.end() ? nullptr : &it->second;
}

// Visits in no particular order and stops when fn returns false.
void TaskTable::ForEach(const std::function<bool(const TaskEntry&)>& fn) const {
  for (const auto& [id, e] : entries_) {
    if (!fn(e)) return;
  }
}

void TaskTable::NoteArtifact(const std::string& artifact_id, const std::string& task_id) {
  artifacts_[artifact_id] = task_id;
  artifacts_of_[task_id].push_back(artifact_id);
}

const std::string* TaskTable::ArtifactTask(std::string_view artifact_id) const {
  auto it = artifacts_.find(std::string(artifact_id));
  return it == artifacts_.end() ? nullptr : &it->second;
}

size_t TaskTable::ReceivedFrom(std::string_view did) const {
  auto it = by_sender_.find(std::string(did));
  return it == by_sender_.end() ? 0 : it->second.size();
}

}  // namespace qov::a2a
