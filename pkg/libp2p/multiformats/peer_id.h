// Peer IDs: the multihash of a libp2p public key (identity multihash for encoded keys of
// at most 42 bytes, SHA-256 above), written as base58btc or as a CIDv1 of codec libp2p-key.
#pragma once

#include <algorithm>
#include <compare>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/util/bytes.h"
#include "pkg/util/error.h"

namespace qov::libp2p::crypto {
class PublicKey;
}

namespace qov::libp2p {

class PeerId {
 public:
  PeerId() = default;

  // From the multihash bytes; checks that they are a valid identity or SHA-256 multihash.
  static Result<PeerId> FromBytes(BytesView multihash);
  // From base58btc text ("12D3KooW...", "Qm...") or a multibase CIDv1 with codec libp2p-key
  // (0x72). Errors: "failed to parse peer ID: ...".
  static Result<PeerId> Decode(std::string_view text);
  static PeerId FromPublicKey(const crypto::PublicKey& key);

  const Bytes& bytes() const { return bytes_; }
  std::string ToBase58() const;
  // CIDv1 libp2p-key in base32 ("bafz...").
  std::string ToCid() const;
  bool empty() const { return bytes_.empty(); }

  // The public key, when the ID is an identity multihash of one.
  Result<crypto::PublicKey> ExtractPublicKey() const;

  // Byte order of the multihashes. Written out: g++ 12 inlines the defaulted comparison of the
  // byte vectors into a memcmp that it then reports as out of bounds (a false warning).
  std::strong_ordering operator<=>(const PeerId& o) const {
    size_t n = std::min(bytes_.size(), o.bytes_.size());
    int c = n == 0 ? 0 : std::memcmp(bytes_.data(), o.bytes_.data(), n);
    if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    return bytes_.size() <=> o.bytes_.size();
  }
  bool operator==(const PeerId& o) const { return bytes_ == o.bytes_; }

 private:
  Bytes bytes_;
};

// "<peer.ID 12*abcdef>" for log lines.
std::string ShortPeerID(std::string_view text);

}  // namespace qov::libp2p

template <>
struct std::hash<qov::libp2p::PeerId> {
  size_t operator()(const qov::libp2p::PeerId& p) const noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(p.bytes().data()), p.bytes().size()));
  }
};
