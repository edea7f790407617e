// The test peer's publish/subscribe commands, as the js peer has them (peer.mjs): subscribe,
// unsubscribe, publish, topic-peers, plus pubsub-stats (ours only); "message" events for what
// other peers publish. The benchmark commands pubsub-bench-publish and pubsub-bench-stats are
// those of tests/interop/pubsub-bench.mjs: bench messages are counted, not reported one by one.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "pkg/libp2p/host/basic_host.h"
#include "pkg/libp2p/pubsub/pubsub.h"

namespace qov::testpeer {

class PubSubCmds {
 public:
  using json = nlohmann::ordered_json;
  using Emit = std::function<void(const json&)>;

  // floodsub_only: speak /floodsub/1.0.0 alone.
  static Result<std::unique_ptr<PubSubCmds>> Start(libp2p::host::BasicHost& host,
                                                   bool floodsub_only, Emit emit);
  static bool Handles(const std::string& cmd);
  // Answers with the fields of a successful answer, or an error message.
  boost::asio::awaitable<Result<json>> Handle(json cmd);
  void Close();

 private:
  // What arrived of the bench messages (payload "QPB1" | run u32 | seq u64 | sent µs u64, big
  // endian, then padding) since the last reset.
  struct BenchStats {
    uint64_t received = 0;
    uint64_t duplicates = 0;
    std::unordered_set<std::string> keys;  // run and seq of each distinct message
    std::vector<uint32_t> latency_us;      // receive time minus send time, distinct ones
    int64_t first_us = 0;
    int64_t last_us = 0;
    void Record(BytesView data, int64_t now_us);
  };

  static boost::asio::awaitable<void> read(std::shared_ptr<libp2p::pubsub::Subscription> sub,
                                           libp2p::PeerId self, Emit emit,
                                           std::shared_ptr<BenchStats> bench);
  boost::asio::awaitable<Result<json>> benchPublish(const json& cmd);
  json benchStats(const json& cmd);
  Result<std::shared_ptr<libp2p::pubsub::Topic>> topic(const std::string& name);

  // Signature checks of received messages run beside the network thread, on a worker of their own.
  std::unique_ptr<boost::asio::thread_pool> verify_pool_;
  libp2p::host::BasicHost* host_ = nullptr;
  Emit emit_;
  std::shared_ptr<libp2p::pubsub::Router> router_;
  std::map<std::string, std::shared_ptr<libp2p::pubsub::Topic>> topics_;
  std::map<std::string, std::shared_ptr<libp2p::pubsub::Subscription>> subs_;
  std::shared_ptr<BenchStats> bench_ = std::make_shared<BenchStats>();
};

}  // namespace qov::testpeer
