// The libp2p TLS certificate without a handshake: the SignedKey codec, the public test vectors,
// our certificates for host keys of every type, and every way a peer's certificate is refused.
#include "pkg/libp2p/security/tls/certificate.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/libp2p/tls/test_certs.h"

namespace qov::libp2p::tls {
namespace {

using test::CertParams;
using test::HostKey;
using test::NewHostKey;

// Tests the SignedKey codec and certificate verification by calling them directly, without a TLS
// connection. Certificates come from three sources: a text file of ones made elsewhere,
// NewCredentials, and a test builder that changes chosen properties of a good certificate.
// Verification must return the host's public key or an error with the expected text. The current
// time is passed in as an argument, so a test can create and verify at the same instant or shift
// the clock past a validity limit.
Bytes hex(std::string_view h) {
  Bytes out;
  EXPECT_TRUE(HexDecode(h, &out));
  return out;
}

Bytes filled(size_t n, uint8_t b) { return Bytes(n, b); }

TEST(SignedKey, EncodesDERAndDecodesItBack) {
  // 30 07 opens a SEQUENCE of 7 bytes: 04 02 01 02 is the two-byte key and 04 01 03 the one-byte
  // signature.
  EXPECT_EQ(HexEncode(EncodeSignedKey({{1, 2}, {3}})), "300704020102040103");
  // Lengths at each boundary of the DER length forms.
  for (size_t n : {0, 1, 127, 128, 255, 256, 4096}) {
    SCOPED_TRACE(n);
    // The signature takes what is left of 300 bytes, so n = 0 pairs an empty key with a 300-byte
    // signature and n = 4096 pairs a long key with an empty one.
    SignedKey k{filled(n, 0xab), filled(300 - std::min<size_t>(n, 300), 0xcd)};
    Bytes der = EncodeSignedKey(k);
    auto back = DecodeSignedKey(der);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back.value(), k);
  }
}

TEST(SignedKey, RefusesMalformedDER) {
  // The key alone has kMaxSignedKeyLen bytes, so with the DER headers the encoding exceeds that
  // length. It is tried after the loop.
  Bytes big = EncodeSignedKey({filled(kMaxSignedKeyLen, 1), {}});
  // The inputs are small variations on a valid encoding. For example, 30 81 05 spends a long-form
  // length on 5, which fits the short form; 30 06 promises six bytes where five follow; and 30 05
  // followed by six bytes leaves one trailing.
  struct Case {
    const char* der;  // hex; empty for `big`
    const char* error;
  } cases[] = {
      {"", "truncated header"},
      {"31050400040100", "unexpected tag"},  // SET, not SEQUENCE
      {"30800400040100000000", "indefinite length"},
      {"3081050400040100", "non-minimal length"},
      {"308200050400040100", "non-minimal length"},
      {"3083000005", "length too large"},
      {"30060400040100", "truncated contents"},
      {"3005040004010000", "trailing bytes"},
      {"300704000401000500", "extra elements"},
      {"300503000401ff", "unexpected tag"},  // BIT STRING key
      {"3003040100", "truncated header"},    // no signature
      {"30050401ff0481", "truncated length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.der);
    auto r = DecodeSignedKey(hex(c.der));
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrorKind::kProtocol));
    EXPECT_EQ(r.error().message(), std::string("malformed SignedKey: ") + c.error);
  }
  auto r = DecodeSignedKey(big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "malformed SignedKey: too long");
}

// Splits at each single space. Two spaces in a row or one at the end give an empty field, and an
// empty line gives one empty field, so such lines fail the caller's count of three.
std::vector<std::string> SplitLine(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= line.size()) {
    size_t end = line.find(' ', start);
    if (end == std::string::npos) end = line.size();
    out.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Certificates made by js-libp2p for host keys of every type (testdata/gen_js_certs.mjs), each
// with the host key protobuf it must prove. js-libp2p writes an ECDSA host key as a SEC1-style
// structure instead of the PKIX form libp2p keys use (and go-libp2p reads), so that one is
// refused by the key codec.
TEST(VerifyCertificate, AcceptsCertificatesMadeByJsLibp2p) {
  // The path is built from a compile-time source directory, so the test does not depend on the
  // working directory.
  std::string path = std::string(QOV_SOURCE_DIR) + "/tests/libp2p/tls/testdata/js_certs.txt";
  std::FILE* f = std::fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr) << path;
  // A line has to fit here with its newline and terminator; fgets would hand over a longer one in
  // pieces.
  char buf[8192];
  int lines = 0;
  while (std::fgets(buf, sizeof(buf), f) != nullptr) {
    std::string line(buf);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    // The fields are the key type, the expected host key protobuf in hex and the certificate's DER
    // in hex.
    auto fields = SplitLine(line);
    ASSERT_EQ(fields.size(), 3u) << line;
    SCOPED_TRACE(fields[0]);
    lines++;
    Bytes der = hex(fields[2]);
    // Checked against the real clock, so the stored certificates must still be within their
    // validity period when the test runs.
    auto key = VerifyCertificateDER(der, std::time(nullptr));
    if (fields[0] == "ECDSA") {
      ASSERT_FALSE(key);
      // rfind with position 0 can match at the start alone, which makes this a prefix test. The
      // reason after the colon is left open.
      EXPECT_EQ(key.error().message().rfind("libp2p extension key: ", 0), 0u);
      continue;
    }
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(HexEncode(key.value().Marshal()), fields[1]);
  }
  std::fclose(f);
  // Guards against an empty or shortened file, with which the loop would pass without checking
  // enough.
  EXPECT_EQ(lines, 4);
}

const crypto::KeyType kAllKeyTypes[] = {crypto::KeyType::kEd25519, crypto::KeyType::kSecp256k1,
                                        crypto::KeyType::kECDSA, crypto::KeyType::kRSA};

TEST(NewCredentials, ProvesHostKeysOfEveryType) {
  const std::time_t now = std::time(nullptr);
  for (auto type : kAllKeyTypes) {
    SCOPED_TRACE(test::KeyTypeName(type));
    HostKey host = NewHostKey(type);
    auto creds = NewCredentials(host.pub, host.signer(), now);
    ASSERT_TRUE(creds) << creds.error().message();
    X509* cert = creds.value().cert.get();
    auto key = VerifyCertificate(cert, now);
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(key.value(), host.pub);
    // Through DER too: what the peer receives.
    auto again = VerifyCertificateDER(test::DER(cert), now);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again.value(), host.pub);
  }
}

TEST(NewCredentials, MakesOneCriticalExtensionAFreshP256KeyAndACenturyOfValidity) {
  auto id = crypto::Ed25519PrivateKey::Generate().value();
  auto sign = [&](BytesView m) -> Result<Bytes> { return id.Sign(m); };
  const std::time_t now = std::time(nullptr);
  // Both calls get the same host key and the same time, so the differences checked below must come
  // from a fresh certificate key and serial number.
  auto a = NewCredentials(id.GetPublic(), sign, now).value();
  auto b = NewCredentials(id.GetPublic(), sign, now).value();

  ASSERT_EQ(X509_get_ext_count(a.cert.get()), 1);
  X509_EXTENSION* ext = X509_get_ext(a.cert.get(), 0);
  char oid[64];
  // The last argument asks for the dotted numeric form, even if the library has a name for the
  // identifier.
  OBJ_obj2txt(oid, sizeof(oid), X509_EXTENSION_get_object(ext), 1);
  EXPECT_EQ(std::string(oid), kExtensionOID);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 1);
  EXPECT_EQ(X509_get_version(a.cert.get()), X509_VERSION_3);

  EXPECT_EQ(EVP_PKEY_get_bits(a.key.get()), 256);
  EXPECT_TRUE(EVP_PKEY_is_a(a.key.get(), "EC"));
  EXPECT_EQ(EVP_PKEY_eq(a.key.get(), X509_get0_pubkey(a.cert.get())), 1);
  // Compared with 1 because EVP_PKEY_eq returns 1 for a match alone; a mismatch can give 0 or a
  // negative value.
  EXPECT_NE(EVP_PKEY_eq(a.key.get(), b.key.get()), 1);
  EXPECT_NE(
      ASN1_INTEGER_cmp(X509_get0_serialNumber(a.cert.get()), X509_get0_serialNumber(b.cert.get())),
      0);

  int days = 0, secs = 0;
  // The difference is split into whole days and leftover seconds. The start lies kValidityBackdate
  // seconds before now, and that part is what remains in secs.
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(a.cert.get()),
                           X509_get0_notAfter(a.cert.get())),
            1);
  EXPECT_EQ(days, kValidityDays);
  EXPECT_EQ(secs, kValidityBackdate);
  // These two checks stand one second either side of the backdated start: just inside it is
  // accepted, just before it is refused.
  EXPECT_TRUE(VerifyCertificate(a.cert.get(), now - kValidityBackdate + 1));
  EXPECT_FALSE(VerifyCertificate(a.cert.get(), now - kValidityBackdate - 1));
}

TEST(NewCredentials, FailsWhenTheHostKeyCannotSign) {
  auto id = crypto::Ed25519PrivateKey::Generate().value();
  // The signer's own message must survive, with the failed step put in front, so the caller learns
  // why no credentials were made.
  auto r = NewCredentials(
      id.GetPublic(), [](BytesView) -> Result<Bytes> { return Error("key locked"); },
      std::time(nullptr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sign certificate key: key locked");
}

TEST(VerifyCertificate, RefusesEveryBrokenCertificate) {
  HostKey host = NewHostKey(crypto::KeyType::kEd25519);
  HostKey other = NewHostKey(crypto::KeyType::kEd25519);
  // Signs a certificate that contains a different public key, which must break the self-signature
  // check.
  EVPKeyPtr stranger = test::NewCertKey();
  struct Case {
    const char* name;
    // Edits parameters that start out valid. Some of these lambdas refer to other and stranger,
    // which must therefore outlive the table.
    std::function<void(CertParams&)> set;
    const char* error;  // null: accepted
  } cases[] = {
      {"valid", [](CertParams&) {}, nullptr},
      {"expired", [](CertParams& s) { s.not_before = -7200, s.not_after = -60; },
       "certificate has expired"},
      {"not yet valid", [](CertParams& s) { s.not_before = 600; }, "certificate is not yet valid"},
      {"no libp2p extension", [](CertParams& s) { s.extension = false; },
       "certificate lacks the libp2p public key extension"},
      {"extension twice", [](CertParams& s) { s.twice = true; },
       "certificate carries the libp2p extension twice"},
      {"non-critical libp2p extension", [](CertParams& s) { s.critical = false; }, nullptr},
      {"bad extension signature", [](CertParams& s) { s.corrupt_signature = true; },
       "libp2p extension signature is invalid"},
      {"signed by another host key", [&](CertParams& s) { s.sign_as = &other; },
       "libp2p extension signature is invalid"},
      {"extension not a SignedKey",
       [](CertParams& s) {
         // An empty OCTET STRING, where the decoder wants a SEQUENCE.
         s.extension_value = Bytes{0x04, 0x00};
       },
       "libp2p extension: malformed SignedKey: unexpected tag"},
      {"extension key not a protobuf key",
       [](CertParams& s) {
         // The outer SignedKey is well formed here, so the refusal has to come from the later step
         // that decodes the key inside it.
         s.extension_value = EncodeSignedKey({{0x08, 0x07}, {1}});
       },
       "libp2p extension key: "},
      {"unknown critical extension",
       [](CertParams& s) { s.other_extension = "1.2.3.4.5", s.other_critical = true; },
       "certificate has an unknown critical extension 1.2.3.4.5"},
      {"unknown non-critical extension", [](CertParams& s) { s.other_extension = "1.2.3.4.5"; },
       nullptr},
      {"critical key usage",
       [](CertParams& s) { s.other_extension = "2.5.29.15", s.other_critical = true; },
       "certificate has an unknown critical extension 2.5.29.15"},
      {"signed by another key", [&](CertParams& s) { s.cert_signer = stranger.get(); },
       "certificate self-signature is invalid"},
      {"issuer is not the subject", [](CertParams& s) { s.other_issuer = true; },
       "certificate is not self-issued"},
  };
  const std::time_t now = std::time(nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, so a change made by one does not carry over into the next.
    CertParams params;
    c.set(params);
    EVPKeyPtr key = test::NewCertKey();
    X509Ptr cert = test::BuildCert(host, key.get(), params, now);
    // Building and verifying share one value of now, so an offset such as not_after = -60 means
    // exactly a minute past expiry, however long the test takes.
    auto r = VerifyCertificateDER(test::DER(cert.get()), now);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << r.error().message();
      // Acceptance is not enough: the key returned must be the host's, not the certificate's own.
      EXPECT_EQ(r.value(), host.pub);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrorKind::kProtocol));
    // A prefix match, because the text for the undecodable key stops at its colon.
    EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << r.error().message();
  }
}

TEST(VerifyCertificate, RefusesBytesThatAreNotOneCertificate) {
  HostKey host = NewHostKey(crypto::KeyType::kEd25519);
  EVPKeyPtr key = test::NewCertKey();
  Bytes good = test::DER(test::BuildCert(host, key.get(), {}).get());
  Bytes trailing = good;
  // The certificate itself is intact, so a parser that stops at its end would accept it; the
  // leftover byte has to be noticed separately.
  trailing.push_back(0);
  Bytes truncated(good.begin(), good.end() - 1);
  // One byte over the limit and not a parsable certificate either. Expecting "too large" rather
  // than "malformed" means the size is checked before parsing.
  Bytes huge(kMaxCertificateLen + 1, 0x30);
  struct Case {
    const char* name;
    Bytes der;
    const char* error;
  } cases[] = {
      {"empty", {}, "certificate is malformed"},
      {"garbage", {0x30, 0x03, 0x02, 0x01, 0x01}, "certificate is malformed"},
      {"truncated", truncated, "certificate is malformed"},
      {"trailing byte", trailing, "certificate is followed by trailing bytes"},
      {"too large", huge, "certificate is too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = VerifyCertificateDER(c.der, std::time(nullptr));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // The unmodified bytes are accepted, which shows that the truncated and trailing cases fail
  // because of their one-byte change.
  EXPECT_TRUE(VerifyCertificateDER(good, std::time(nullptr)));
}

}  // namespace
}  // namespace qov::libp2p::tls
