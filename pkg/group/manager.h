// The group manager: group chats on publish/subscribe topics. A group "grp-<uuid>" lives on the
// topic "qov-group-<id>"; joining is subscribing, and every member publishes its messages there
// as signed QOVEnvelope records. The group record is offered to the DHT under
// "/qov/group/<id>" so that a joining node can learn its name and members; when the DHT has
// none, the joining node works with a minimal record of its own.
//
// Anyone who knows a group ID may join and post. A message is taken only when its envelope
// signature verifies and the peer that authored the topic message (whose signature the pubsub
// router checked) is the peer its sender DID names: the envelope signature covers the ID, the
// sender and the time, not the text, so a signed envelope re-published by someone else with
// another text is dropped.
//
// The group table is filled only by this node's own CreateGroup and JoinGroup. A record read
// from the DHT keeps at most kMaxDHTMembers member DIDs.
//
// Operations run on HTTP request tasks and handleGroupBroadcast on each group topic's reader
// task; the lock is never held while subscribing, publishing or talking to the DHT, and the
// message callback runs with no lock held.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "pkg/a2a/providers.h"
#include "pkg/libp2p/multiformats/peer_id.h"
#include "pkg/p2p/host.h"
#include "pkg/p2p/pubsub.h"
#include "pkg/p2p/stream.h"
#include "pkg/proto/qov/v1/qov.pb.h"
#include "pkg/util/context.h"

namespace qov::group {

inline constexpr std::string_view kGroupTopicPrefix = "qov-group-";
inline constexpr std::string_view kGroupDHTPrefix = "/qov/group/";
inline constexpr std::string_view kGroupIDPrefix = "grp-";
inline constexpr size_t kMaxGroupNameBytes = 100;
inline constexpr int32_t kDefaultMaxMembers = 500;
// Member DIDs taken from a group record read from the DHT; the rest are dropped.
inline constexpr size_t kMaxDHTMembers = 1000;

// The topic of a group: "qov-group-" + ID.
std::string GroupTopic(std::string_view group_id);

struct GroupState {
  v1::GroupInfo Info;
  std::set<std::string> MemberSet;
  // When the last message from another member arrived; unset until then.
  std::optional<std::chrono::system_clock::time_point> LastActivity;
};

// Called with the group ID and each accepted message from another member, on the group
// topic's reader task.
using GroupMessageHandler =
    std::function<void(const std::string& group_id, const v1::QOVEnvelope& env)>;

struct ManagerOptions {
  // Bounds each DHT read of a group record (the DHT discovery bounds its own reads to 10 s).
  std::chrono::milliseconds dht_timeout = std::chrono::seconds(10);
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // Use NewManager. host may be absent (it is only kept); stream signs outgoing messages with
  // the node identity.
  Manager(std::shared_ptr<p2p::Host> host, std::shared_ptr<p2p::StreamProtocol> stream,
          std::shared_ptr<p2p::PubSubService> pubsub, std::string my_did, ManagerOptions opts);

  void SetDHT(std::shared_ptr<a2a::DHTProvider> dht);
  // Installs the callback for accepted messages from other members (none by default).
  void OnGroupMessage(GroupMessageHandler handler);

  // "group name must be 1-100 characters". Subscription and DHT failures are logged; the group
  // is created and joined regardless.
  boost::asio::awaitable<Result<v1::GroupInfo>> CreateGroup(std::string name);
  // "already in group: <id>", "subscribe group topic: ...". Reads the group record from the DHT
  // first (bounded by dht_timeout); without one the node keeps a minimal record.
  boost::asio::awaitable<Result<void>> JoinGroup(std::string group_id);
  // "not in group: <id>". The group's state stays (GetGroupInfo still answers).
  Result<void> LeaveGroup(const std::string& group_id);
  // Publishes a signed text message; returns its message ID. "not in group: <id>", "marshal:
  // ...", "publish: ...".
  boost::asio::awaitable<Result<std::string>> SendMessage(Context ctx, std::string group_id,
                                                          std::string text);
  // A copy of the record, also of a group left. "group not found: <id>".
  Result<v1::GroupInfo> GetGroupInfo(const std::string& group_id) const;
  // Copies of the records of the joined groups, in no particular order.
  std::vector<v1::GroupInfo> ListGroups() const;
  // A copy of the group's state, if the node has one.
  std::optional<GroupState> GetGroupState(const std::string& group_id) const;
  // Cancels the manager's context: DHT reads in progress end.
  void Close();

  // Handles one message of the group's topic: author is the peer that signed the topic message.
  // Undecodable, unverifiable or misattributed messages are logged as "⚠️ Invalid group message
  // for <id>: <reason>" and dropped; the node's own are dropped silently.
  void handleGroupBroadcast(const std::string& group_id, const libp2p::PeerId& author,
                            BytesView data);

 private:
  Result<void> subscribe(const std::string& group_id);
  boost::asio::awaitable<Result<void>> publishGroupToDHT(v1::GroupInfo info);
  boost::asio::awaitable<Result<v1::GroupInfo>> getGroupFromDHT(std::string group_id);
  std::shared_ptr<a2a::DHTProvider> dht() const;

  std::shared_ptr<p2p::Host> host_;
  std::shared_ptr<p2p::StreamProtocol> stream_;
  std::shared_ptr<p2p::PubSubService> pubsub_;
  std::string my_did_;
  ManagerOptions opts_;
  Context ctx_;

  mutable std::shared_mutex mu_;
  std::map<std::string, GroupState> groups_;
  std::map<std::string, bool> joined_;
  std::shared_ptr<a2a::DHTProvider> dht_;
  GroupMessageHandler on_group_message_;
};

std::shared_ptr<Manager> NewManager(std::shared_ptr<p2p::Host> host,
                                    std::shared_ptr<p2p::StreamProtocol> stream,
                                    std::shared_ptr<p2p::PubSubService> pubsub, std::string my_did,
                                    ManagerOptions opts = {});

}  // namespace qov::group
