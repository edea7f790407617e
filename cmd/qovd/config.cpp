/*
 * Turns YAML text into a Config by starting from the defaults and overwriting the keys that the
 * text names. loadConfig reads the file and passes its text to decodeConfig, which walks the
 * top-level map and gives each known key's value to the Read helper for its type. The first helper
 * that fails ends the decoding, and loadConfig then returns plain defaults, so a half-applied file
 * never reaches the caller. parseBootstrapPeers is a separate step that works on a list of address
 * strings.
 */
#include "cmd/qovd/config.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "pkg/util/file.h"
#include "pkg/util/log.h"

namespace qov::cmd {

Config DefaultConfig() { return Config{}; }

// The keys are spelled as decodeConfig matches them, so a new field needs an entry in both places.
OrderedJSON Config::ToJSON() const {
  return OrderedJSON{{"listen_port", listen_port},
                     {"api_port", api_port},
                     {"api_host", api_host},
                     {"data_dir", data_dir},
                     {"relay_enabled", relay_enabled},
                     {"relay_client", relay_client},
                     {"mail_server", mail_server},
                     {"mail_data_dir", mail_data_dir},
                     {"dht_mode", dht_mode},
                     {"log_level", log_level},
                     {"bootstrap_peers", bootstrap_peers},
                     {"announce_addresses", announce_addresses},
                     {"mail_server_peers", mail_server_peers}};
}

namespace {

// Scalars fall to the default case whatever they spell, so a plain number given where a list
// belongs is reported as !!str.
std::string NodeKind(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence: return "!!seq";
    case YAML::NodeType::Map: return "!!map";
    case YAML::NodeType::Null: return "!!null";
    default: return "!!str";
  }
}

Error Unmarshal(const YAML::Node& n, std::string_view into) {
  std::string value = n.IsScalar() ? " `" + n.Scalar() + "`" : "";
  return Error(fmt::format("yaml: unmarshal errors:\n  line {}: cannot unmarshal {}{} into {}",
                           n.Mark().line + 1, NodeKind(n), value, into),
               ErrorKind::kInvalidArgument);
}

// A quoted scalar ("0", 'false') is text whatever it spells; only plain scalars convert.
bool Quoted(const YAML::Node& n) { return n.Tag() == "!"; }

// A null value resets the key to its zero value, as the YAML decoder we mirror does.
Result<void> ReadInt(const YAML::Node& n, int64_t* out) {
  if (n.IsNull()) return *out = 0, Ok();
  int64_t v;
  // Decoding goes into a local, so a value that is refused leaves *out as it was.
  if (!n.IsScalar() || Quoted(n) || !YAML::convert<int64_t>::decode(n, v)) return Unmarshal(n, "int");
  *out = v;
  return Ok();
}

Result<void> ReadBool(const YAML::Node& n, bool* out) {
  if (n.IsNull()) return *out = false, Ok();
  bool v;
  if (!n.IsScalar() || Quoted(n) || !YAML::convert<bool>::decode(n, v)) return Unmarshal(n, "bool");
  *out = v;
  return Ok();
}

Result<void> ReadString(const YAML::Node& n, std::string* out) {
  if (n.IsNull()) return out->clear(), Ok();
  // There is no Quoted test here, because any scalar is valid text: both 5 and "5" give the string
  // 5.
  if (!n.IsScalar()) return Unmarshal(n, "string");
  *out = n.Scalar();
  return Ok();
}

Result<void> ReadList(const YAML::Node& n, std::vector<std::string>* out) {
  if (n.IsNull()) return out->clear(), Ok();
  if (!n.IsSequence()) return Unmarshal(n, "[]string");
  // Items gather in a local list that replaces *out once all have been read, so a bad item leaves
  // the old list whole. A null item becomes an empty string and keeps its place.
  std::vector<std::string> items;
  for (const auto& item : n) {
    std::string s;
    QOV_TRY(ReadString(item, &s));
    items.push_back(std::move(s));
  }
  *out = std::move(items);
  return Ok();
}

}  // namespace

Result<Config> decodeConfig(const std::string& text) {
  Config cfg = DefaultConfig();
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return Error(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg),
                 ErrorKind::kInvalidArgument);
  }
  // Empty text, or text with nothing but comments, has a null root and counts as a valid file that
  // changes nothing.
  if (!root.IsDefined() || root.IsNull()) return cfg;
  if (!root.IsMap()) return Unmarshal(root, "main.Config");
  for (const auto& kv : root) {
    // A key that is not a scalar becomes the empty string, which matches no branch below, so it is
    // skipped without an error just as an unknown key is.
    std::string key = kv.first.IsScalar() ? kv.first.Scalar() : "";
    const YAML::Node& v = kv.second;
    if (key == "listen_port") {
      QOV_TRY(ReadInt(v, &cfg.listen_port));
    } else if (key == "api_port") {
      QOV_TRY(ReadInt(v, &cfg.api_port));
    } else if (key == "api_host") {
      QOV_TRY(ReadString(v, &cfg.api_host));
    } else if (key == "data_dir") {
      QOV_TRY(ReadString(v, &cfg.data_dir));
    } else if (key == "relay_enabled") {
      QOV_TRY(ReadBool(v, &cfg.relay_enabled));
    } else if (key == "relay_client") {
      QOV_TRY(ReadBool(v, &cfg.relay_client));
    } else if (key == "mail_server") {
      QOV_TRY(ReadBool(v, &cfg.mail_server));
    } else if (key == "mail_data_dir") {
      QOV_TRY(ReadString(v, &cfg.mail_data_dir));
    } else if (key == "dht_mode") {
      QOV_TRY(ReadString(v, &cfg.dht_mode));
    } else if (key == "log_level") {
      QOV_TRY(ReadString(v, &cfg.log_level));
    } else if (key == "bootstrap_peers") {
      QOV_TRY(ReadList(v, &cfg.bootstrap_peers));
    } else if (key == "announce_addresses") {
      QOV_TRY(ReadList(v, &cfg.announce_addresses));
    } else if (key == "mail_server_peers") {
      QOV_TRY(ReadList(v, &cfg.mail_server_peers));
    }
  }
  return cfg;
}

Config loadConfig(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) {
    Log("Config file not found ({}), using defaults", path);
    return DefaultConfig();
  }
  auto cfg = decodeConfig(text.value());
  if (!cfg) {
    Log("Config parse error: {}, using defaults", cfg.error().message());
    return DefaultConfig();
  }
  Log("Loaded config from {}", path);
  return std::move(cfg).value();
}

Result<std::vector<libp2p::PeerAddrInfo>> parseBootstrapPeers(
    const std::vector<std::string>& entries) {
  std::vector<libp2p::PeerAddrInfo> peers;
  peers.reserve(entries.size());
  for (const auto& entry : entries) {
    auto addr = libp2p::Multiaddr::FromString(entry);
    // The wrapped error carries the entry's own text, which tells the operator which item of the
    // list to correct.
    if (!addr) return wrap(fmt::format("parse multiaddr {}", entry), addr.error());
    auto info = libp2p::AddrInfoFromMultiaddr(addr.value());
    if (!info) return wrap(fmt::format("parse peer info {}", entry), info.error());
    peers.push_back(std::move(info).value());
  }
  return peers;
}

}  // namespace qov::cmd
