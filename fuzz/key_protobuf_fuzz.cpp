// Key protobufs from the network: public keys of every type and Ed25519 private keys. Whatever
// is accepted marshals to bytes that unmarshal to the same key, and verifying an arbitrary
// signature never crashes.
#include <cstdint>
#include <cstdlib>

#include "pkg/libp2p/crypto/keys.h"
#include "pkg/libp2p/multiformats/peer_id.h"

using qov::BytesView;
using qov::libp2p::PeerId;
using qov::libp2p::crypto::Ed25519PrivateKey;
using qov::libp2p::crypto::PublicKey;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BytesView in(data, size);
  if (auto key = PublicKey::Unmarshal(in)) {
    qov::Bytes marshaled = key.value().Marshal();
    auto again = PublicKey::Unmarshal(marshaled);
    if (!again || again.value() != key.value()) std::abort();
    PeerId id = PeerId::FromPublicKey(key.value());
    if (!PeerId::FromBytes(id.bytes())) std::abort();
    if (auto extracted = id.ExtractPublicKey(); extracted && extracted.value() != key.value()) {
      std::abort();
    }
    // The input doubles as message and signature.
    (void)key.value().Verify(in.first(size / 2), in.subspan(size / 2));
  }
  if (auto priv = Ed25519PrivateKey::Unmarshal(in)) {
    qov::Bytes sig = priv.value().Sign(in);
    if (!priv.value().GetPublic().Verify(in, sig)) std::abort();
  }
  if (auto id = PeerId::FromBytes(in)) (void)id.value().ExtractPublicKey();
  return 0;
}
