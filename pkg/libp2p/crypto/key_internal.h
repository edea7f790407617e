// Per-type key checks and signature verification behind PublicKey.
#pragma once

#include "pkg/util/bytes.h"
#include "pkg/util/error.h"

namespace qov::libp2p::crypto::internal {

// Make libsodium ready; safe to call any number of times.
void EnsureSodium();

bool VerifyEd25519(BytesView key32, BytesView msg, BytesView sig);

// Parse and re-encode a key in the form its type marshals to (secp256k1: 33-byte compressed
// point; ECDSA and RSA: DER SubjectPublicKeyInfo), refusing anything malformed.
Result<Bytes> NormalizeSecp256k1(BytesView point);
Result<Bytes> NormalizeECDSA(BytesView pkix);
Result<Bytes> NormalizeRSA(BytesView pkix);

// SHA-256 of msg checked against a DER ECDSA signature or an RSA PKCS#1 v1.5 signature.
bool VerifySecp256k1(BytesView point33, BytesView msg, BytesView sig);
bool VerifyPKIX(BytesView pkix, BytesView msg, BytesView sig);

}  // namespace qov::libp2p::crypto::internal
