/*
 * Makes peer IDs from raw multihashes, text or public keys, and writes them back as text. An ID
 * holds just the multihash bytes, so its base58 and CID forms decode to equal IDs. Bytes and text
 * from outside pass checkMultihash before they are stored, while FromPublicKey builds a valid
 * multihash itself. ExtractPublicKey reverses FromPublicKey when the key was short enough to be
 * inlined.
 */
#include "pkg/libp2p/multiformats/peer_id.h"

#include <fmt/format.h>

#include "pkg/libp2p/crypto/keys.h"
#include "pkg/libp2p/multiformats/multibase.h"
#include "pkg/libp2p/multiformats/multihash.h"
#include "pkg/libp2p/multiformats/varint.h"

namespace qov::libp2p {
namespace {

using multiformats::kIdentityHash;
using multiformats::kSha256;

// Encoded public keys up to this size are inlined in the ID instead of hashed.
constexpr size_t kMaxInlineKeyLen = 42;
constexpr uint64_t kCidV1 = 1;
constexpr uint64_t kLibp2pKeyCodec = 0x72;

Error parseError(Error inner) { return wrap("failed to parse peer ID", std::move(inner)); }

// DecodeMultihash already insists on minimal varints and an exact length, so a given code and
// digest have one byte form. Comparison and hashing of IDs work on those bytes and rely on that.
Result<void> checkMultihash(BytesView bytes) {
  QOV_TRY(auto mh, multiformats::DecodeMultihash(bytes));
  if (mh.code == kSha256) {
    if (mh.digest.size() != 32) {
      return Error(fmt::format("sha256 digest must be 32 bytes, got {}", mh.digest.size()),
                   ErrorKind::kInvalidArgument);
    }
    return Ok();
  }
  if (mh.code == kIdentityHash) {
    // The same limit as in FromPublicKey: a longer key has to appear as its SHA-256 hash, not
    // inline.
    if (mh.digest.size() > kMaxInlineKeyLen) {
      return Error(
          fmt::format("identity digest of {} bytes exceeds {}", mh.digest.size(), kMaxInlineKeyLen),
          ErrorKind::kInvalidArgument);
    }
    return Ok();
  }
  return Error(fmt::format("multihash code 0x{:x} is neither identity nor sha2-256", mh.code),
               ErrorKind::kInvalidArgument);
}

// <multibase><varint version = 1><varint codec = libp2p-key><multihash>
Result<Bytes> multihashFromCid(std::string_view text) {
  QOV_TRY(auto cid, multiformats::MultibaseDecode(text));
  BytesView rest(cid);
  QOV_TRY(auto version, multiformats::DecodeUvarint(rest));
  if (version.value != kCidV1) {
    return Error(fmt::format("unsupported CID version {}", version.value),
                 ErrorKind::kInvalidArgument);
  }
  rest = rest.subspan(version.length);
  QOV_TRY(auto codec, multiformats::DecodeUvarint(rest));
  if (codec.value != kLibp2pKeyCodec) {
    return Error(fmt::format("CID codec 0x{:x} is not libp2p-key", codec.value),
                 ErrorKind::kInvalidArgument);
  }
  rest = rest.subspan(codec.length);
  // Copied because rest only views the local cid. The multihash is still unchecked here; Decode
  // does that for both text forms.
  return Bytes(rest.begin(), rest.end());
}

}  // namespace

Result<PeerId> PeerId::FromBytes(BytesView multihash) {
  auto ok = checkMultihash(multihash);
  if (!ok) return wrap("invalid peer ID", std::move(ok).error());
  PeerId id;
  id.bytes_.assign(multihash.begin(), multihash.end());
  return id;
}

Result<PeerId> PeerId::Decode(std::string_view text) {
  if (text.empty()) return parseError(Error("empty peer ID", ErrorKind::kInvalidArgument));
  Result<Bytes> mh = Bytes{};
  // A SHA-256 multihash starts with 0x12 0x20, which base58 writes as "Qm", and the leading zero
  // byte of an identity multihash becomes "1". Neither 'Q' nor '1' is a multibase prefix that
  // MultibaseDecode accepts, so the two forms cannot be confused.
  if (text.starts_with("Qm") || text.starts_with("1")) {
    mh = multiformats::Base58Decode(text);
  } else {
    mh = multihashFromCid(text);
  }
  if (!mh) return parseError(std::move(mh).error());
  auto ok = checkMultihash(mh.value());
  if (!ok) return parseError(std::move(ok).error());
  PeerId id;
  id.bytes_ = std::move(mh).value();
  return id;
}

PeerId PeerId::FromPublicKey(const crypto::PublicKey& key) {
  Bytes encoded = key.Marshal();
  PeerId id;
  // An encoded key of 42 bytes is inlined and gives a 44-byte ID; one of 43 bytes is hashed and
  // gives 34 bytes.
  id.bytes_ = encoded.size() <= kMaxInlineKeyLen
                  ? multiformats::EncodeMultihash(kIdentityHash, encoded)
                  : multiformats::Sha256Multihash(encoded);
  return id;
}

std::string PeerId::ToBase58() const { return multiformats::Base58Encode(bytes_); }

std::string PeerId::ToCid() const {
  Bytes cid;
  // Version and codec are both below 0x80 and take one varint byte each, hence the 2.
  cid.reserve(bytes_.size() + 2);
  multiformats::AppendUvarint(cid, kCidV1);
  multiformats::AppendUvarint(cid, kLibp2pKeyCodec);
  cid.insert(cid.end(), bytes_.begin(), bytes_.end());
  return multiformats::MultibaseEncodeBase32(cid);
}

Result<crypto::PublicKey> PeerId::ExtractPublicKey() const {
  QOV_TRY(auto mh, multiformats::DecodeMultihash(bytes_));
  if (mh.code != kIdentityHash) {
    // A hash cannot be turned back into the key, so the caller has to get it elsewhere; kNotFound
    // tells this case from a malformed ID.
    return Error("peer ID does not embed its public key", ErrorKind::kNotFound);
  }
  auto key = crypto::PublicKey::Unmarshal(mh.digest);
  if (!key) return wrap("extract public key", std::move(key).error());
  return key;
}

std::string ShortPeerID(std::string_view text) {
  // Above 10 characters the first 2 and last 6 never overlap, and the subtraction cannot wrap
  // around.
  if (text.size() > 10) {
    return fmt::format("<peer.ID {}*{}>", text.substr(0, 2), text.substr(text.size() - 6));
  }
  return fmt::format("<peer.ID {}>", text);
}

}  // namespace qov::libp2p
