// The daemon's configuration: one optional YAML file read once at start-up over built-in
// defaults.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/libp2p/multiformats/multiaddr.h"
#include "pkg/util/error.h"
#include "pkg/util/plain_json.h"

namespace qov::cmd {

inline constexpr const char* kDefaultConfigPath = "/opt/tidewell-qov/config/config.yaml";

struct Config {
  int64_t listen_port = 4001;
  int64_t api_port = 4002;
  std::string api_host = "127.0.0.1";
  std::string data_dir = "/opt/tidewell-qov/data";
  bool relay_enabled = true;
  bool relay_client = true;
  bool mail_server = false;
  std::string mail_data_dir = "/opt/tidewell-qov/mail-data";
  std::string dht_mode = "server";
  std::string log_level = "info";
  std::vector<std::string> bootstrap_peers;
  std::vector<std::string> announce_addresses;
  std::vector<std::string> mail_server_peers;

  bool operator==(const Config&) const = default;
  OrderedJSON ToJSON() const;
};

Config DefaultConfig();

// Never fails: an unreadable file or one that does not decode yields the defaults alone,
// with one log line saying why.
Config loadConfig(const std::string& path);

// Decodes YAML text over the defaults; the error is the decoder's.
Result<Config> decodeConfig(const std::string& text);

// Each entry "<multiaddr>/p2p/<peer id>" becomes a peer with that one address (none when the
// entry is only the /p2p/ part). The first bad entry fails the whole list.
Result<std::vector<libp2p::PeerAddrInfo>> parseBootstrapPeers(const std::vector<std::string>& entries);

}  // namespace qov::cmd
