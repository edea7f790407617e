// The test peer's circuit relay client (--services circuit): the /p2p-circuit transport,
// listening for relayed connections, "addrs" events when our addresses change, and commands:
//   {"cmd":"relay-reserve","addr"}   one reservation on the relay at addr (dialled)
//        -> {"event":"relay-reserve","relay","expire","addrs":[...],"voucher":bool,
//            "limit":{"duration","data"}|null,"circuitAddr"}   (voucher: one came and was checked)
//   {"cmd":"autorelay","relays":[addr...]}   auto-relay over these relays, reachability private
//        -> {"event":"autorelay"}; the relayed addresses follow as "addrs" events
//   {"cmd":"conns","peer"}   -> {"event":"conns","peer","connections":[{"remoteAddr","limited",
//                                "direction"}]}
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "pkg/libp2p/host/basic_host.h"
#include "pkg/libp2p/relay/auto_relay.h"
#include "pkg/libp2p/relay/relay.h"

namespace qov::testpeer {

class RelayCommands {
 public:
  using Json = nlohmann::ordered_json;
  using AnswerFn = std::function<void(const Json& cmd, const Json& fields)>;
  using FailFn = std::function<void(const Json& cmd, const std::string& message)>;
  using EmitFn = std::function<void(const Json&)>;

  // The transport to put among the host's; the host also listens on "/p2p-circuit".
  static std::shared_ptr<libp2p::relay::Transport> NewTransport(boost::asio::any_io_executor ex);
  static std::unique_ptr<RelayCommands> Start(std::shared_ptr<libp2p::host::BasicHost> host,
                                              std::shared_ptr<libp2p::relay::Transport> circuit,
                                              EmitFn emit);

  // Runs a relay command; false when cmd is none of them.
  boost::asio::awaitable<bool> Handle(Json cmd, AnswerFn answer, FailFn fail);
  void Close();

 private:
  std::shared_ptr<libp2p::host::BasicHost> host_;
  std::shared_ptr<libp2p::relay::AutoRelay> auto_;
};

}  // namespace qov::testpeer
