/*
 * Derives a node's DID and peer ID from one Ed25519 key pair, and signs and verifies with such
 * keys. NewIdentity fills a record from a fresh pair, SaveIdentity writes it as JSON with both
 * keys in base64, and LoadIdentity accepts it again only if the DID recomputed from the public key
 * equals the stored one. Verify needs no key from its caller: it takes the key out of the DID
 * through PublicKeyFromDID, which asks a process-wide table under a mutex first and decodes only
 * on a miss.
 */
#include "pkg/identity/did.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/libp2p/multiformats/multibase.h"
#include "pkg/libp2p/multiformats/peer_id.h"
#include "pkg/libp2p/multiformats/varint.h"
#include "pkg/util/bounded_json.h"
#include "pkg/util/file.h"
#include "pkg/util/plain_json.h"

namespace qov::identity {

namespace mf = libp2p::multiformats;
using libp2p::crypto::Ed25519PrivateKey;
using libp2p::crypto::KeyType;
using libp2p::crypto::PublicKey;

namespace {

constexpr size_t kMaxIdentityFileBytes = 1 << 20;

constexpr std::string_view kDIDPrefix = "did:key:";
constexpr uint64_t kEd25519PubCode = 0xED;

}  // namespace

Result<std::string> DIDFromPublicKey(BytesView public_key) {
  // Code, then the key length, then the key: ED 01 20 <32 bytes> for Ed25519.
  Bytes prefixed;
  // 0xED is above 127, so its varint takes two bytes, ED 01; the length 32 fits in one, 20. A
  // 32-byte key thus gives 35 bytes to encode.
  mf::AppendUvarint(prefixed, kEd25519PubCode);
  mf::AppendUvarint(prefixed, public_key.size());
  prefixed.insert(prefixed.end(), public_key.begin(), public_key.end());
  return std::string(kDIDPrefix) + mf::MultibaseEncodeBase58(prefixed);
}

namespace {

// DIDs decoded lately: every group message and envelope names its sender's DID, and decoding
// the base58 text each time showed in a busy receiver's profile. Only DIDs that decoded to a
// 32-byte key are kept, so an entry is small; the table is emptied when full.
class DecodedDIDs {
 public:
  // Reaching this count drops the whole table, so no order of use has to be tracked; a dropped DID
  // is just decoded again.
  static constexpr size_t kMaxEntries = 1024;
  std::optional<Bytes> Find(std::string_view did) {
    std::lock_guard lock(mu_);
    auto it = keys_.find(did);
    if (it == keys_.end()) return std::nullopt;
    // Copied while the lock is held, because another thread's Add may clear the table as soon as
    // it is released.
    return Bytes(it->second.begin(), it->second.end());
  }
  // key must be exactly 32 bytes: the copy into the fixed array is bounded by key's length alone.
  // DecodePublicKeyFromDID guarantees it by refusing other sizes.
  void Add(std::string_view did, BytesView key) {
    std::lock_guard lock(mu_);
    if (keys_.size() >= kMaxEntries) keys_.clear();
    std::array<uint8_t, 32> k;
    std::copy(key.begin(), key.end(), k.begin());
    // emplace leaves an existing entry alone, which is harmless when two threads miss on the same
    // DID together: both decoded the same key.
    keys_.emplace(std::string(did), k);
  }

 private:
  // With is_transparent here and std::equal_to<> in the map, find takes a string_view directly, so
  // a lookup builds no std::string.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::mutex mu_;
  std::unordered_map<std::string, std::array<uint8_t, 32>, Hash, std::equal_to<>> keys_;
};

// A function-local static is built on first use, and the language makes that safe when several
// threads arrive at once.
DecodedDIDs& Decoded() {
  static DecodedDIDs decoded;
  return decoded;
}

Result<Bytes> DecodePublicKeyFromDID(std::string_view did);

}  // namespace

// Failures are not remembered, so a malformed DID is decoded anew on each call and cannot take up
// room in the table.
Result<Bytes> PublicKeyFromDID(std::string_view did) {
  if (auto key = Decoded().Find(did)) return std::move(*key);
  auto key = DecodePublicKeyFromDID(did);
  if (key) Decoded().Add(did, key.value());
  return key;
}

namespace {

Result<Bytes> DecodePublicKeyFromDID(std::string_view did) {
  if (!did.starts_with(kDIDPrefix)) {
    return Error("invalid DID format", ErrorKind::kInvalidArgument);
  }
  auto decoded = mf::MultibaseDecode(did.substr(kDIDPrefix.size()));
  if (!decoded) return wrap("multibase decode", decoded.error());
  BytesView b = decoded.value();
  // The lambda gathers the early returns of QOV_TRY, so that each failure in the binary part gets
  // the same "multihash decode" prefix below.
  auto body = [&]() -> Result<Bytes> {
    if (b.size() < 2) return Error("multihash too short", ErrorKind::kInvalidArgument);
    QOV_TRY(auto code, mf::DecodeUvarint(b));
    BytesView rest = b.subspan(code.length);
    QOV_TRY(auto len, mf::DecodeUvarint(rest));
    rest = rest.subspan(len.length);
    // The length must cover the remaining bytes exactly, so both a cut key and trailing bytes are
    // refused. For 35 bytes, the code takes 2 and the length 1, leaving 32 to match the stated 32.
    if (len.value != rest.size()) {
      return Error("multihash length inconsistent", ErrorKind::kInvalidArgument);
    }
    return Bytes(rest.begin(), rest.end());
  }();
  if (!body) return wrap("multihash decode", body.error());
  // A consistent length can still be the wrong one, such as 31 stated and 31 present; callers and
  // the table rely on 32.
  if (body.value().size() != 32) return Error("invalid public key size", ErrorKind::kInvalidArgument);
  return std::move(body).value();
}

}  // namespace

Result<std::string> PeerIDFromEd25519PrivateKey(BytesView private_key) {
  auto key = Ed25519PrivateKey::FromBytes(private_key);
  if (!key) return wrap("unmarshal ed25519 key", key.error());
  return libp2p::PeerId::FromPublicKey(key.value().GetPublic()).ToBase58();
}

Result<std::string> PeerIDFromEd25519PublicKey(BytesView public_key) {
  if (public_key.size() != 32) {
    return wrap("unmarshal ed25519 pubkey",
                Error("expect ed25519 public key data size to be 32", ErrorKind::kInvalidArgument));
  }
  auto key = PublicKey::FromRaw(KeyType::kEd25519, public_key);
  if (!key) return wrap("unmarshal ed25519 pubkey", key.error());
  return libp2p::PeerId::FromPublicKey(key.value()).ToBase58();
}

Result<QOVIdentity> NewIdentity() {
  auto key = Ed25519PrivateKey::Generate();
  if (!key) return wrap("generate ed25519 key", key.error());
  QOVIdentity id;
  id.PrivateKey = key.value().bytes();
  id.PublicKey = key.value().GetPublic().raw();
  // The DID comes from the public half and the peer ID from the private key, whose public half is
  // computed again there, so both name the same key.
  auto did = DIDFromPublicKey(id.PublicKey);
  if (!did) return wrap("generate DID", did.error());
  id.DID = std::move(did).value();
  auto pid = PeerIDFromEd25519PrivateKey(id.PrivateKey);
  if (!pid) return wrap("generate PeerID", pid.error());
  id.PeerID = std::move(pid).value();
  return id;
}

std::optional<Ed25519PrivateKey> QOVIdentity::Libp2pPrivKey() const {
  auto key = Ed25519PrivateKey::FromBytes(PrivateKey);
  if (!key) return std::nullopt;
  return std::move(key).value();
}

Result<Bytes> QOVIdentity::Sign(BytesView msg) const {
  auto key = Ed25519PrivateKey::FromBytes(PrivateKey);
  // LoadIdentity and NewIdentity only produce 64-byte keys, so this holds for every identity
  // the daemon uses; a hand-built record with a bad key signs nothing valid.
  if (!key) return Bytes(64, 0);
  return key.value().Sign(msg);
}

// The size is checked before the "@" is removed: "@abc" counts as 4 bytes and is stored as "abc".
// On error the old username stays.
Result<void> QOVIdentity::SetUsername(std::string_view username) {
  if (username.size() < 3 || username.size() > 32) {
    return Error("username must be 3-32 characters", ErrorKind::kInvalidArgument);
  }
  if (username.starts_with('@')) username.remove_prefix(1);
  Username = std::string(username);
  return Ok();
}

std::string QOVIdentity::PublicKeyBase64() const { return Base64Encode(PublicKey); }

IdentityExport QOVIdentity::Export() const {
  return IdentityExport{DID, PeerID, Name, Username, Capabilities, PublicKeyBase64()};
}

Result<bool> Verify(std::string_view did, BytesView msg, BytesView sig) {
  // The DID is decoded before the signature is looked at, so a bad DID is an error even when the
  // signature also has the wrong size.
  QOV_TRY(auto pub, PublicKeyFromDID(did));
  if (sig.size() != 64) return false;
  auto key = PublicKey::FromRaw(KeyType::kEd25519, pub);
  if (!key) return false;
  return key.value().Verify(msg, sig);
}

Result<void> SaveIdentity(const QOVIdentity& id, const std::string& path) {
  OrderedJSON j = OrderedJSON::object();
  j["did"] = id.DID;
  j["private_key"] = Base64Encode(id.PrivateKey);
  j["public_key"] = Base64Encode(id.PublicKey);
  j["peer_id"] = id.PeerID;
  j["name"] = id.Name;
  if (!id.Username.empty()) j["username"] = id.Username;
  if (!id.Capabilities.empty()) j["capabilities"] = id.Capabilities;
  // Mode 0600 matters because the private key is in the file as plain base64.
  return WriteFileAtomic(path, DumpJSON(j, 2), 0600);
}

namespace {

// Looks a key up as encoding/json does: exact name first, then case-insensitively.
const nlohmann::json* FindKey(const nlohmann::json& obj, std::string_view key) {
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() == key.size() &&
        std::equal(k.begin(), k.end(), key.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return &*it;
    }
  }
  return nullptr;
}

// A missing key and an explicit null both read as an empty string; a value of another type is an
// error.
Result<std::string> StringField(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = FindKey(obj, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) {
    return Error(fmt::format("json: cannot unmarshal {} into field identityFile.{} of type string",
                             v->type_name(), key),
                 ErrorKind::kInvalidArgument);
  }
  return v->get<std::string>();
}

}  // namespace

Result<QOVIdentity> LoadIdentity(const std::string& path) {
  // An identity file is a few hundred bytes; anything far larger is not one.
  auto text = ReadFile(path, kMaxIdentityFileBytes);
  if (!text) return wrap("read", text.error());
  // Runs as a lambda so that bad JSON and wrong field types alike come back with the "parse"
  // prefix, while base64 and key errors below get prefixes of their own.
  auto parsed = [&]() -> Result<QOVIdentity> {
    auto bounded = ParseBoundedJSON(std::string_view(text.value()));
    if (!bounded) return Error("invalid JSON", ErrorKind::kInvalidArgument);
    const nlohmann::json& j = bounded.value();
    if (!j.is_object()) {
      return Error(fmt::format("json: cannot unmarshal {} into identityFile", j.type_name()),
                   ErrorKind::kInvalidArgument);
    }
    QOVIdentity id;
    QOV_TRY(id.DID, StringField(j, "did"));
    QOV_TRY(auto priv, StringField(j, "private_key"));
    QOV_TRY(auto pub, StringField(j, "public_key"));
    QOV_TRY(id.PeerID, StringField(j, "peer_id"));
    QOV_TRY(id.Name, StringField(j, "name"));
    QOV_TRY(id.Username, StringField(j, "username"));
    if (const nlohmann::json* caps = FindKey(j, "capabilities"); caps && !caps->is_null()) {
      if (!caps->is_array()) return Error("json: cannot unmarshal capabilities", ErrorKind::kInvalidArgument);
      for (auto& c : *caps) {
        if (!c.is_string()) return Error("json: cannot unmarshal capabilities", ErrorKind::kInvalidArgument);
        id.Capabilities.push_back(c.get<std::string>());
      }
    }
    // Keys travel as base64 text; stash them in the byte fields for the checks below.
    id.PrivateKey = ToBytes(priv);
    id.PublicKey = ToBytes(pub);
    return id;
  }();
  if (!parsed) return wrap("parse", parsed.error());
  QOVIdentity id = std::move(parsed).value();
  Bytes priv, pub;
  // From here the byte fields hold base64 text until both keys are decoded; id is returned only
  // after they have been replaced.
  if (!Base64Decode(ToString(id.PrivateKey), &priv)) {
    return wrap("decode private key", Error("illegal base64 data", ErrorKind::kInvalidArgument));
  }
  if (!Base64Decode(ToString(id.PublicKey), &pub)) {
    return wrap("decode public key", Error("illegal base64 data", ErrorKind::kInvalidArgument));
  }
  // A key of another length could never sign; refuse the file so start-up makes a new one.
  if (priv.size() != 64) {
    return wrap("decode private key", Error("invalid private key size", ErrorKind::kInvalidArgument));
  }
  id.PrivateKey = std::move(priv);
  id.PublicKey = std::move(pub);
  // Recomputing the DID catches a file whose DID or public key was changed without the other.
  auto did = DIDFromPublicKey(id.PublicKey);
  if (!did || did.value() != id.DID) {
    return Error("DID verification failed", ErrorKind::kInvalidArgument);
  }
  return id;
}

}  // namespace qov::identity
