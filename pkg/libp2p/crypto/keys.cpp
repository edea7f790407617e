/*
 * Converts libp2p keys to and from their protobuf form and routes signature checks by key type.
 * PublicKey::Unmarshal bounds the size, parses the message and passes type and bytes to FromRaw,
 * which checks them and stores the normalised form. Marshal and Verify then work directly on that
 * stored form.
 */
#include "pkg/libp2p/crypto/keys.h"

#include <fmt/format.h>

#include "pkg/libp2p/crypto/key_internal.h"
#include "pkg/libp2p/multiformats/varint.h"
#include "pkg/libp2p/proto/keys.pb.h"

namespace qov::libp2p::crypto {
namespace {

// An 8192-bit RSA key in PKIX form is about 1.1 KiB; nothing legitimate comes near this.
constexpr size_t kMaxKeyProtobufLen = 4096;

Bytes marshalKey(KeyType type, BytesView data) {
  // Field 1 (varint) then field 2 (length-delimited), as every libp2p implementation writes it.
  Bytes out;
  // The 8 extra bytes hold two tags, a one-byte type and a length varint of up to five bytes. A
  // 32-byte Ed25519 key becomes 08 01 12 20 followed by the key, 36 bytes in all.
  out.reserve(data.size() + 8);
  // A protobuf tag is field number * 8 + wire type: 1 * 8 + 0 = 0x08 here, and 2 * 8 + 2 = 0x12
  // for the data field.
  out.push_back(0x08);
  multiformats::AppendUvarint(out, static_cast<uint64_t>(type));
  out.push_back(0x12);
  multiformats::AppendUvarint(out, data.size());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

}  // namespace

Result<PublicKey> PublicKey::FromRaw(KeyType type, BytesView data) {
  PublicKey key;
  key.type_ = type;
  switch (type) {
    case KeyType::kEd25519:
      if (data.size() != 32) {
        return Error(fmt::format("ed25519 public key must be 32 bytes, got {}", data.size()),
                     ErrorKind::kInvalidArgument);
      }
      key.data_.assign(data.begin(), data.end());
      return key;
    case KeyType::kSecp256k1: {
      QOV_TRY(auto norm, internal::NormalizeSecp256k1(data));
      key.data_ = std::move(norm);
      return key;
    }
    case KeyType::kECDSA: {
      QOV_TRY(auto norm, internal::NormalizeECDSA(data));
      key.data_ = std::move(norm);
      return key;
    }
    case KeyType::kRSA: {
      QOV_TRY(auto norm, internal::NormalizeRSA(data));
      key.data_ = std::move(norm);
      return key;
    }
  }
  // KeyType has int as its underlying type, so a cast can give it a number that names no
  // enumerator; such values leave the switch and end here.
  return Error(fmt::format("unknown key type {}", static_cast<int>(type)),
               ErrorKind::kNotSupported);
}

Result<PublicKey> PublicKey::Unmarshal(BytesView protobuf) {
  // Checked before parsing, so oversized input costs no parse and the cast to int below cannot
  // overflow.
  if (protobuf.size() > kMaxKeyProtobufLen) {
    return Error(fmt::format("public key of {} bytes exceeds the limit of {}", protobuf.size(),
                             kMaxKeyProtobufLen),
                 ErrorKind::kLimit);
  }
  pb::PublicKey msg;
  if (!msg.ParseFromArray(protobuf.data(), static_cast<int>(protobuf.size()))) {
    return Error("malformed public key protobuf", ErrorKind::kInvalidArgument);
  }
  const std::string& data = msg.data();
  // The cast relies on KeyType and the protobuf enum using the same numbers.
  auto key = FromRaw(static_cast<KeyType>(msg.type()), AsBytes(data));
  if (!key) return wrap("unmarshal public key", std::move(key).error());
  return key;
}

Bytes PublicKey::Marshal() const { return marshalKey(type_, data_); }

bool PublicKey::Verify(BytesView msg, BytesView sig) const {
  switch (type_) {
    case KeyType::kEd25519:
      return internal::VerifyEd25519(data_, msg, sig);
    case KeyType::kSecp256k1:
      return internal::VerifySecp256k1(data_, msg, sig);
    case KeyType::kECDSA:
    case KeyType::kRSA:
      return internal::VerifyPKIX(data_, msg, sig);
  }
  return false;
}

Bytes Ed25519PrivateKey::Marshal() const { return marshalKey(KeyType::kEd25519, key_); }

Result<Ed25519PrivateKey> Ed25519PrivateKey::Unmarshal(BytesView protobuf) {
  if (protobuf.size() > kMaxKeyProtobufLen) {
    return Error("private key protobuf too large", ErrorKind::kLimit);
  }
  pb::PrivateKey msg;
  if (!msg.ParseFromArray(protobuf.data(), static_cast<int>(protobuf.size()))) {
    return Error("malformed private key protobuf", ErrorKind::kInvalidArgument);
  }
  // FromBytes is not told the key type, so other types must be refused before their bytes are read
  // as Ed25519 data.
  if (msg.type() != pb::Ed25519) {
    return Error(fmt::format("expected an ed25519 private key, got key type {}",
                             static_cast<int>(msg.type())),
                 ErrorKind::kNotSupported);
  }
  return FromBytes(AsBytes(msg.data()));
}

}  // namespace qov::libp2p::crypto
