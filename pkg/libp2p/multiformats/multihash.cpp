/*
 * Builds and splits multihashes, relying on the varint functions for the two header fields and
 * copying the digest as it stands.
 */
#include "pkg/libp2p/multiformats/multihash.h"

#include <openssl/sha.h>

#include <fmt/format.h>

#include "pkg/libp2p/multiformats/varint.h"

namespace qov::libp2p::multiformats {

Bytes EncodeMultihash(uint64_t code, BytesView digest) {
  Bytes out;
  out.reserve(UvarintSize(code) + UvarintSize(digest.size()) + digest.size());
  AppendUvarint(out, code);
  AppendUvarint(out, digest.size());
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

Result<Multihash> DecodeMultihash(BytesView in) {
  auto code = DecodeUvarint(in);
  if (!code) return wrap("multihash code", std::move(code).error());
  in = in.subspan(code.value().length);
  auto len = DecodeUvarint(in);
  if (!len) return wrap("multihash length", std::move(len).error());
  in = in.subspan(len.value().length);
  // Catches a cut digest and trailing bytes alike: after the header 0x12 0x20 exactly 32 bytes
  // must remain.
  if (len.value().value != in.size()) {
    return Error(fmt::format("multihash length {} does not match the {} digest bytes",
                             len.value().value, in.size()),
                 ErrorKind::kInvalidArgument);
  }
  // The digest is copied, so the result does not depend on the buffer behind in.
  return Multihash{code.value().value, Bytes(in.begin(), in.end())};
}

Bytes Sha256Multihash(BytesView data) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), digest);
  // Gives 34 bytes: one for the code, one for the length 32, then the digest.
  return EncodeMultihash(kSha256, BytesView(digest, sizeof digest));
}

}  // namespace qov::libp2p::multiformats
