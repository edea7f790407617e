// The test peer's state: our host with the services a test asks for, and the command loop.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/libp2p/host/basic_host.h"
#include "tests/interop/testpeer/autonat_cmds.h"
#include "tests/interop/testpeer/kad_cmds.h"

namespace qov::testpeer {

struct Options {
  std::vector<std::string> listen = {"/ip4/127.0.0.1/tcp/0"};
  std::string key_seed_hex;  // empty: random key
  std::vector<std::string> services = {"identify", "ping", "echo"};
  std::vector<std::string> security = {"/noise"};
  KadOptions kad;  // --kad-* flags (kad_cmds.h)
  AutonatOptions autonat;  // --autonat-* flags (autonat_cmds.h)
};

Result<Options> ParseFlags(int argc, char** argv);

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  static Result<std::shared_ptr<Peer>> Start(boost::asio::any_io_executor ex, Options opts);
  // Reads commands from standard input until "exit" or end of input.
  boost::asio::awaitable<void> ReadCommands();
  void Close();

  struct Impl;
  ~Peer();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qov::testpeer
