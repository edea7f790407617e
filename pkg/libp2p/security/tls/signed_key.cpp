/*
 * Writes and reads the small DER structure that ties a host key to a certificate key, and builds
 * the message the host key signs. takeElement moves its input past each element it returns, so
 * DecodeSignedKey finds leftover bytes by testing whether anything remains. Parsing works on views
 * into the input; the result holds copies.
 */
#include "pkg/libp2p/security/tls/signed_key.h"

#include <algorithm>
#include <string>

namespace qov::libp2p::tls {

namespace {

constexpr uint8_t kSequenceTag = 0x30;
constexpr uint8_t kOctetStringTag = 0x04;

// Lengths take the shortest DER form: 36 is written 24, 200 is 81 c8 and 300 is 82 01 2c. Two
// length bytes are the widest form here, so len must be at most 65535. headerLen has to agree with
// these cases, because it sizes the SEQUENCE before its contents are written.
void appendHeader(Bytes& out, uint8_t tag, size_t len) {
  out.push_back(tag);
  if (len < 0x80) {
    out.push_back(static_cast<uint8_t>(len));
  } else if (len < 0x100) {
    out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(len));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(len >> 8));
    out.push_back(static_cast<uint8_t>(len));
  }
}

size_t headerLen(size_t len) { return len < 0x80 ? 2 : len < 0x100 ? 3 : 4; }

Error malformed(const char* what) {
  return Error(std::string("malformed SignedKey: ") + what, ErrorKind::kProtocol);
}

// Splits one DER element of the given tag off the front of `in`; returns its contents.
Result<BytesView> takeElement(BytesView& in, uint8_t tag) {
  if (in.size() < 2) return malformed("truncated header");
  if (in[0] != tag) return malformed("unexpected tag");
  size_t len = in[1];
  size_t off = 2;
  if (len == 0x80) return malformed("indefinite length");
  if (len > 0x80) {
    size_t n = len & 0x7f;
    if (n > 2) return malformed("length too large");
    if (in.size() < 2 + n) return malformed("truncated length");
    // A leading zero byte, or a decoded value under 0x80 below, means a shorter form existed;
    // accepting it would give one key several encodings.
    if (in[2] == 0) return malformed("non-minimal length");
    len = 0;
    for (size_t i = 0; i < n; i++) len = (len << 8) | in[2 + i];
    if (len < 0x80) return malformed("non-minimal length");
    off += n;
  }
  // off is at most in.size() by now, so the subtraction cannot wrap.
  if (in.size() - off < len) return malformed("truncated contents");
  BytesView contents = in.subspan(off, len);
  in = in.subspan(off + len);
  return contents;
}

}  // namespace

Bytes EncodeSignedKey(const SignedKey& key) {
  size_t body = headerLen(key.public_key.size()) + key.public_key.size() +
                headerLen(key.signature.size()) + key.signature.size();
  Bytes out;
  out.reserve(headerLen(body) + body);
  appendHeader(out, kSequenceTag, body);
  appendHeader(out, kOctetStringTag, key.public_key.size());
  out.insert(out.end(), key.public_key.begin(), key.public_key.end());
  appendHeader(out, kOctetStringTag, key.signature.size());
  out.insert(out.end(), key.signature.begin(), key.signature.end());
  return out;
}

Result<SignedKey> DecodeSignedKey(BytesView der) {
  if (der.size() > kMaxSignedKeyLen) return malformed("too long");
  QOV_TRY(BytesView seq, takeElement(der, kSequenceTag));
  if (!der.empty()) return malformed("trailing bytes");
  QOV_TRY(BytesView public_key, takeElement(seq, kOctetStringTag));
  QOV_TRY(BytesView signature, takeElement(seq, kOctetStringTag));
  if (!seq.empty()) return malformed("extra elements");
  return SignedKey{Bytes(public_key.begin(), public_key.end()),
                   Bytes(signature.begin(), signature.end())};
}

Bytes SignatureMessage(BytesView spki_der) {
  Bytes msg(kSignaturePrefix.size() + spki_der.size());
  std::copy(kSignaturePrefix.begin(), kSignaturePrefix.end(), msg.begin());
  std::copy(spki_der.begin(), spki_der.end(), msg.begin() + kSignaturePrefix.size());
  return msg;
}

}  // namespace qov::libp2p::tls
