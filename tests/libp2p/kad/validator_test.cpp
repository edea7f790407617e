// Record validation: "pk" and "ipns" records, the refusal of every other namespace (our "/qov/"
// keys included), the choice between records, and the CBOR and time formats IPNS uses.
#include "pkg/libp2p/kad/validator.h"

#include <gtest/gtest.h>

#include "pkg/libp2p/crypto/keys.h"
#include "pkg/libp2p/kad/cbor.h"
#include "pkg/libp2p/kad/ipns.h"
#include "pkg/libp2p/kad/pb/ipns.pb.h"
#include "pkg/libp2p/multiformats/peer_id.h"

namespace qov::libp2p::kad {
namespace {

using namespace std::chrono_literals;
using SysTime = std::chrono::system_clock::time_point;

// An Ed25519 seed is 32 bytes, here n repeated. Equal n give equal keys, so different signers need
// different numbers.
crypto::Ed25519PrivateKey KeyFromSeed(uint8_t n) {
  return crypto::Ed25519PrivateKey::FromSeed(Bytes(32, n)).value();
}

// The part after the namespace is the raw bytes of the peer ID, not its base58 text, so these keys
// can hold unprintable bytes. That is why the test tables carry a name for messages.
std::string PkKey(const PeerId& p) { return "/pk/" + ToString(p.bytes()); }
std::string IpnsKey(const PeerId& p) { return "/ipns/" + ToString(p.bytes()); }

// A fixed "now" keeps expiry independent of the clock of the machine.
const SysTime kNow = SysTime{} + std::chrono::seconds(1'700'000'000);
// A negative offset gives a time already past, which is how the expired record is made.
Timestamp In(std::chrono::seconds d) { return FromSystemTime(kNow + d); }

// Signs a record with k that ends at eol. The last argument is the time to live in nanoseconds:
// 3600 times 10^9 is one hour.
Bytes Ipns(const crypto::Ed25519PrivateKey& k, uint64_t seq, Timestamp eol,
           std::string value = "/ipfs/x") {
  return NewIPNSRecord(k, AsBytes(value), seq, eol, 3600'000'000'000ULL);
}

// Re-encodes a record after changing its protobuf.
Bytes Edit(const Bytes& record, const std::function<void(pb::IpnsEntry&)>& f) {
  // The edited entry is not signed again. A change to the signed data therefore has to break the
  // signature, and a change outside it has to be caught by another check or be allowed.
  pb::IpnsEntry e;
  EXPECT_TRUE(e.ParseFromArray(record.data(), static_cast<int>(record.size())));
  f(e);
  // The size is taken after f has run, since an edit can lengthen or shorten the message.
  Bytes out(e.ByteSizeLong());
  e.SerializeToArray(out.data(), static_cast<int>(out.size()));
  return out;
}

// Goes through the validator that picks a rule by namespace, so the rows cover both the choice of
// namespace and the checks behind it.
TEST(ValidatorTest, StandardNamespaces) {
  auto v = NewStandardValidator();
  auto key = KeyFromSeed(1), other = KeyFromSeed(2);
  PeerId id = PeerId::FromPublicKey(key.GetPublic());
  PeerId other_id = PeerId::FromPublicKey(other.GetPublic());
  Bytes pk = key.GetPublic().Marshal();
  Bytes good_ipns = Ipns(key, 1, In(3600s));
  struct Case {
    const char* name;
    std::string key;
    Bytes value;
    bool ok;
    std::string error;  // part of the message
  };
  // The name in the key decides whose signature counts: a good record under other_id fails just as
  // one signed by `other` does under id. The oversized row has 10,241 bytes, one more than 10 KiB,
  // and has to fail with the size message rather than a parse error. Both "pk" without a slash and
  // "//x" with an empty namespace are malformed keys, while "/qov/" and "/v/" are well formed but
  // have no validator.
  std::vector<Case> cases = {
      {"pk record", PkKey(id), pk, true, ""},
      {"pk of another key", PkKey(other_id), pk, false, "does not match"},
      {"pk not a key", PkKey(id), ToBytes("junk"), false, "public key record"},
      {"pk key not a multihash", "/pk/xyz", pk, false, "not a multihash"},
      {"ipns record", IpnsKey(id), good_ipns, true, ""},
      {"ipns under another name", IpnsKey(other_id), good_ipns, false, "invalid signature"},
      {"ipns expired", IpnsKey(id), Ipns(key, 1, In(-1s)), false, "expired"},
      {"ipns signed by another key", IpnsKey(id), Ipns(other, 1, In(3600s)), false,
       "invalid signature"},
      {"ipns not a record", IpnsKey(id), ToBytes("junk"), false, "ipns record"},
      {"ipns too large", IpnsKey(id), Bytes(10 * 1024 + 1, 1), false, "too large"},
      {"our own namespace", "/qov/peer/12D3KooW", ToBytes("{}"), false,
       "no validator for namespace \"qov\""},
      {"another namespace", "/v/x", ToBytes("x"), false, "no validator"},
      {"no namespace", "pk", pk, false, "invalid record keytype"},
      {"empty namespace", "//x", pk, false, "invalid record keytype"},
  };
  for (const auto& c : cases) {
    auto r = v->Validate(c.key, c.value, kNow);
    EXPECT_EQ(bool(r), c.ok) << c.name;
    if (!r) {
      // The table holds a fragment of the message, so the wording around it can change. The error
      // kind is the same for each refusal.
      EXPECT_NE(r.error().message().find(c.error), std::string::npos)
          << c.name << ": " << r.error().message();
      EXPECT_TRUE(is(r.error(), ErrorKind::kInvalidArgument)) << c.name;
    }
  }
}

TEST(ValidatorTest, IPNSRecordChecks) {
  auto key = KeyFromSeed(3), other = KeyFromSeed(4);
  PeerId id = PeerId::FromPublicKey(key.GetPublic());
  Bytes good = Ipns(key, 5, In(60s));
  // Fills the older protobuf fields with exactly what the signed CBOR data says. This is the base
  // for the rows below, where one field is then made to disagree.
  Bytes sig_v1_fields_match = Edit(good, [&](pb::IpnsEntry& e) {
    auto d = ParseIPNSRecord(good).value();
    e.set_value(ToString(d.value));
    e.set_validity(ToString(d.validity));
    e.set_validitytype(pb::IpnsEntry::EOL);
    e.set_sequence(d.sequence);
    e.set_ttl(d.ttl);
    // The text is no real signature, yet the record must pass, so validity rests on the newer
    // signature.
    e.set_signaturev1("legacy, never checked");
  });
  struct Case {
    const char* name;
    Bytes record;
    bool ok;
  };
  // Each row changes one thing in a record that is otherwise valid. The older fields may be
  // absent, but when present they must equal the data: sequence 6 against a signed 5 is refused.
  // The "data changed" row flips one bit of the last data byte. A public key in the record is
  // optional, and it must belong to the name being checked.
  std::vector<Case> cases = {
      {"v2 only", good, true},
      {"v1 fields equal to the data", sig_v1_fields_match, true},
      {"v1 value differs",
       Edit(sig_v1_fields_match, [](pb::IpnsEntry& e) { e.set_value("/ipfs/y"); }), false},
      {"v1 sequence differs",
       Edit(sig_v1_fields_match, [](pb::IpnsEntry& e) { e.set_sequence(6); }), false},
      {"no signature", Edit(good, [](pb::IpnsEntry& e) { e.clear_signaturev2(); }), false},
      {"no data", Edit(good, [](pb::IpnsEntry& e) { e.clear_data(); }), false},
      {"data changed", Edit(good, [](pb::IpnsEntry& e) { e.mutable_data()->back() ^= 1; }), false},
      {"matching public key in the record",
       Edit(good, [&](pb::IpnsEntry& e) { e.set_pubkey(ToString(key.GetPublic().Marshal())); }),
       true},
      {"another public key in the record",
       Edit(good, [&](pb::IpnsEntry& e) { e.set_pubkey(ToString(other.GetPublic().Marshal())); }),
       false},
  };
  for (const auto& c : cases) {
    // Takes the bare peer ID bytes and a Timestamp, where the validator's own Validate takes the
    // whole key and a system clock time.
    auto r = ValidateIPNSRecord(id.bytes(), c.record, FromSystemTime(kNow));
    EXPECT_EQ(bool(r), c.ok) << c.name << (r ? "" : ": " + r.error().message());
  }
  auto d = ValidateIPNSRecord(id.bytes(), good, FromSystemTime(kNow)).value();
  EXPECT_EQ(ToString(d.value), "/ipfs/x");
  EXPECT_EQ(d.sequence, 5u);
  EXPECT_EQ(d.eol, In(60s));
}

// Select returns an index into the list it is given, so the same pair appears in both orders to
// rule out an answer that depends on position.
TEST(ValidatorTest, SelectPrefersHigherSequenceThenLaterEnd) {
  auto v = NewStandardValidator();
  auto key = KeyFromSeed(5);
  std::string k = IpnsKey(PeerId::FromPublicKey(key.GetPublic()));
  // s1 outlasts the other two by far and still has to lose to them: the end time counts only
  // between equal sequences.
  Bytes s1 = Ipns(key, 1, In(9000s)), s2 = Ipns(key, 2, In(60s)), s2_later = Ipns(key, 2, In(600s));
  struct Case {
    std::vector<Bytes> values;
    size_t best;
  };
  // The junk row shows that a value that does not parse is passed over instead of spoiling the
  // choice.
  std::vector<Case> cases = {
      {{s1, s2}, 1},       {{s2, s1}, 0},           {{s2, s2_later}, 1},
      {{s2_later, s2}, 0}, {{s1, s2, s2_later}, 2}, {{ToBytes("junk"), s1}, 1},
  };
  for (const auto& c : cases) {
    // The views point into c.values, which outlives the call.
    std::vector<BytesView> views(c.values.begin(), c.values.end());
    EXPECT_EQ(v->Select(k, views), c.best);
  }
}

TEST(ValidatorTest, RFC3339) {
  struct Case {
    const char* text;
    bool ok;
    // Seconds are signed and count from 1970, so the last second of 1969 is -1.
    int64_t seconds;
    uint32_t nanos;
  };
  // An offset is subtracted to reach UTC: 15:45:09+02:00 is 13:45:09Z, the same second as the row
  // above it. A fraction is scaled to nanoseconds, so .5 becomes 500,000,000. It may have up to
  // nine digits; none after the dot or ten are refused. The year 2124 row does not fit in 32 bits
  // of seconds.
  std::vector<Case> cases = {
      {"1970-01-01T00:00:00Z", true, 0, 0},
      {"1970-01-01T00:00:00.000000001Z", true, 0, 1},
      {"2024-05-01T13:45:09.5Z", true, 1714571109, 500000000},
      {"2024-05-01T15:45:09+02:00", true, 1714571109, 0},
      {"2124-05-01T13:45:09Z", true, 4870244709, 0},
      {"9999-12-31T23:59:59.999999999Z", true, 253402300799, 999999999},
      {"1969-12-31T23:59:59Z", true, -1, 0},
      {"2024-05-01 13:45:09Z", false, 0, 0},
      {"2024-13-01T13:45:09Z", false, 0, 0},
      {"2024-05-01T13:45:09", false, 0, 0},
      {"2024-05-01T13:45:09.Z", false, 0, 0},
      {"2024-05-01T13:45:09.1234567890Z", false, 0, 0},
      {"2024-05-01T13:45:09Zjunk", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.text);
    ASSERT_EQ(bool(t), c.ok) << c.text;
    if (!t) continue;
    EXPECT_EQ(t.value().seconds, c.seconds) << c.text;
    EXPECT_EQ(t.value().nanos, c.nanos) << c.text;
    // What we write reads back the same.
    auto again = ParseRFC3339(FormatRFC3339Nano(t.value()));
    ASSERT_TRUE(again) << FormatRFC3339Nano(t.value());
    // The time is compared and not the text, since an input with an offset or a short fraction
    // need not be written back in the same form.
    EXPECT_EQ(again.value(), t.value());
  }
}

TEST(ValidatorTest, CBORDecodingIsBounded) {
  // The expected bytes read: 0xa2 a map of two entries, 0x63 a text of three bytes, 0x01 the
  // number one, 0x65 a text of five bytes, 0x41 a byte string of one byte.
  cbor::MapWriter w;
  w.Uint("TTL", 1);
  w.ByteString("Value", AsBytes("v"));
  Bytes good = w.Finish();
  // DAG-CBOR order: shorter keys first.
  EXPECT_EQ(good,
            (Bytes{0xa2, 0x63, 'T', 'T', 'L', 0x01, 0x65, 'V', 'a', 'l', 'u', 'e', 0x41, 'v'}));
  // A map with the key "k", whose value is a hundred arrays, each holding just the next, with a
  // zero at the centre. The input is well formed CBOR, so it is the depth that gets it refused.
  Bytes deep;
  deep.push_back(0xa1);
  deep.push_back(0x61);
  deep.push_back('k');
  for (int i = 0; i < 100; i++) deep.push_back(0x81);  // arrays in arrays
  deep.push_back(0x00);
  struct Case {
    const char* name;
    Bytes in;
    bool ok;
  };
  // Lengths come from the input and must be checked against what is left of it: 0x5a announces
  // 4,294,967,295 bytes and 0x9b a count of 2^64 - 1, with nothing behind either. Values of other
  // kinds, such as the array, the boolean and the tagged number in the second row, are stepped
  // over without failing the map. An empty map followed by one more byte is refused, so the map
  // has to use up the whole input.
  std::vector<Case> cases = {
      {"good", good, true},
      {"skipped kinds", Bytes{0xa2, 0x61, 'a', 0x82, 0x01, 0xf5, 0x61, 'b', 0xc1, 0x01}, true},
      {"not a map", Bytes{0x82, 0x01, 0x02}, false},
      {"byte string past the end", Bytes{0xa1, 0x61, 'a', 0x5a, 0xff, 0xff, 0xff, 0xff}, false},
      {"huge count", Bytes{0xa1, 0x61, 'a', 0x9b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
       false},
      {"indefinite length", Bytes{0xbf, 0xff}, false},
      {"integer key", Bytes{0xa1, 0x01, 0x01}, false},
      {"duplicate key", Bytes{0xa2, 0x61, 'a', 0x01, 0x61, 'a', 0x02}, false},
      {"trailing bytes", Bytes{0xa0, 0x00}, false},
      {"nested too deep", deep, false},
      {"too many entries", Bytes{0xb8, 0xff}, false},
      {"empty", Bytes{}, false},
  };
  for (const auto& c : cases) {
    auto r = cbor::DecodeMap(c.in);
    EXPECT_EQ(bool(r), c.ok) << c.name << (r ? "" : ": " + r.error().message());
  }
}

}  // namespace
}  // namespace qov::libp2p::kad
