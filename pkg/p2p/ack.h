// Acknowledgements: the acknowledgement envelope (SendAck builds and sends it, IsAckMessage
// recognises it) and AckTracker, the table of sent messages that await one. An entry is settled
// once, by HandleAck ("received") or by the 5 s sweep ("timeout"), and its optional callback
// then runs on a task of its own, never under the tracker's lock.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "pkg/p2p/host.h"
#include "pkg/p2p/stream.h"
#include "pkg/util/context.h"

namespace qov::p2p {

using AckStatus = std::string;
inline const AckStatus kAckReceived = "received";
inline const AckStatus kAckTimeout = "timeout";

using AckCallback = std::function<void(const std::string& message_id, const AckStatus& status)>;

inline constexpr std::chrono::seconds kAckTimeoutAfter{5};
inline constexpr std::chrono::seconds kAckSweepEvery{5};

struct PendingAck {
  std::string MessageID;
  libp2p::PeerId Receiver;
  Clock::time_point SentAt;
  int Retries = 0;
  AckStatus Status;
  qov::v1::QOVEnvelope Envelope;
};

struct AckTrackerOptions {
  Clock::duration sweep_every = kAckSweepEvery;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

class AckTracker : public std::enable_shared_from_this<AckTracker> {
 public:
  // Use NewAckTracker.
  AckTracker(std::shared_ptr<StreamProtocol> stream, std::shared_ptr<Host> host,
             asio::any_io_executor ex, AckTrackerOptions opts);
  ~AckTracker();

  // Awaits the acknowledgement of env (sent to receiver now). cb, when given, runs once with
  // the outcome. Registering an ID that is already pending replaces that entry, and its
  // callback is dropped without running.
  void Register(const Envelope& env, libp2p::PeerId receiver, AckCallback cb = {});
  // Settles message_id as received; an unknown ID is logged and changes nothing.
  void HandleAck(const std::string& message_id);
  size_t GetPending() const;
  // Ends the sweep; HandleAck and GetPending keep working.
  void Close();

  // One sweep: settles as timed out every entry sent more than 5 s ago (strictly). The
  // periodic task calls it every 5 s.
  void Sweep();

 private:
  friend std::shared_ptr<AckTracker> NewAckTracker(std::shared_ptr<StreamProtocol>,
                                                   std::shared_ptr<Host>, asio::any_io_executor,
                                                   AckTrackerOptions);
  asio::awaitable<void> sweepLoop();
  void runCallback(AckCallback cb, std::string id, AckStatus status);

  mutable std::shared_mutex mu_;
  std::map<std::string, PendingAck> pending_;
  std::map<std::string, AckCallback> callbacks_;
  std::shared_ptr<StreamProtocol> stream_;
  std::shared_ptr<Host> host_;
  asio::any_io_executor ex_;
  AckTrackerOptions opts_;
  Context ctx_ = Context::WithCancel(Context::Background());
};

// Starts the sweep on ex (the network thread).
std::shared_ptr<AckTracker> NewAckTracker(std::shared_ptr<StreamProtocol> stream,
                                          std::shared_ptr<Host> host, asio::any_io_executor ex,
                                          AckTrackerOptions opts = {});

// The acknowledgement of message_id: ID "<message_id>-ack", no sender (so it is neither signed
// nor verified), a SystemMessage whose data maps "ack" to message_id.
Envelope NewAckEnvelope(const std::string& message_id);
// Sends NewAckEnvelope(message_id) to peer; SendMessage's error as it is.
libp2p::Task<void> SendAck(Context ctx, StreamProtocol& stream, libp2p::PeerId peer,
                           std::string message_id);
// The acknowledged ID when env's payload is a SystemMessage whose data holds "ack" (even
// empty); nothing otherwise.
std::optional<std::string> IsAckMessage(const Envelope& env);

}  // namespace qov::p2p
