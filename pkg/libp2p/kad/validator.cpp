/*
 * Decides whether a DHT record may be stored under its key and which of several valid records for
 * one key is best. NamespacedValidator splits the key to choose a validator by its first part,
 * then passes on the whole key, so PublicKeyValidator and IPNSValidator split it again and check
 * the prefix themselves. They also work when called directly.
 */
#include "pkg/libp2p/kad/validator.h"

#include <optional>

#include <fmt/format.h>

#include "pkg/libp2p/crypto/keys.h"
#include "pkg/libp2p/kad/ipns.h"
#include "pkg/libp2p/multiformats/peer_id.h"

namespace qov::libp2p::kad {

namespace {

Error invalid(std::string text) { return Error(std::move(text), ErrorKind::kInvalidArgument); }

}  // namespace

// The two views point into key, so they must not outlive its characters. For "/pk/abc" the second
// slash is at 3, which gives "pk" and "abc"; "//abc" is refused for its empty namespace, while
// "/pk/" passes with an empty rest. Further slashes stay in the rest.
Result<std::pair<std::string_view, std::string_view>> SplitKey(std::string_view key) {
  if (key.size() < 2 || key[0] != '/') return invalid("invalid record keytype");
  size_t slash = key.find('/', 1);
  if (slash == std::string_view::npos || slash == 1) return invalid("invalid record keytype");
  return std::pair(key.substr(1, slash - 1), key.substr(slash + 1));
}

Result<void> PublicKeyValidator::Validate(std::string_view key, BytesView value, SysTime) const {
  QOV_TRY(auto parts, SplitKey(key));
  if (parts.first != "pk") return invalid("key was not prefixed with /pk/");
  auto id = PeerId::FromBytes(AsBytes(parts.second));
  if (!id) return invalid("public key record: key is not a multihash");
  auto pub = crypto::PublicKey::Unmarshal(value);
  if (!pub) return invalid("public key record: " + pub.error().message());
  // Ties the value to its key: a well-formed public key of some other peer is refused here.
  if (PeerId::FromPublicKey(pub.value()) != id.value()) {
    return invalid("public key does not match key");
  }
  return Ok();
}

size_t PublicKeyValidator::Select(std::string_view, const std::vector<BytesView>&) const {
  return 0;  // every valid value is the same key
}

Result<void> IPNSValidator::Validate(std::string_view key, BytesView value, SysTime now) const {
  QOV_TRY(auto parts, SplitKey(key));
  if (parts.first != "ipns") return invalid("key was not prefixed with /ipns/");
  QOV_TRY(ValidateIPNSRecord(AsBytes(parts.second), value, FromSystemTime(now)));
  return Ok();
}

size_t IPNSValidator::Select(std::string_view, const std::vector<BytesView>& values) const {
  size_t best = 0;
  std::optional<IPNSData> best_data;
  for (size_t i = 0; i < values.size(); i++) {
    auto d = ParseIPNSRecord(values[i]);
    if (!d) continue;
    // Both comparisons are strict, so on a full tie the earlier value stays. Sequences 4, 7, 7
    // with ends of validity 10, 20, 30 give index 2. Values that do not parse are skipped, and if
    // none parses the result is 0.
    if (!best_data || d.value().sequence > best_data->sequence ||
        (d.value().sequence == best_data->sequence && best_data->eol < d.value().eol)) {
      best = i;
      best_data = std::move(d).value();
    }
  }
  return best;
}

void NamespacedValidator::Add(std::string ns, std::shared_ptr<const Validator> v) {
  // Adding a namespace a second time replaces its validator.
  by_ns_[std::move(ns)] = std::move(v);
}

Result<void> NamespacedValidator::Validate(std::string_view key, BytesView value,
                                           SysTime now) const {
  QOV_TRY(auto parts, SplitKey(key));
  auto it = by_ns_.find(parts.first);
  if (it == by_ns_.end()) {
    return invalid(fmt::format("no validator for namespace \"{}\"", parts.first));
  }
  return it->second->Validate(key, value, now);
}

size_t NamespacedValidator::Select(std::string_view key,
                                   const std::vector<BytesView>& values) const {
  auto parts = SplitKey(key);
  // Select has no way to report an error, so a malformed key or unknown namespace falls back to
  // the first value.
  if (!parts) return 0;
  auto it = by_ns_.find(parts.value().first);
  if (it == by_ns_.end()) return 0;
  return it->second->Select(key, values);
}

std::shared_ptr<NamespacedValidator> NewStandardValidator() {
  auto v = std::make_shared<NamespacedValidator>();
  v->Add("pk", std::make_shared<PublicKeyValidator>());
  v->Add("ipns", std::make_shared<IPNSValidator>());
  return v;
}

}  // namespace qov::libp2p::kad
