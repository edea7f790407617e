// libp2p keys: the public-key protobuf encoding of Ed25519, secp256k1, ECDSA and RSA keys,
// signature verification for all four (OpenSSL; Ed25519 through libsodium), and Ed25519
// private keys for signing (libsodium).
#pragma once

#include <cstdint>

#include "pkg/util/bytes.h"
#include "pkg/util/error.h"

namespace qov::libp2p::crypto {

enum class KeyType : int { kRSA = 0, kEd25519 = 1, kSecp256k1 = 2, kECDSA = 3 };

class PublicKey {
 public:
  PublicKey() = default;
  // data: the key type's own encoding (Ed25519: 32 raw bytes; secp256k1: 33-byte compressed
  // point; ECDSA and RSA: DER SubjectPublicKeyInfo / PKIX), validated here.
  // secp256k1 also accepts the 65-byte uncompressed point; ECDSA must be on P-256, P-384 or
  // P-521; RSA must have 2048 to 8192 bits. The stored form is the canonical re-encoding.
  static Result<PublicKey> FromRaw(KeyType type, BytesView data);
  // The libp2p protobuf PublicKey { Type = 1; Data = 2 }; at most 4096 bytes.
  static Result<PublicKey> Unmarshal(BytesView protobuf);
  // Type field then Data field, byte for byte what go-libp2p and js-libp2p write.
  Bytes Marshal() const;

  KeyType type() const { return type_; }
  const Bytes& raw() const { return data_; }

  // False for a wrong or malformed signature. Ed25519: pure RFC 8032; secp256k1 and ECDSA:
  // DER signature over SHA-256(msg); RSA: PKCS#1 v1.5 over SHA-256(msg).
  bool Verify(BytesView msg, BytesView sig) const;

  bool operator==(const PublicKey&) const = default;

 private:
  KeyType type_ = KeyType::kEd25519;
  Bytes data_;
};

// An Ed25519 private key: 64 bytes, the 32-byte seed followed by the 32-byte public key.
class Ed25519PrivateKey {
 public:
  static Result<Ed25519PrivateKey> Generate();
  // Accepts the 32-byte seed, seed + public key (64 bytes, checked against the seed), and the
  // older 96-byte form with the public key twice. Errors: "expected ed25519 data size to be 64 or
  // 96, got N" for other lengths.
  static Result<Ed25519PrivateKey> FromBytes(BytesView key64);
  static Result<Ed25519PrivateKey> FromSeed(BytesView seed32);
  // From the libp2p protobuf PrivateKey; only the Ed25519 type is accepted.
  static Result<Ed25519PrivateKey> Unmarshal(BytesView protobuf);

  const Bytes& bytes() const { return key_; }  // 64 bytes
  BytesView seed() const { return BytesView(key_).first(32); }
  PublicKey GetPublic() const;
  Bytes Sign(BytesView msg) const;  // 64 bytes
  // The libp2p protobuf PrivateKey { Type = Ed25519; Data = 64 bytes }.
  Bytes Marshal() const;

 private:
  Bytes key_;
};

}  // namespace qov::libp2p::crypto
