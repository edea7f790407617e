/*
 * Keeps the groups this node creates or joins and carries signed messages over one pubsub topic
 * per group. groups_ holds what is known of a group and joined_ says which ones this node is in;
 * both are guarded by mu_, which is released before each co_await and before the message callback
 * runs. Creating a group offers its record to the DHT, and joining reads that record when it can.
 * Outgoing text is wrapped in an envelope, signed and published; incoming data passes from the
 * subscription through Deliver to handleGroupBroadcast, which checks signature and publisher
 * before handing it on.
 */
#include "pkg/group/manager.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "pkg/identity/did.h"
#include "pkg/p2p/sign.h"
#include "pkg/util/gofmt.h"
#include "pkg/util/log.h"
#include "pkg/util/uuid.h"

namespace qov::group {

namespace asio = boost::asio;

namespace {

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Used for groups created here and for groups joined without a DHT record; a record read from the
// DHT keeps the settings it came with.
void DefaultSettings(v1::GroupInfo& info) {
  auto* s = info.mutable_settings();
  s->set_encrypted(false);
  s->set_max_members(kDefaultMaxMembers);
  s->set_history_visible(true);
}

// The topic handler's body: a free coroutine, so nothing it uses lives in the handler object.
asio::awaitable<void> Deliver(std::weak_ptr<Manager> manager, std::string group_id,
                              libp2p::PeerId author, Bytes data) {
  // The locked pointer keeps the manager alive while the message is handled; once the manager is
  // gone, the message is dropped.
  if (auto m = manager.lock()) m->handleGroupBroadcast(group_id, author, data);
  co_return;
}

// The peer a did:key DID names.
Result<libp2p::PeerId> PeerOfDID(std::string_view did) {
  // The DID contains the Ed25519 key, so the peer is computed, not looked up. A DID that does not
  // decode returns its error here.
  QOV_TRY(auto raw, identity::PublicKeyFromDID(did));
  QOV_TRY(auto key, libp2p::crypto::PublicKey::FromRaw(libp2p::crypto::KeyType::kEd25519, raw));
  return libp2p::PeerId::FromPublicKey(key);
}

}  // namespace

std::string GroupTopic(std::string_view group_id) {
  return std::string(kGroupTopicPrefix) + std::string(group_id);
}

Manager::Manager(std::shared_ptr<p2p::Host> host, std::shared_ptr<p2p::StreamProtocol> stream,
                 std::shared_ptr<p2p::PubSubService> pubsub, std::string my_did,
                 ManagerOptions opts)
    : host_(std::move(host)),
      stream_(std::move(stream)),
      pubsub_(std::move(pubsub)),
      my_did_(std::move(my_did)),
      opts_(opts),
      ctx_(Context::WithCancel(Context::Background())) {}

// The manager must be owned by a shared_ptr: subscribe takes weak_from_this, which would be empty
// for an object on the stack, and Deliver would then drop every message.
std::shared_ptr<Manager> NewManager(std::shared_ptr<p2p::Host> host,
                                    std::shared_ptr<p2p::StreamProtocol> stream,
                                    std::shared_ptr<p2p::PubSubService> pubsub, std::string my_did,
                                    ManagerOptions opts) {
  return std::make_shared<Manager>(std::move(host), std::move(stream), std::move(pubsub),
                                   std::move(my_did), opts);
}

void Manager::SetDHT(std::shared_ptr<a2a::DHTProvider> dht) {
  std::unique_lock lock(mu_);
  dht_ = std::move(dht);
}

void Manager::OnGroupMessage(GroupMessageHandler handler) {
  std::unique_lock lock(mu_);
  on_group_message_ = std::move(handler);
}

// Returns a copy of the pointer, so a provider in use across a co_await stays alive even if SetDHT
// replaces it meanwhile.
std::shared_ptr<a2a::DHTProvider> Manager::dht() const {
  std::shared_lock lock(mu_);
  return dht_;
}

// Subscriptions and DHT calls run under ctx_ and are cancelled with it; SendMessage publishes
// under its caller's context instead. The group maps are left as they are.
void Manager::Close() { ctx_.Cancel(); }

// The handler holds a weak pointer so that a subscription does not keep the manager alive. The
// group ID is captured by value because the handler outlives this call.
Result<void> Manager::subscribe(const std::string& group_id) {
  std::weak_ptr<Manager> weak = weak_from_this();
  return pubsub_->Subscribe(
      ctx_, GroupTopic(group_id),
      [weak, group_id](libp2p::PeerId, libp2p::PeerId author, std::string, Bytes data) {
        return Deliver(weak, group_id, std::move(author), std::move(data));
      });
}

asio::awaitable<Result<v1::GroupInfo>> Manager::CreateGroup(std::string name) {
  // size() counts bytes, not characters: 40 characters of three bytes each count as 120.
  if (name.empty() || name.size() > kMaxGroupNameBytes) {
    co_return Error("group name must be 1-100 characters", ErrorKind::kInvalidArgument);
  }
  v1::GroupInfo info;
  info.set_group_id(std::string(kGroupIDPrefix) + GenerateMessageID());
  info.set_name(name);
  info.set_creator_did(my_did_);
  info.add_member_dids(my_did_);
  int64_t now = NowMillis();
  info.set_created_at(now);
  info.set_updated_at(now);
  DefaultSettings(info);
  // id refers into info, so info must not be moved, nor its ID changed, before the last use below;
  // publishGroupToDHT gets its own copy.
  const std::string& id = info.group_id();
  {
    // The state is stored before subscribing, so the first message on the topic already finds its
    // group.
    std::unique_lock lock(mu_);
    GroupState& st = groups_[id];
    st = GroupState{};
    st.Info = info;
    st.MemberSet = {my_did_};
    joined_[id] = true;
  }
  // Neither a failed subscription nor a failed DHT write undoes the group: both are logged and the
  // caller still gets the info.
  if (auto r = subscribe(id); !r)
    Log("⚠️ Subscribe to group topic failed: {}", r.error().message());
  Log("👥 Group created: {} ({})", LogSafe(name), id);
  if (auto r = co_await publishGroupToDHT(info); !r) {
    Log("⚠️ DHT publish group failed: {}", r.error().message());
  }
  co_return info;
}

asio::awaitable<Result<void>> Manager::publishGroupToDHT(v1::GroupInfo info) {
  auto store = dht();
  // Running without a DHT counts as success, since the group already exists locally.
  if (!store) co_return Ok();
  std::string value;
  if (!info.SerializeToString(&value)) {
    co_return wrap("marshal group info", Error("cannot encode GroupInfo"));
  }
  auto put = co_await store->PutValue(ctx_, std::string(kGroupDHTPrefix) + info.group_id(),
                                      ToBytes(value));
  if (!put) co_return wrap("dht put", put.error());
  // The DHT discovery reports a refused put as done, so this line says only that it was offered.
  Log("📤 Group published to DHT: {}", CutBytes(info.group_id(), 16));
  co_return Ok();
}

asio::awaitable<Result<v1::GroupInfo>> Manager::getGroupFromDHT(std::string group_id) {
  auto store = dht();
  if (!store) co_return Error("no DHT");
  // limit ends after dht_timeout, or earlier when Close cancels its parent ctx_.
  auto limit = Context::WithTimeout(ctx_, opts_.dht_timeout);
  auto value = co_await RunWithContext(
      limit, store->GetValue(limit, std::string(kGroupDHTPrefix) + group_id));
  if (!value) co_return wrap("dht get", value.error());
  // Zero bytes parse as a valid, empty protobuf message, so they are reported as not found before
  // parsing.
  if (value.value().empty()) co_return wrap("dht get", Error("empty value", ErrorKind::kNotFound));
  v1::GroupInfo info;
  if (!info.ParseFromArray(value.value().data(), static_cast<int>(value.value().size()))) {
    co_return wrap("unmarshal", Error("cannot parse invalid wire-format data"));
  }
  // The key asked for does not prove what the value holds; without this check another group's
  // record would be stored under group_id.
  if (info.group_id() != group_id) {
    co_return wrap("unmarshal",
                   Error(fmt::format("record of group {}", LogSafe(info.group_id(), 64))));
  }
  // Whoever wrote the record chose its member list: only so many are kept.
  if (static_cast<size_t>(info.member_dids_size()) > kMaxDHTMembers) {
    // The arguments are a start index and a count: a record 5 members over the bound loses its
    // last 5, and the first kMaxDHTMembers keep their order.
    info.mutable_member_dids()->DeleteSubrange(
        kMaxDHTMembers, info.member_dids_size() - static_cast<int>(kMaxDHTMembers));
  }
  co_return info;
}

asio::awaitable<Result<void>> Manager::JoinGroup(std::string group_id) {
  {
    std::shared_lock lock(mu_);
    if (joined_.contains(group_id)) co_return Error("already in group: " + group_id);
  }
  if (dht()) {
    // A failed read does not stop the join; it goes on with whatever state is already held or with
    // a minimal group built below.
    auto rec = co_await getGroupFromDHT(group_id);
    if (rec) {
      std::unique_lock lock(mu_);
      GroupState st;
      // The set must be filled before the next line moves the record away.
      st.MemberSet.insert(rec.value().member_dids().begin(), rec.value().member_dids().end());
      st.Info = std::move(rec.value());
      // Replaces any state left from an earlier membership, since LeaveGroup keeps the entry in
      // groups_.
      groups_[group_id] = std::move(st);
    }
  }
  // On failure joined_ is still unset, so the join can be tried again, though a fetched record
  // stays in groups_.
  if (auto r = subscribe(group_id); !r) co_return wrap("subscribe group topic", r.error());
  {
    std::unique_lock lock(mu_);
    // Looked up afresh because the lock was released during the steps above.
    auto it = groups_.find(group_id);
    if (it != groups_.end()) {
      auto& members = *it->second.Info.mutable_member_dids();
      // A repeated protobuf field accepts duplicates, so the DID is added only when missing, as it
      // may not be when a creator rejoins and the fetched record already lists it.
      if (std::find(members.begin(), members.end(), my_did_) == members.end()) {
        it->second.Info.add_member_dids(my_did_);
      }
      it->second.MemberSet.insert(my_did_);
    } else {
      // With no record known, the group starts with its ID, default settings and this node as sole
      // member; name and creator stay empty.
      GroupState st;
      st.Info.set_group_id(group_id);
      st.Info.add_member_dids(my_did_);
      DefaultSettings(st.Info);
      st.MemberSet = {my_did_};
      groups_[group_id] = std::move(st);
    }
    joined_[group_id] = true;
  }
  Log("👥 Joined group: {}", LogSafe(group_id));
  co_return Ok();
}

Result<void> Manager::LeaveGroup(const std::string& group_id) {
  {
    std::shared_lock lock(mu_);
    if (!joined_.contains(group_id)) return Error("not in group: " + group_id);
  }
  (void)pubsub_->Unsubscribe(GroupTopic(group_id));
  {
    std::unique_lock lock(mu_);
    // Only joined_ loses the group. groups_ keeps its entry, so GetGroupInfo and GetGroupState
    // still answer for it while ListGroups no longer shows it.
    joined_.erase(group_id);
    if (auto it = groups_.find(group_id); it != groups_.end()) {
      it->second.MemberSet.erase(my_did_);
      auto& members = *it->second.Info.mutable_member_dids();
      // Drops every occurrence of this node's DID and keeps the others in order, matching the
      // erase from MemberSet: [A, me, B] becomes [A, B].
      members.erase(std::remove(members.begin(), members.end(), my_did_), members.end());
    }
  }
  Log("👥 Left group: {}", LogSafe(group_id));
  return Ok();
}

asio::awaitable<Result<std::string>> Manager::SendMessage(Context ctx, std::string group_id,
                                                          std::string text) {
  {
    std::shared_lock lock(mu_);
    if (!joined_.contains(group_id)) co_return Error("not in group: " + group_id);
  }
  v1::QOVEnvelope env;
  env.set_message_id(GenerateMessageID());
  env.set_sender_did(my_did_);
  // For group messages the receiver field carries the group ID, not a DID.
  env.set_receiver_did(group_id);
  env.set_timestamp(NowMillis());
  env.set_topic(GroupTopic(group_id));
  auto* human = env.mutable_human_msg();
  human->set_conversation_id(group_id);
  human->mutable_text()->set_text(text);
  human->mutable_text()->set_format("plain");
  // Signing comes after all fields are set; changing a signed field later would make receivers
  // reject the envelope.
  if (auto r = stream_->SignEnvelope(env); !r) co_return wrap("sign", r.error());
  // SerializeToArray fails on a buffer that is too small, so it is sized from the finished, signed
  // envelope.
  Bytes bytes(env.ByteSizeLong());
  if (!env.SerializeToArray(bytes.data(), static_cast<int>(bytes.size()))) {
    co_return wrap("marshal", Error("cannot encode envelope"));
  }
  auto published = co_await pubsub_->Publish(std::move(ctx), env.topic(), std::move(bytes));
  if (!published) co_return wrap("publish", published.error());
  Log("👥 Sent to group {}: {}", CutBytes(group_id, 16), LogSafe(CutBytes(text, 30)));
  // The ID means that the publish succeeded, not that any member received the message.
  co_return env.message_id();
}

void Manager::handleGroupBroadcast(const std::string& group_id, const libp2p::PeerId& author,
                                   BytesView data) {
  auto gid = CutBytes(group_id, 16);
  v1::QOVEnvelope env;
  if (!env.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    Log("⚠️ Invalid group message for {}: {}", gid, "cannot parse invalid wire-format data");
    return;
  }
  // This node's own messages are dropped without a callback, before the cost of checking a
  // signature.
  if (env.sender_did() == my_did_) return;
  auto verdict = p2p::VerifyEnvelopeSimple(env);
  // An error means the check could not be completed, a false value that the signature does not
  // match; either way the message is dropped.
  if (!verdict) {
    Log("⚠️ Invalid group message for {}: {}", gid, LogSafe(verdict.error().message()));
    return;
  }
  if (!verdict.value()) {
    Log("⚠️ Invalid group message for {}: {}", gid, "invalid signature");
    return;
  }
  // The envelope signature does not cover the text: the message must also come from the peer
  // that the sender DID names, as the pubsub router proved.
  auto owner = PeerOfDID(env.sender_did());
  // owner is tested first because a failed result has no value to compare. A sender DID that names
  // no peer is therefore refused too.
  if (!owner || owner.value() != author) {
    Log("⚠️ Invalid group message for {}: {}", gid,
        fmt::format("published by {}, not by the sender {}", libp2p::ShortPeerID(author.ToBase58()),
                    owner ? libp2p::ShortPeerID(owner.value().ToBase58())
                          : LogSafe(CutBytes(env.sender_did(), 20))));
    return;
  }
  std::string_view text;
  // text serves only the log line. An envelope without text leaves it empty and still reaches the
  // callback.
  if (env.has_human_msg() && env.human_msg().has_text()) text = env.human_msg().text().text();
  Log("👥 Group {} message from {}: {}", gid, LogSafe(CutBytes(env.sender_did(), 20)),
      LogSafe(CutBytes(text, 30)));
  GroupMessageHandler callback;
  {
    // Writing LastActivity needs the exclusive lock. A group absent from groups_ gets no state
    // created for it, but the callback still runs.
    std::unique_lock lock(mu_);
    if (auto it = groups_.find(group_id); it != groups_.end()) {
      it->second.LastActivity = std::chrono::system_clock::now();
    }
    callback = on_group_message_;
  }
  // Called on a copy after the lock is released: a handler that calls back into the manager, say
  // GetGroupInfo, would otherwise block on mu_.
  if (callback) callback(group_id, env);
}

Result<v1::GroupInfo> Manager::GetGroupInfo(const std::string& group_id) const {
  std::shared_lock lock(mu_);
  auto it = groups_.find(group_id);
  if (it == groups_.end()) return Error("group not found: " + group_id, ErrorKind::kNotFound);
  // Returns a copy, so the caller can use it without the lock and its changes do not reach the
  // manager.
  return it->second.Info;
}

std::vector<v1::GroupInfo> Manager::ListGroups() const {
  std::shared_lock lock(mu_);
  std::vector<v1::GroupInfo> out;
  out.reserve(joined_.size());
  for (const auto& [id, yes] : joined_) {
    // joined_ decides what is listed and groups_ supplies the info; an ID without state is
    // skipped.
    if (auto it = groups_.find(id); it != groups_.end()) out.push_back(it->second.Info);
  }
  return out;
}

// A snapshot of info, member set and last activity taken under one lock, so the parts agree with
// each other; later changes do not show in it.
std::optional<GroupState> Manager::GetGroupState(const std::string& group_id) const {
  std::shared_lock lock(mu_);
  auto it = groups_.find(group_id);
  if (it == groups_.end()) return std::nullopt;
  return it->second;
}

}  // namespace qov::group
