// The test peer's publish/subscribe commands, as the js peer has them (peer.mjs): subscribe,
// unsubscribe, publish, topic-peers, plus pubsub-stats (ours only); "message" events for what
// other peers publish.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "pkg/libp2p/host/basic_host.h"
#include "pkg/libp2p/pubsub/pubsub.h"

namespace qov::testpeer {

class PubSubCmds {
 public:
  using json = nlohmann::ordered_json;
  using Emit = std::function<void(const json&)>;

  // floodsub_only: speak /floodsub/1.0.0 alone.
  static Result<std::unique_ptr<PubSubCmds>> Start(libp2p::host::BasicHost& host, bool floodsub_only,
                                                   Emit emit);
  static bool Handles(const std::string& cmd);
  // Answers with the fields of a successful answer, or an error message.
  boost::asio::awaitable<Result<json>> Handle(json cmd);
  void Close();

 private:
  static boost::asio::awaitable<void> read(std::shared_ptr<libp2p::pubsub::Subscription> sub,
                                           libp2p::PeerId self, Emit emit);

  libp2p::host::BasicHost* host_ = nullptr;
  Emit emit_;
  std::shared_ptr<libp2p::pubsub::Router> router_;
  std::map<std::string, std::shared_ptr<libp2p::pubsub::Topic>> topics_;
  std::map<std::string, std::shared_ptr<libp2p::pubsub::Subscription>> subs_;
};

}  // namespace qov::testpeer
