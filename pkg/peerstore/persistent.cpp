/*
 * Keeps a bounded table of peers in memory and moves it to and from a JSON file. Loading reads the
 * file, parses it within limits, decodes it field by field and hands the result to the
 * constructor, which applies the size bounds and rebuilds the write order. AddPeer gives each
 * written entry a rising sequence number, and trim drops the lowest numbers first. The peer table
 * and the two order maps must change together under the exclusive lock. Save turns the table into
 * text, writes a temporary file and renames it over the real one, so a reader sees either the old
 * content or the new.
 */
#include "pkg/peerstore/persistent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/util/bounded_json.h"
#include "pkg/util/file.h"

namespace qov::peerstore {

namespace {

using Json = nlohmann::json;

// Takes the error number as an argument because errno may change before the message is built.
Error pathError(std::string_view op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, ErrnoText(err)),
               err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIo);
}

// The default case covers the library's separate signed, unsigned and floating-point kinds, which
// are all one type in JSON.
const char* jsonType(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

Error typeError(const Json& v, std::string_view field, std::string_view want) {
  return Error(
      fmt::format("json: cannot unmarshal {} into {} of type {}", jsonType(v), field, want),
      ErrorKind::kProtocol);
}

// Decodes an integer field over *out; null leaves it as it is.
Result<void> decodeInt(const Json& v, std::string_view field, int64_t* out) {
  if (v.is_null()) return Ok();
  // A number with a fraction or exponent, such as 1.0, is stored as floating point and so falls
  // through to the type error.
  if (v.is_number_integer()) {
    // Non-negative integers are parsed as unsigned. 9223372036854775808 is one above the int64
    // maximum and is refused here, where a plain conversion would turn it negative.
    if (v.is_number_unsigned() &&
        v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return typeError(v, field, "int64");
    }
    *out = v.get<int64_t>();
    return Ok();
  }
  return typeError(v, field, "int64");
}

// As with integers, null leaves *out untouched, so a null inside "addrs" becomes an empty text.
Result<void> decodeString(const Json& v, std::string_view field, std::string* out) {
  if (v.is_null()) return Ok();
  if (!v.is_string()) return typeError(v, field, "string");
  *out = v.get<std::string>();
  return Ok();
}

// Keys present replace the start values; unknown keys are ignored.
Result<void> decodeData(const Json& doc, PeerstoreData* data) {
  // A document that is just null counts as an empty store with the default version.
  if (doc.is_null()) return Ok();
  if (!doc.is_object()) return typeError(doc, "peerstore", "object");
  if (auto it = doc.find("version"); it != doc.end()) {
    QOV_TRY(decodeInt(*it, "\"version\"", &data->Version));
  }
  if (auto it = doc.find("saved_at"); it != doc.end()) {
    QOV_TRY(decodeInt(*it, "\"saved_at\"", &data->SavedAt));
  }
  auto peers = doc.find("peers");
  if (peers == doc.end() || peers->is_null()) return Ok();
  if (!peers->is_object()) return typeError(*peers, "\"peers\"", "object");
  for (const auto& [key, entry] : peers->items()) {
    if (entry.is_null()) continue;  // nothing to keep
    // Dumping the key as JSON quotes and escapes it, so an odd key cannot garble the error text:
    // the key a"b is shown as "peers"."a\"b".
    std::string field = fmt::format("\"peers\".{}", Json(key).dump());
    if (!entry.is_object()) return typeError(entry, field, "object");
    // Starts fresh for each peer, so a missing key leaves an empty or zero field and not the
    // previous peer's value.
    PeerData pd;
    if (auto it = entry.find("id"); it != entry.end()) {
      QOV_TRY(decodeString(*it, field + ".\"id\"", &pd.ID));
    }
    if (auto it = entry.find("addrs"); it != entry.end() && !it->is_null()) {
      if (!it->is_array()) return typeError(*it, field + ".\"addrs\"", "[]string");
      for (const auto& a : *it) {
        std::string text;
        QOV_TRY(decodeString(a, field + ".\"addrs\"", &text));
        pd.Addresses.push_back(std::move(text));
      }
    }
    if (auto it = entry.find("last_seen"); it != entry.end()) {
      QOV_TRY(decodeInt(*it, field + ".\"last_seen\"", &pd.LastSeen));
    }
    // Stored under the key from the file, even when the "id" inside differs. An error on a later
    // peer leaves earlier ones in *data, so the caller must discard it on failure.
    data->Peers[key] = std::move(pd);
  }
  return Ok();
}

// Encodes <, >, & and the two line separators as escapes, as the peer cache has always been
// written; these characters occur only inside strings of the dumped text.
std::string escapeMarkup(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); i++) {
    char c = in[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < in.size() && in[i + 1] == '\x80' &&
               (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
      out += in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Writes data to path.tmp with mode 0644 and flushes it to disk. "open ...", "write ...",
// "sync ...".
Result<void> writeTmp(const std::string& tmp, std::string_view data) {
  // O_TRUNC discards what an earlier failed save left behind, and O_NOFOLLOW makes the open fail
  // if the last path component is a symbolic link.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return pathError("open", tmp, errno);
  auto fail = [&](std::string_view op) -> Result<void> {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return pathError(op, tmp, err);
  };
  // Exactly 0644, whatever the umask or an older temporary file said.
  if (::fchmod(fd, 0644) != 0) return fail("chmod");
  size_t done = 0;
  while (done < data.size()) {
    // write may take only part of the data: if 4 of 10 bytes go out, the next round sends the
    // other 6 from offset 4. An interrupted call is simply repeated.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    done += static_cast<size_t>(n);
  }
  // The content has to reach the disk before Save renames the file, or a crash could leave the
  // final name on incomplete data.
  if (::fsync(fd) != 0) return fail("sync");
  // Does not go through fail, which would close the descriptor a second time.
  if (::close(fd) != 0) return pathError("close", tmp, errno);
  return Ok();
}

// Flushes the directory holding the file: "a/b" gives "a", "/b" gives "/" and "b" gives ".".
// Errors are ignored, since the rename has already taken effect by then.
void syncDir(const std::string& file_path) {
  auto slash = file_path.find_last_of('/');
  std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : file_path.substr(0, slash));
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
}

// An empty directory yields the bare name, which is relative to the working directory.
std::string joinPath(const std::string& dir, const char* name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// The address list kept for one entry: at most max_addrs texts of at most max_addr_bytes.
std::vector<std::string> boundAddrs(std::vector<std::string> addrs, const PeerstoreOptions& o) {
  std::vector<std::string> out;
  for (auto& a : addrs) {
    if (out.size() >= o.max_addrs) break;
    // A text that is too long does not use up a slot. With max_addrs 2 and max_addr_bytes 512,
    // lengths 600, 20 and 30 keep the last two.
    if (a.size() <= o.max_addr_bytes) out.push_back(std::move(a));
  }
  return out;
}

}  // namespace

std::string MarshalPeerstore(const PeerstoreData& data) {
  // The ordered variant writes keys in the order they are assigned, so the order of the statements
  // below is the layout of the file.
  nlohmann::ordered_json doc;
  doc["version"] = data.Version;
  // Set explicitly, because an untouched value would be written as null instead of {}. The same
  // holds for the empty "addrs" array.
  doc["peers"] = nlohmann::ordered_json::object();
  for (const auto& [key, p] : data.Peers) {  // std::map: ascending byte order
    nlohmann::ordered_json entry;
    entry["id"] = p.ID;
    entry["addrs"] = nlohmann::ordered_json::array();
    for (const auto& a : p.Addresses) entry["addrs"].push_back(a);
    entry["last_seen"] = p.LastSeen;
    doc["peers"][key] = std::move(entry);
  }
  doc["saved_at"] = data.SavedAt;
  // Non-ASCII text stays as UTF-8. The replace handler writes U+FFFD for invalid bytes, where the
  // default one would throw.
  return escapeMarkup(doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

PersistentPeerstore::PersistentPeerstore(std::string file_path, PeerstoreData data,
                                         PeerstoreOptions opts)
    : filePath_(std::move(file_path)), data_(std::move(data)), opts_(std::move(opts)) {
  // The entries written most recently are the ones kept; equal times in key order.
  std::vector<std::pair<int64_t, std::string>> order;
  for (auto& [key, p] : data_.Peers) {
    // A loaded file may have been written under larger limits, so its lists are cut to the current
    // ones.
    p.Addresses = boundAddrs(std::move(p.Addresses), opts_);
    order.emplace_back(p.LastSeen, key);
  }
  std::sort(order.begin(), order.end());
  // Last-seen times a=50, b=20, c=50 number b as 1, a as 2 and c as 3; with max_peers 2, trim then
  // drops b. AddPeer carries on from the last number.
  for (const auto& [seen, key] : order) {
    orderOf_[key] = ++seq_;
    byOrder_[seq_] = key;
  }
  trim();
}

int64_t PersistentPeerstore::now() const {
  if (opts_.now_ms) return opts_.now_ms();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Does nothing while the table is within its limit. Numbers only rise, so the first element of
// byOrder_ is the entry written longest ago.
void PersistentPeerstore::trim() {
  while (data_.Peers.size() > opts_.max_peers && !byOrder_.empty()) {
    auto oldest = byOrder_.begin();
    // byOrder_ is erased last because oldest->second, the key used for the other two maps, is
    // stored in it.
    data_.Peers.erase(oldest->second);
    orderOf_.erase(oldest->second);
    byOrder_.erase(oldest);
  }
}

void PersistentPeerstore::AddPeer(const libp2p::PeerId& id,
                                  const std::vector<libp2p::Multiaddr>& addrs) {
  if (addrs.empty()) return;
  std::vector<std::string> texts;
  texts.reserve(std::min(addrs.size(), opts_.max_addrs));
  for (const auto& a : addrs) {
    // Stops converting at max_addrs, so a very long list costs no more than a full one.
    if (texts.size() >= opts_.max_addrs) break;
    texts.push_back(a.ToString());
  }
  texts = boundAddrs(std::move(texts), opts_);
  // Encoding the key and reading the clock happen before locking, which keeps the exclusive
  // section short.
  std::string key = id.ToBase58();
  int64_t seen = now();
  std::unique_lock lock(mu_);
  data_.Peers[key] = PeerData{key, std::move(texts), seen};
  // The old number must go, or trim would later meet it as the oldest and erase an entry that has
  // just been renewed. Order follows these numbers and not LastSeen, so a clock set back does not
  // disturb it until the next load.
  if (auto it = orderOf_.find(key); it != orderOf_.end()) byOrder_.erase(it->second);
  orderOf_[key] = ++seq_;
  byOrder_[seq_] = key;
  // Runs after the insertion, so the table may briefly hold one entry too many. The new entry has
  // the highest number and is the last to be dropped.
  trim();
}

std::vector<libp2p::PeerAddrInfo> PersistentPeerstore::GetPeers() const {
  std::shared_lock lock(mu_);
  std::vector<libp2p::PeerAddrInfo> out;
  out.reserve(data_.Peers.size());
  for (const auto& [key, p] : data_.Peers) {
    // Decodes the stored "id", not the map key, since a loaded file may have them differ.
    auto id = libp2p::PeerId::Decode(p.ID);
    if (!id) continue;  // "decode peer id: ..." is not reported
    libp2p::PeerAddrInfo info{id.value(), {}};
    for (const auto& text : p.Addresses) {
      auto ma = libp2p::Multiaddr::FromString(text);
      if (!ma) continue;
      // Only the transport part before the first /p2p/ component; the peer ID after it is
      // ignored.
      libp2p::Multiaddr addr = std::move(ma).value();
      // Loops because an address can hold several /p2p/ components, as relay addresses do.
      while (addr.First(libp2p::multiaddr_code::kP2p)) {
        addr = addr.DecapsulateCode(libp2p::multiaddr_code::kP2p);
      }
      // An address made up only of a /p2p/ part is empty after the cut and is left out.
      if (!addr.empty()) info.addrs.push_back(std::move(addr));
    }
    out.push_back(std::move(info));
  }
  return out;
}

size_t PersistentPeerstore::Count() const {
  std::shared_lock lock(mu_);
  return data_.Peers.size();
}

Result<void> PersistentPeerstore::Save() {
  // Exclusive because SavedAt changes, and because two saves at once would write the same
  // temporary file.
  std::unique_lock lock(mu_);
  data_.SavedAt = now();
  std::string text;
  // Building the text can throw, for instance when memory runs out; callers expect a Result
  // instead.
  try {
    text = MarshalPeerstore(data_);
  } catch (const std::exception& e) {
    return wrap("marshal", Error(e.what()));
  }
  // The temporary file sits beside the target, since rename replaces a file atomically only within
  // one file system.
  std::string tmp = filePath_ + ".tmp";
  if (auto r = writeTmp(tmp, text); !r) return wrap("write tmp", r.error());
  if (::rename(tmp.c_str(), filePath_.c_str()) != 0) {
    return wrap("rename", Error(fmt::format("rename {} {}: {}", tmp, filePath_, ErrnoText(errno)),
                                ErrorKind::kIo));
  }
  syncDir(filePath_);  // makes the rename itself survive a crash
  return Ok();
}

void PersistentPeerstore::RemovePeer(const libp2p::PeerId& id) {
  std::string key = id.ToBase58();
  std::unique_lock lock(mu_);
  // The entry and both order records go together; a leftover number would make trim act on a key
  // that is no longer there.
  data_.Peers.erase(key);
  if (auto it = orderOf_.find(key); it != orderOf_.end()) {
    byOrder_.erase(it->second);
    orderOf_.erase(it);
  }
}

// seq_ keeps counting from where it was, as only the relative order of the numbers matters.
void PersistentPeerstore::Clear() {
  std::unique_lock lock(mu_);
  data_.Peers.clear();
  orderOf_.clear();
  byOrder_.clear();
}

PeerstoreData PersistentPeerstore::Data() const {
  std::shared_lock lock(mu_);
  // The copy is made while the lock is held, so the caller gets a consistent state that later
  // changes do not touch.
  return data_;
}

Result<std::shared_ptr<PersistentPeerstore>> NewPersistentPeerstore(const std::string& data_dir,
                                                                    PeerstoreOptions opts) {
  std::string path = joinPath(data_dir, kPeerstoreFile);
  PeerstoreData data;
  auto text = ReadFile(path, opts.max_file_bytes);
  if (!text) {
    // Only a missing file counts as a new store. Other failures are returned, because an empty
    // store in their place would overwrite the existing file on its next Save.
    if (is(text.error(), ErrorKind::kNotFound)) {
      return std::make_shared<PersistentPeerstore>(path, std::move(data), std::move(opts));
    }
    return wrap("load peerstore", text.error());
  }
  JSONLimits limits;
  limits.max_bytes = opts.max_file_bytes;
  // Scales with the size limit: the default 8388608 bytes allow 4194304 values.
  limits.max_values = opts.max_file_bytes / 2;
  auto doc = ParseBoundedJSON(std::string_view(text.value()), limits);
  if (!doc) return wrap("load peerstore", doc.error());
  if (auto r = decodeData(doc.value(), &data); !r) return wrap("load peerstore", r.error());
  return std::make_shared<PersistentPeerstore>(path, std::move(data), std::move(opts));
}

Result<std::shared_ptr<PersistentPeerstore>> ResetPersistentPeerstore(const std::string& data_dir,
                                                                      PeerstoreOptions opts) {
  std::string path = joinPath(data_dir, kPeerstoreFile);
  std::string bad = path + ".bad";
  // ENOENT is accepted, as there is then nothing to move aside. Any other failure stops here, so
  // the old file is not overwritten by a later Save.
  if (::rename(path.c_str(), bad.c_str()) != 0 && errno != ENOENT) {
    return wrap("rename", Error(fmt::format("rename {} {}: {}", path, bad, ErrnoText(errno)),
                                ErrorKind::kIo));
  }
  syncDir(path);
  return std::make_shared<PersistentPeerstore>(path, PeerstoreData{}, std::move(opts));
}

}  // namespace qov::peerstore
