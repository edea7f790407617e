// Record validation: a key "/<namespace>/<rest>" is checked by the validator of its namespace.
// The standard set knows "pk" (a public key stored under the multihash of itself) and "ipns"
// (signed IPNS records); every other namespace is refused, so records of our own "/qov/" keys
// never enter the DHT, here or at any standard libp2p DHT peer.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/bytes.h"
#include "pkg/util/error.h"

namespace qov::libp2p::kad {

class Validator {
 public:
  using SysTime = std::chrono::system_clock::time_point;
  virtual ~Validator() = default;
  // Errors are kInvalidArgument.
  virtual Result<void> Validate(std::string_view key, BytesView value, SysTime now) const = 0;
  // The index of the best of values, all of them valid (values is not empty).
  virtual size_t Select(std::string_view key, const std::vector<BytesView>& values) const = 0;
};

// "/ns/rest" into ("ns", "rest"). Errors (kInvalidArgument): "invalid record keytype".
Result<std::pair<std::string_view, std::string_view>> SplitKey(std::string_view key);

// "/pk/<multihash>": the value is a libp2p PublicKey protobuf whose peer ID is the multihash.
class PublicKeyValidator final : public Validator {
 public:
  Result<void> Validate(std::string_view key, BytesView value, SysTime now) const override;
  size_t Select(std::string_view key, const std::vector<BytesView>& values) const override;
};

// "/ipns/<multihash>": a valid IPNS record of that name; the highest sequence wins, then the
// latest end of validity.
class IPNSValidator final : public Validator {
 public:
  Result<void> Validate(std::string_view key, BytesView value, SysTime now) const override;
  size_t Select(std::string_view key, const std::vector<BytesView>& values) const override;
};

class NamespacedValidator final : public Validator {
 public:
  void Add(std::string ns, std::shared_ptr<const Validator> v);
  // Errors: "invalid record keytype", "no validator for namespace \"<ns>\"" (kInvalidArgument).
  Result<void> Validate(std::string_view key, BytesView value, SysTime now) const override;
  size_t Select(std::string_view key, const std::vector<BytesView>& values) const override;

 private:
  std::map<std::string, std::shared_ptr<const Validator>, std::less<>> by_ns_;
};

// The standard validators: "pk" and "ipns".
std::shared_ptr<NamespacedValidator> NewStandardValidator();

}  // namespace qov::libp2p::kad
