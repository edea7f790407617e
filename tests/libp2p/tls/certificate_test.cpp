// The libp2p TLS certificate without a handshake: the SignedKey codec, the public test vectors,
// our certificates for host keys of every type, and every way a peer's certificate is refused.
#include "pkg/libp2p/security/tls/certificate.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/libp2p/tls/test_certs.h"

namespace qov::libp2p::tls {
namespace {

using test::CertSpec;
using test::HostKey;
using test::NewHostKey;

Bytes hex(std::string_view h) {
  Bytes out;
  EXPECT_TRUE(HexDecode(h, &out));
  return out;
}

Bytes filled(size_t n, uint8_t b) { return Bytes(n, b); }

TEST(SignedKey, EncodesDERAndDecodesItBack) {
  EXPECT_EQ(HexEncode(EncodeSignedKey({{1, 2}, {3}})), "300704020102040103");
  // Lengths at each boundary of the DER length forms.
  for (size_t n : {0, 1, 127, 128, 255, 256, 4096}) {
    SCOPED_TRACE(n);
    SignedKey k{filled(n, 0xab), filled(300 - std::min<size_t>(n, 300), 0xcd)};
    Bytes der = EncodeSignedKey(k);
    auto back = DecodeSignedKey(der);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back.value(), k);
  }
}

TEST(SignedKey, RefusesMalformedDER) {
  Bytes big = EncodeSignedKey({filled(kMaxSignedKeyLen, 1), {}});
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

// The test vectors of libp2p/specs tls/tls.md: certificates made by other implementations,
// valid from 1975 to 4096.
TEST(VerifyCertificate, AcceptsThePublicVectorsAndRefusesTheForgedOne) {
  struct Case {
    const char* name;
    const char* cert;
    const char* peer;  // null: must be refused
  } cases[] = {
      {"ed25519",
       "308201ae30820156a0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a1309"
       "6c69627032702e696f310a300806035504051301313020170d3735303130313133303030305a180f34303936"
       "303130313133303030305a302031123010060355040a13096c69627032702e696f310a300806035504051301"
       "313059301306072a8648ce3d020106082a8648ce3d030107034200040c901d423c831ca85e27c73c263ba132"
       "721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66a651691606d8173e55bd37"
       "e381569ea37c307a3078060a2b0601040183a25a0101046a3068042408011220a77f1d92fedb59dddaea5a1c"
       "4abd1ac2fbde7d7b879ed364501809923d7c11b90440d90d2769db992d5e6195dbb08e706b6651e024fda6cf"
       "b8846694a435519941cac215a8207792e42849cccc6cd8136c6e4bde92a58c5e08cfd4206eb5fe0bf909300a"
       "06082a8648ce3d0403020346003043021f50f6b6c52711a881778718238f650c9fb48943ae6ee6d28427dc60"
       "71ae55e702203625f116a7a454db9c56986c82a25682f7248ea1cb764d322ea983ed36a31b77",
       "12D3KooWM6CgA9iBFZmcYAHA6A2qvbAxqfkmrYiRQuz3XEsk4Ksv"},
      {"ecdsa",
       "308201f63082019da0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a1309"
       "6c69627032702e696f310a300806035504051301313020170d3735303130313133303030305a180f34303936"
       "303130313133303030305a302031123010060355040a13096c69627032702e696f310a300806035504051301"
       "313059301306072a8648ce3d020106082a8648ce3d030107034200040c901d423c831ca85e27c73c263ba132"
       "721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66a651691606d8173e55bd37"
       "e381569ea381c23081bf3081bc060a2b0601040183a25a01010481ad3081aa045f0803125b3059301306072a"
       "8648ce3d020106082a8648ce3d03010703420004bf30511f909414ebdd3242178fd290f093a551cf75c97315"
       "5de0bb5a96fedf6cb5d52da7563e794b512f66e60c7f55ba8a3acf3dd72a801980d205e8a1ad29f204473045"
       "0220064ea8124774caf8f50e57f436aa62350ce652418c019df5d98a3ac666c9386a022100aa59d704a931b5"
       "f72fb9222cb6cc51f954d04a4e2e5450f8805fe8918f71eaae300a06082a8648ce3d04030203470030440220"
       "799395b0b6c1e940a7e4484705f610ab51ed376f19ff9d7c16757cfbf61b8d4302206205c03fbb0f95205c77"
       "9be86581d3e31c01871ad5d1f3435bcf375cb0e5088a",
       "QmfXbAwNjJLXfesgztEHe8HwgVDCMMpZ9Eax1HYq6hn9uE"},
      {"secp256k1",
       "308201ba3082015fa0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a1309"
       "6c69627032702e696f310a300806035504051301313020170d3735303130313133303030305a180f34303936"
       "303130313133303030305a302031123010060355040a13096c69627032702e696f310a300806035504051301"
       "313059301306072a8648ce3d020106082a8648ce3d030107034200040c901d423c831ca85e27c73c263ba132"
       "721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66a651691606d8173e55bd37"
       "e381569ea38184308181307f060a2b0601040183a25a01010471306f0425080212210206dc6968726765b820"
       "f050263ececf7f71e4955892776c0970542efd689d2382044630440220145e15a991961f0d08cd15425bb95e"
       "c93f6ffa03c5a385eedc34ecf464c7a8ab022026b3109b8a3f40ef833169777eb2aa337cfb6282f188de0666"
       "d1bcec2a4690dd300a06082a8648ce3d0403020349003046022100e1a217eeef9ec9204b3f774a08b7084964"
       "6b6a1e6b8b27f93dc00ed58545d9fe022100b00dafa549d0f03547878338c7b15e7502888f6d45db387e5ae6"
       "b5d46899cef0",
       "16Uiu2HAkutTMoTzDw1tCvSRtu6YoixJwS46S1ZFxW8hSx9fWHiPs"},
      {"forged",
       "308201f73082019da0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a1309"
       "6c69627032702e696f310a300806035504051301313020170d3735303130313133303030305a180f34303936"
       "303130313133303030305a302031123010060355040a13096c69627032702e696f310a300806035504051301"
       "313059301306072a8648ce3d020106082a8648ce3d030107034200040c901d423c831ca85e27c73c263ba132"
       "721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66a651691606d8173e55bd37"
       "e381569ea381c23081bf3081bc060a2b0601040183a25a01010481ad3081aa045f0803125b3059301306072a"
       "8648ce3d020106082a8648ce3d03010703420004bf30511f909414ebdd3242178fd290f093a551cf75c97315"
       "5de0bb5a96fedf6cb5d52da7563e794b512f66e60c7f55ba8a3acf3dd72a801980d205e8a1ad29f204473045"
       "022100bb6e03577b7cc7a3cd1558df0da2b117dfdcc0399bc2504ebe7de6f65cade72802206de96e2a5be9b6"
       "202adba24ee0362e490641ac45c240db71fe955f2c5cf8df6e300a06082a8648ce3d04030203480030450221"
       "00e847f267f43717358f850355bdcabbefb2cfbf8a3c043b203a14788a092fe8db022027c1d04a2d41fd6b57"
       "a7e8b3989e470325de4406e52e084e34a3fd56eef0d0df",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = VerifyCertificateDER(hex(c.cert), std::time(nullptr));
    if (c.peer == nullptr) {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().message(), "libp2p extension signature is invalid");
      continue;
    }
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(PeerId::FromPublicKey(key.value()).ToBase58(), c.peer);
  }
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
  auto a = NewCredentials(id.GetPublic(), sign, now).value();
  auto b = NewCredentials(id.GetPublic(), sign, now).value();

  ASSERT_EQ(X509_get_ext_count(a.cert.get()), 1);
  X509_EXTENSION* ext = X509_get_ext(a.cert.get(), 0);
  char oid[64];
  OBJ_obj2txt(oid, sizeof(oid), X509_EXTENSION_get_object(ext), 1);
  EXPECT_EQ(std::string(oid), kExtensionOID);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 1);
  EXPECT_EQ(X509_get_version(a.cert.get()), X509_VERSION_3);

  EXPECT_EQ(EVP_PKEY_get_bits(a.key.get()), 256);
  EXPECT_TRUE(EVP_PKEY_is_a(a.key.get(), "EC"));
  EXPECT_EQ(EVP_PKEY_eq(a.key.get(), X509_get0_pubkey(a.cert.get())), 1);
  EXPECT_NE(EVP_PKEY_eq(a.key.get(), b.key.get()), 1);
  EXPECT_NE(
      ASN1_INTEGER_cmp(X509_get0_serialNumber(a.cert.get()), X509_get0_serialNumber(b.cert.get())),
      0);

  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(a.cert.get()),
                           X509_get0_notAfter(a.cert.get())),
            1);
  EXPECT_EQ(days, kValidityDays);
  EXPECT_EQ(secs, kValidityBackdate);
  EXPECT_TRUE(VerifyCertificate(a.cert.get(), now - kValidityBackdate + 1));
  EXPECT_FALSE(VerifyCertificate(a.cert.get(), now - kValidityBackdate - 1));
}

TEST(NewCredentials, FailsWhenTheHostKeyCannotSign) {
  auto id = crypto::Ed25519PrivateKey::Generate().value();
  auto r = NewCredentials(
      id.GetPublic(), [](BytesView) -> Result<Bytes> { return Error("key locked"); },
      std::time(nullptr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sign certificate key: key locked");
}

TEST(VerifyCertificate, RefusesEveryBrokenCertificate) {
  HostKey host = NewHostKey(crypto::KeyType::kEd25519);
  HostKey other = NewHostKey(crypto::KeyType::kEd25519);
  EVPKeyPtr stranger = test::NewCertKey();
  struct Case {
    const char* name;
    std::function<void(CertSpec&)> set;
    const char* error;  // null: accepted
  } cases[] = {
      {"valid", [](CertSpec&) {}, nullptr},
      {"expired", [](CertSpec& s) { s.not_before = -7200, s.not_after = -60; },
       "certificate has expired"},
      {"not yet valid", [](CertSpec& s) { s.not_before = 600; }, "certificate is not yet valid"},
      {"no libp2p extension", [](CertSpec& s) { s.extension = false; },
       "certificate lacks the libp2p public key extension"},
      {"extension twice", [](CertSpec& s) { s.twice = true; },
       "certificate carries the libp2p extension twice"},
      {"non-critical libp2p extension", [](CertSpec& s) { s.critical = false; }, nullptr},
      {"bad extension signature", [](CertSpec& s) { s.corrupt_signature = true; },
       "libp2p extension signature is invalid"},
      {"signed by another host key", [&](CertSpec& s) { s.sign_as = &other; },
       "libp2p extension signature is invalid"},
      {"extension not a SignedKey",
       [](CertSpec& s) {
         s.extension_value = Bytes{0x04, 0x00};
       },
       "libp2p extension: malformed SignedKey: unexpected tag"},
      {"extension key not a protobuf key",
       [](CertSpec& s) {
         s.extension_value = EncodeSignedKey({{0x08, 0x07}, {1}});
       },
       "libp2p extension key: "},
      {"unknown critical extension",
       [](CertSpec& s) { s.other_extension = "1.2.3.4.5", s.other_critical = true; },
       "certificate has an unknown critical extension 1.2.3.4.5"},
      {"unknown non-critical extension", [](CertSpec& s) { s.other_extension = "1.2.3.4.5"; },
       nullptr},
      {"critical key usage",
       [](CertSpec& s) { s.other_extension = "2.5.29.15", s.other_critical = true; },
       "certificate has an unknown critical extension 2.5.29.15"},
      {"signed by another key", [&](CertSpec& s) { s.cert_signer = stranger.get(); },
       "certificate self-signature is invalid"},
      {"issuer is not the subject", [](CertSpec& s) { s.other_issuer = true; },
       "certificate is not self-issued"},
  };
  const std::time_t now = std::time(nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CertSpec spec;
    c.set(spec);
    EVPKeyPtr key = test::NewCertKey();
    X509Ptr cert = test::BuildCert(host, key.get(), spec, now);
    auto r = VerifyCertificateDER(test::DER(cert.get()), now);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r.value(), host.pub);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrorKind::kProtocol));
    EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << r.error().message();
  }
}

TEST(VerifyCertificate, RefusesBytesThatAreNotOneCertificate) {
  HostKey host = NewHostKey(crypto::KeyType::kEd25519);
  EVPKeyPtr key = test::NewCertKey();
  Bytes good = test::DER(test::BuildCert(host, key.get(), {}).get());
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes truncated(good.begin(), good.end() - 1);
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
  EXPECT_TRUE(VerifyCertificateDER(good, std::time(nullptr)));
}

}  // namespace
}  // namespace qov::libp2p::tls
