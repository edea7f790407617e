/*
 * Builds and checks the message that ties a Noise static key to a libp2p identity. MakePayload and
 * VerifyPayload both get the signed bytes from StaticKeySigMessage, so the two ends agree on them.
 * The muxer lists carried along are later matched by SelectMuxer.
 */
#include "pkg/libp2p/security/noise/payload.h"

#include <algorithm>

#include "pkg/libp2p/security/noise/pb/noise.pb.h"

namespace qov::libp2p::noise {

Bytes StaticKeySigMessage(const DHPublicKey& static_key) {
  // The prefix is 24 bytes and the key 32, so the signature covers 56 bytes.
  Bytes msg(kStaticKeySigPrefix.size() + static_key.size());
  std::copy(kStaticKeySigPrefix.begin(), kStaticKeySigPrefix.end(), msg.begin());
  std::copy(static_key.begin(), static_key.end(), msg.begin() + kStaticKeySigPrefix.size());
  return msg;
}

Bytes MakePayload(const crypto::Ed25519PrivateKey& identity, const DHPublicKey& static_key,
                  const std::vector<std::string>& muxers) {
  pb::NoiseHandshakePayload p;
  Bytes key = identity.GetPublic().Marshal();
  Bytes sig = identity.Sign(StaticKeySigMessage(static_key));
  p.set_identity_key(key.data(), key.size());
  p.set_identity_sig(sig.data(), sig.size());
  if (!muxers.empty()) {
    for (const auto& m : muxers) p.mutable_extensions()->add_stream_muxers(m);
  }
  std::string out = p.SerializeAsString();
  return Bytes(out.begin(), out.end());
}

Result<RemoteIdentity> VerifyPayload(BytesView payload, const DHPublicKey& remote_static) {
  pb::NoiseHandshakePayload p;
  if (!p.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
    return Error("decode payload: malformed protobuf", ErrorKind::kProtocol);
  }
  // A missing key and a present but empty one are treated alike. A missing signature has no check
  // of its own: it reads as empty and goes to Verify.
  if (!p.has_identity_key() || p.identity_key().empty()) {
    return Error("missing identity key", ErrorKind::kProtocol);
  }
  auto key = crypto::PublicKey::Unmarshal(AsBytes(p.identity_key()));
  if (!key) return wrap("invalid identity key", key.error());
  // remote_static must be the key received in this handshake, not one taken from the payload; that
  // is what ties the identity to this session.
  if (!key.value().Verify(StaticKeySigMessage(remote_static), AsBytes(p.identity_sig()))) {
    return Error("invalid static key signature", ErrorKind::kProtocol);
  }
  RemoteIdentity id;
  // The peer ID is derived first because the next statement moves the key away.
  id.peer = PeerId::FromPublicKey(key.value());
  id.key = std::move(key).value();
  const auto& muxers = p.extensions().stream_muxers();
  id.muxers.assign(muxers.begin(), muxers.end());
  return id;
}

std::string SelectMuxer(const std::vector<std::string>& initiator,
                        const std::vector<std::string>& responder) {
  // The initiator's order decides: {a, b, c} against {c, b} gives b, although the responder
  // prefers c.
  for (const auto& m : initiator) {
    if (std::find(responder.begin(), responder.end(), m) != responder.end()) return m;
  }
  return "";
}

}  // namespace qov::libp2p::noise
