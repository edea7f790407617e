// The test peer's DHT: the same --kad-* flags and kad-* commands as the js peer
// (tests/interop/peer.mjs), plus kad-bootstrap and kad-make-record for the interop tests.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "pkg/libp2p/core/host.h"
#include "pkg/util/error.h"

namespace qov::libp2p::kad {
class DHT;
}

namespace qov::testpeer {

struct KadOptions {
  std::string protocol = "/ipfs/kad/1.0.0";
  bool client = false;
  // Namespaces whose records are taken as they are (the js peer's --kad-accept); none by
  // default: our node keeps the standard validators.
  std::vector<std::string> accept;
};

// Consumes --kad-protocol, --kad-client and --kad-accept; false for any other flag.
Result<bool> ParseKadFlag(const std::string& flag,
                          const std::function<Result<std::string>()>& value, KadOptions& o);

class KadCommands {
 public:
  using Json = nlohmann::ordered_json;
  using AnswerFn = std::function<void(const Json& cmd, const Json& fields)>;
  using FailFn = std::function<void(const Json& cmd, const std::string& message)>;

  // The DHT runs on the wide-area protocol with loopback addresses taken as public, or on the
  // local one when --kad-protocol names it.
  static Result<std::unique_ptr<KadCommands>> Start(libp2p::Host& host, KadOptions o);
  ~KadCommands();

  // Runs a kad-* command; false when cmd is none of them.
  boost::asio::awaitable<bool> Handle(Json cmd, AnswerFn answer, FailFn fail);
  void Close();

 private:
  explicit KadCommands(std::shared_ptr<libp2p::kad::DHT> dht) : dht_(std::move(dht)) {}
  std::shared_ptr<libp2p::kad::DHT> dht_;
};

}  // namespace qov::testpeer
