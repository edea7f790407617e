/*
 * Seals a payload into a signed protobuf envelope and opens one received from elsewhere. Seal and
 * Open both build the signed bytes with SigningBuffer, so a change to its layout breaks signatures
 * made before it. Open copies the fields out only after size, form, key, type and signature have
 * passed.
 */
#include "pkg/libp2p/record/envelope.h"

#include <algorithm>

#include <fmt/format.h>

#include "pkg/libp2p/multiformats/varint.h"
#include "pkg/libp2p/record/pb/envelope.pb.h"

namespace qov::libp2p::record {

namespace {

Error Malformed() { return Error("malformed envelope", ErrorKind::kProtocol); }

// The length prefix fixes where each field ends: "ab" then "c" gives 2ab1c, while "a" then "bc"
// gives 1a2bc, so bytes cannot slide between fields under one signature.
void AppendField(Bytes& out, BytesView field) {
  multiformats::AppendUvarint(out, field.size());
  out.insert(out.end(), field.begin(), field.end());
}

}  // namespace

Bytes SigningBuffer(std::string_view domain, BytesView payload_type, BytesView payload) {
  Bytes out;
  out.reserve(3 * multiformats::kMaxVarintLen + domain.size() + payload_type.size() +
              payload.size());
  AppendField(out, AsBytes(domain));
  AppendField(out, payload_type);
  AppendField(out, payload);
  return out;
}

Bytes Envelope::Marshal() const {
  pb::Envelope msg;
  Bytes key = public_key.Marshal();
  msg.set_public_key(key.data(), key.size());
  msg.set_payload_type(payload_type.data(), payload_type.size());
  msg.set_payload(payload.data(), payload.size());
  msg.set_signature(signature.data(), signature.size());
  // ByteSizeLong also fills the cached sizes that the serialize call below relies on, so it must
  // come first.
  Bytes out(msg.ByteSizeLong());
  msg.SerializeWithCachedSizesToArray(out.data());
  return out;
}

Envelope Seal(std::string_view domain, BytesView payload_type, BytesView payload,
              const crypto::Ed25519PrivateKey& key) {
  Envelope env;
  env.public_key = key.GetPublic();
  env.payload_type.assign(payload_type.begin(), payload_type.end());
  env.payload.assign(payload.begin(), payload.end());
  env.signature = key.Sign(SigningBuffer(domain, payload_type, payload));
  return env;
}

Result<OpenedEnvelope> Open(BytesView bytes, std::string_view domain,
                            BytesView expected_payload_type, size_t max_size) {
  if (bytes.size() > max_size) {
    return Error(fmt::format("envelope too large ({} bytes)", bytes.size()), ErrorKind::kLimit);
  }
  pb::Envelope msg;
  // The size check above also keeps this cast in range, provided max_size itself fits an int.
  if (!msg.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return Malformed();
  if (msg.public_key().empty() || msg.signature().empty()) return Malformed();
  auto key = crypto::PublicKey::Unmarshal(AsBytes(msg.public_key()));
  if (!key) {
    return Error::Wrap("invalid envelope public key",
                       Error(key.error().message(), ErrorKind::kProtocol));
  }
  BytesView type = AsBytes(msg.payload_type());
  // The four-iterator form also compares lengths, so a mere prefix does not match.
  if (!std::equal(type.begin(), type.end(), expected_payload_type.begin(),
                  expected_payload_type.end())) {
    return Error("unexpected envelope payload type", ErrorKind::kProtocol);
  }
  BytesView payload = AsBytes(msg.payload());
  // The domain comes from the caller, not the envelope, so a signature made for another domain
  // fails here.
  if (!key.value().Verify(SigningBuffer(domain, type, payload), AsBytes(msg.signature()))) {
    return Error("invalid envelope signature", ErrorKind::kProtocol);
  }
  OpenedEnvelope out;
  out.signer = PeerId::FromPublicKey(key.value());
  out.envelope.public_key = std::move(key).value();
  out.envelope.payload_type.assign(type.begin(), type.end());
  out.envelope.payload.assign(payload.begin(), payload.end());
  out.envelope.signature = ToBytes(msg.signature());
  return out;
}

}  // namespace qov::libp2p::record
