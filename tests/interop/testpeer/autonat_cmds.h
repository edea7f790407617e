// The test peer's AutoNAT v2 (client and server): --autonat-* flags, the autonat-status
// command and "reachability" events.
//   --autonat-public <cidr>        repeatable: a range our AutoNAT counts as public (127.0.0.0/8
//                                  on loopback)
//   --autonat-candidate <addr>     repeatable: test these addresses instead of our own
//   --autonat-candidate-ip <ip>    test our listen addresses with this IP in their place
//   --autonat-confidence <n>       agreeing servers needed (default 3)
//   --autonat-interval-ms <n>      how often the client looks for work (default 1000)
//   --autonat-max-dial-data <n>    most dial data we pay for one request (default 100000)
//   {"cmd":"autonat-status"} -> {"event":"autonat-status","reachability","answers"}
//   {"event":"reachability","reachability":"public|private|unknown"}   on each change
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "pkg/libp2p/host/basic_host.h"
#include "pkg/util/error.h"

namespace qov::libp2p::autonat {
class Service;
}

namespace qov::testpeer {

struct AutonatOptions {
  std::vector<std::string> public_ranges;
  std::vector<std::string> candidates;
  std::string candidate_ip;
  int confidence = 3;
  int interval_ms = 1000;
  uint64_t max_dial_data = 100'000;
};

// Consumes the --autonat-* flags; false for any other flag.
Result<bool> ParseAutonatFlag(const std::string& flag,
                              const std::function<Result<std::string>()>& value, AutonatOptions& o);

class AutonatCommands {
 public:
  using Json = nlohmann::ordered_json;
  using AnswerFn = std::function<void(const Json& cmd, const Json& fields)>;
  using FailFn = std::function<void(const Json& cmd, const std::string& message)>;
  using EmitFn = std::function<void(const Json&)>;

  static Result<std::unique_ptr<AutonatCommands>> Start(libp2p::host::BasicHost& host,
                                                        AutonatOptions o, EmitFn emit);
  ~AutonatCommands();

  // Runs an autonat-* command; false when cmd is none of them.
  boost::asio::awaitable<bool> Handle(Json cmd, AnswerFn answer, FailFn fail);
  void Close();

 private:
  explicit AutonatCommands(std::shared_ptr<libp2p::autonat::Service> s) : service_(std::move(s)) {}
  std::shared_ptr<libp2p::autonat::Service> service_;
};

}  // namespace qov::testpeer
