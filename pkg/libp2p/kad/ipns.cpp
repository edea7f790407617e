/*
 * Builds, parses and verifies IPNS records, with the date arithmetic their expiry times need.
 * parseEntry checks the size and the outer protobuf, and decodeData reads the signed CBOR inside
 * it; ParseIPNSRecord stops there. ValidateIPNSRecord also ties a public key to the name and
 * checks the signature, the legacy fields and the expiry. NewIPNSRecord writes the same layout,
 * signing the same prefix and data bytes that validation rebuilds.
 */
#include "pkg/libp2p/kad/ipns.h"

#include <fmt/format.h>

#include "pkg/libp2p/kad/cbor.h"
#include "pkg/libp2p/kad/pb/ipns.pb.h"
#include "pkg/libp2p/multiformats/multihash.h"
#include "pkg/libp2p/multiformats/peer_id.h"

namespace qov::libp2p::kad {

namespace {

// The caller's text brings its own separator: ": expired" gives "ipns record: expired" and " too
// large" gives "ipns record too large".
Error invalid(std::string_view what) {
  return Error("ipns record" + std::string(what), ErrorKind::kInvalidArgument);
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day falls at the end of its year and January and
  // February belong to the year before. For 1970-01-01 this gives y 1969, era 4, yoe 369, doy 306
  // and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of daysFromCivil. Day 0 becomes 719468, giving era 4, doe 135080, yoe 369 and doy
// 306; mp 10 counts months from March, so the result is January 1, and the last line moves 1969 on
// to 1970.
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Reads exactly n decimal digits, with no sign or space allowed. When it returns false, out may be
// unset or hold a partial number.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

Result<IPNSData> decodeData(const pb::IpnsEntry& e) {
  auto map = cbor::DecodeMap(AsBytes(e.data()));
  if (!map) return invalid(": bad data: " + map.error().message());
  IPNSData out;
  // Returns null both for an absent field and for one of the wrong kind, so the single test below
  // covers both.
  auto field = [&](const char* name, cbor::Value::Kind kind) -> const cbor::Value* {
    auto it = map.value().find(name);
    if (it == map.value().end() || it->second.kind != kind) return nullptr;
    return &it->second;
  };
  auto value = field("Value", cbor::Value::kBytes);
  auto validity = field("Validity", cbor::Value::kBytes);
  auto vtype = field("ValidityType", cbor::Value::kUint);
  auto seq = field("Sequence", cbor::Value::kUint);
  auto ttl = field("TTL", cbor::Value::kUint);
  if (!value || !validity || !vtype || !seq || !ttl) {
    return invalid(": bad data: missing or mistyped field");
  }
  out.value = value->bytes;
  out.validity = validity->bytes;
  out.validity_type = vtype->number;
  out.sequence = seq->number;
  out.ttl = ttl->number;
  // Only type 0 has its validity read as a time. For other types eol stays at its default, so it
  // must not be used before the type is checked.
  if (out.validity_type == 0) {
    auto eol = ParseRFC3339(ToString(out.validity));
    if (!eol) return invalid(": bad data: " + eol.error().message());
    out.eol = eol.value();
  }
  return out;
}

Result<pb::IpnsEntry> parseEntry(BytesView record) {
  // Checked before parsing, which also keeps the size well within the int that protobuf takes. A
  // record of exactly 10240 bytes still passes.
  if (record.size() > kMaxIPNSRecordSize) return invalid(" too large");
  pb::IpnsEntry e;
  if (!e.ParseFromArray(record.data(), static_cast<int>(record.size()))) {
    return invalid(" malformed");
  }
  if (!e.has_signaturev2() || e.signaturev2().empty() || !e.has_data() || e.data().empty()) {
    return invalid(": missing signatureV2 or data");
  }
  return e;
}

}  // namespace

Result<Timestamp> ParseRFC3339(std::string_view s) {
  Error err("invalid RFC 3339 time", ErrorKind::kInvalidArgument);
  int y, mo, d, h, mi, sec;
  if (s.size() < 20 || !digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return err;
  }
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return err;
  size_t pos = 19;
  uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are counted but not added, so nanos cannot overflow before the
      // length check refuses them.
      if (pos - start < 9) nanos = nanos * 10 + static_cast<uint32_t>(s[pos] - '0');
      pos++;
    }
    size_t n = pos - start;
    if (n == 0 || n > 9) return err;
    // Scales the fraction to nanoseconds: ".5" gives 5 with n 1, and eight more factors of ten
    // make 500000000.
    for (size_t i = n; i < 9; i++) nanos *= 10;
  }
  int64_t offset = 0;
  if (pos == s.size() - 1 && (s[pos] == 'Z' || s[pos] == 'z')) {
    pos++;
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) return err;
    // The offset is subtracted at the end: 13:00 at "+02:00" gives 7200 and becomes 11:00 UTC.
    offset = (oh * 3600 + om * 60) * (s[pos] == '+' ? 1 : -1);
    pos += 6;
  }
  if (pos != s.size()) return err;
  int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  return Timestamp{days * 86400 + h * 3600 + mi * 60 + sec - offset, nanos};
}

std::string FormatRFC3339Nano(Timestamp t) {
  // Rounds down for times before 1970, so rem stays within 0 to 86399. Second -1 gives day -1 and
  // rem 86399, which is 1969-12-31T23:59:59.
  int64_t days = t.seconds >= 0 ? t.seconds / 86400 : (t.seconds - 86399) / 86400;
  int64_t rem = t.seconds - days * 86400;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", y, m, d, rem / 3600,
                     (rem / 60) % 60, rem % 60, t.nanos);
}

Timestamp FromSystemTime(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Also rounds down, since nanos is unsigned and the ordering of Timestamp relies on it being a
  // forward fraction: -1 ns becomes second -1 with nanos 999999999.
  int64_t sec = ns >= 0 ? ns / 1000000000 : (ns - 999999999) / 1000000000;
  return Timestamp{sec, static_cast<uint32_t>(ns - sec * 1000000000)};
}

// Size, structure and field types are still checked, but not the name, signature or expiry, so a
// result from here does not show that the record is valid.
Result<IPNSData> ParseIPNSRecord(BytesView record) {
  QOV_TRY(auto e, parseEntry(record));
  return decodeData(e);
}

Result<IPNSData> ValidateIPNSRecord(BytesView name, BytesView record, Timestamp now) {
  QOV_TRY(auto e, parseEntry(record));
  auto id = PeerId::FromBytes(name);
  if (!id) return invalid(": name is not a peer ID");
  crypto::PublicKey key;
  if (e.has_pubkey()) {
    auto k = crypto::PublicKey::Unmarshal(AsBytes(e.pubkey()));
    if (!k) return invalid(": bad public key");
    // The name is derived from the key, so this match is what ties the signer to the name; without
    // it a record signed by another key would pass.
    if (PeerId::FromPublicKey(k.value()) != id.value()) {
      return invalid(": public key does not match name");
    }
    key = std::move(k).value();
  } else {
    // Works only when the peer ID holds the key itself; an ID that is just a hash needs the key in
    // the record.
    auto k = id.value().ExtractPublicKey();
    if (!k) return invalid(": no public key");
    key = std::move(k).value();
  }
  QOV_TRY(auto data, decodeData(e));
  Bytes signed_bytes(kIPNSSignaturePrefix.begin(), kIPNSSignaturePrefix.end());
  // The data bytes are used as received, because encoding the decoded fields again might not give
  // the bytes that were signed.
  signed_bytes.insert(signed_bytes.end(), e.data().begin(), e.data().end());
  if (!key.Verify(signed_bytes, AsBytes(e.signaturev2()))) return invalid(": invalid signature");
  // The old fields lie outside the V2 signature, so when present they must repeat the signed
  // values. A record with only V2 fields skips this.
  if (e.has_signaturev1() || e.has_value()) {
    bool same = ToBytes(e.value()) == data.value && ToBytes(e.validity()) == data.validity &&
                static_cast<uint64_t>(e.validitytype()) == data.validity_type &&
                e.sequence() == data.sequence && e.ttl() == data.ttl;
    if (!same) return invalid(": v1 fields differ from data");
  }
  if (data.validity_type != 0) return invalid(": unsupported validity type");
  // A record whose eol equals now has already expired.
  if (!(now < data.eol)) return invalid(": expired");
  return data;
}

Bytes NewIPNSRecord(const crypto::Ed25519PrivateKey& key, BytesView value, uint64_t sequence,
                    Timestamp eol, uint64_t ttl_ns) {
  std::string validity = FormatRFC3339Nano(eol);
  cbor::MapWriter w;
  w.ByteString("Value", value);
  w.ByteString("Validity", AsBytes(validity));
  w.Uint("ValidityType", 0);
  w.Uint("Sequence", sequence);
  w.Uint("TTL", ttl_ns);
  Bytes data = w.Finish();
  Bytes to_sign(kIPNSSignaturePrefix.begin(), kIPNSSignaturePrefix.end());
  to_sign.insert(to_sign.end(), data.begin(), data.end());
  Bytes sig = key.Sign(to_sign);
  // No public key is written, so validation takes it from the name, which works because an Ed25519
  // peer ID normally contains its key.
  pb::IpnsEntry e;
  e.set_signaturev2(sig.data(), sig.size());
  e.set_data(data.data(), data.size());
  Bytes out(e.ByteSizeLong());
  e.SerializeToArray(out.data(), static_cast<int>(out.size()));
  return out;
}

}  // namespace qov::libp2p::kad
