/*
 * Tests peer records, which list a peer's addresses under a sequence number and travel inside a
 * signed envelope. SealPeerRecord takes addresses and a key and yields wire bytes; OpenPeerRecord
 * checks the envelope, decodes the record and requires the signer to be the peer that the record
 * names. Sequence numbers come from TimestampSeq and must grow strictly, so that a later record
 * counts as newer. Bad records are sealed by hand with Seal, and records from another
 * implementation check the wire format.
 */
#include "pkg/libp2p/record/peer_record.h"

#include <gtest/gtest.h>

#include "pkg/libp2p/record/pb/peer_record.pb.h"

namespace qov::libp2p::record {
namespace {

crypto::Ed25519PrivateKey Key(uint8_t seed) {
  return crypto::Ed25519PrivateKey::FromSeed(Bytes(32, seed)).value();
}
// Derives the ID from the same seed as Key, so Peer(n) is the signer when Key(n) seals.
PeerId Peer(uint8_t seed) { return PeerId::FromPublicKey(Key(seed).GetPublic()); }
// Takes the value without checking for an error, so pass only addresses that are known to parse.
Multiaddr Addr(std::string_view s) { return Multiaddr::FromString(s).value(); }

TEST(PeerRecord, SealThenOpen) {
  std::vector<Multiaddr> addrs = {Addr("/ip4/198.18.0.5/tcp/4001"), Addr("/ip6/::1/tcp/4001")};
  Bytes wire = SealPeerRecord(addrs, Key(1));
  auto r = OpenPeerRecord(wire);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r.value().record.peer_id, Peer(1));
  EXPECT_EQ(r.value().record.addrs, addrs);
  EXPECT_GT(r.value().record.seq, 0u);
  // The opened result keeps the sealed bytes unchanged, so the record can be passed on with its
  // signature intact.
  EXPECT_EQ(r.value().envelope, wire);
  // A second record of the same peer is newer.
  auto r2 = OpenPeerRecord(SealPeerRecord(addrs, Key(1)));
  ASSERT_TRUE(r2);
  EXPECT_GT(r2.value().record.seq, r.value().record.seq);
}

TEST(PeerRecord, SeqGrowsAndFollowsTheClock) {
  // The bound below is 1577836800 seconds times 10^9, about 1.58 * 10^18, which fits in 64 bits. A
  // value in milliseconds or microseconds would fall short of it.
  uint64_t prev = TimestampSeq();
  // Unix nanoseconds: after 2020-01-01.
  EXPECT_GT(prev, 1577836800ull * 1000000000ull);
  for (int i = 0; i < 1000; ++i) {
    uint64_t next = TimestampSeq();
    // Calls in a tight loop can see the same clock reading, so the clock value alone would not
    // ensure this strict growth.
    ASSERT_GT(next, prev);
    prev = next;
  }
}

TEST(PeerRecord, UnmarshalSkipsUndecodableAddressesAndDuplicates) {
  // Filled in through the protobuf message because PeerRecord holds parsed Multiaddr values and
  // could not carry the undecodable entry.
  pb::PeerRecord msg;
  msg.set_peer_id(ToString(Peer(1).bytes()));
  msg.set_seq(7);
  msg.add_addresses()->set_multiaddr(ToString(Addr("/ip4/1.2.3.4/tcp/1").bytes()));
  msg.add_addresses()->set_multiaddr("\xff\xff\xff");
  msg.add_addresses()->set_multiaddr(ToString(Addr("/ip4/1.2.3.4/tcp/1").bytes()));
  auto r = PeerRecord::Unmarshal(AsBytes(msg.SerializeAsString()));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r.value().seq, 7u);
  // Three entries go in and one comes out: the second does not decode and the third repeats the
  // first. Neither makes the whole record fail.
  EXPECT_EQ(r.value().addrs, std::vector<Multiaddr>{Addr("/ip4/1.2.3.4/tcp/1")});
}

TEST(PeerRecord, RefusesBadRecords) {
  // Seals any record with any key, so the signer and the record's peer ID can disagree.
  // SealPeerRecord takes no peer ID and so offers no way to build that case.
  auto signed_by = [](const crypto::Ed25519PrivateKey& key, const PeerRecord& rec,
                      std::string_view domain = kPeerRecordDomain,
                      BytesView type = kPeerRecordPayloadType) {
    return Seal(domain, type, rec.Marshal(), key).Marshal();
  };
  PeerRecord of1{Peer(1), 5, {Addr("/ip4/198.18.0.1/tcp/4001")}};
  PeerRecord of2{Peer(2), 5, {Addr("/ip4/198.18.0.1/tcp/4001")}};
  PeerRecord crowded{Peer(1), 5, {}};
  // The <= adds one address more than the bound. Each gets its own port, so dropping duplicates
  // cannot bring the count back under it.
  for (size_t i = 0; i <= kMaxPeerRecordAddrs; ++i) {
    crowded.addrs.push_back(Addr("/ip4/198.18.0.1/tcp/" + std::to_string(1000 + i)));
  }
  pb::PeerRecord bad_id;
  bad_id.set_peer_id("not a multihash");
  Bytes tampered = signed_by(Key(1), of1);
  // The signature field ends the envelope and takes 66 bytes: tag, length and 64 bytes of
  // signature. Offset size - 70 is thus the fourth byte from the end of the payload.
  tampered[tampered.size() - 70] ^= 1;  // inside the payload, before the 64-byte signature

  struct Case {
    std::string name;
    Bytes wire;
    ErrorKind kind;
    std::string message;
  };
  // Each case passes the checks that come before the one it targets. The record signed by another
  // peer has a valid signature, and only comparing signer and peer ID refuses it. The oversize
  // input is all zeros, so kLimit shows that the size is checked before anything is parsed.
  std::vector<Case> cases = {
      {"signed by another peer", signed_by(Key(1), of2), ErrorKind::kPeerIDMismatch,
       "peer record signed by another peer"},
      {"wrong domain", signed_by(Key(1), of1, "libp2p-routing-state"), ErrorKind::kProtocol,
       "invalid envelope signature"},
      {"wrong payload type", signed_by(Key(1), of1, kPeerRecordDomain, Bytes{0x03, 0x02}),
       ErrorKind::kProtocol, "unexpected envelope payload type"},
      {"tampered", tampered, ErrorKind::kProtocol, "invalid envelope signature"},
      {"too many addresses", signed_by(Key(1), crowded), ErrorKind::kLimit,
       "too many addresses in peer record"},
      {"not a record",
       Seal(kPeerRecordDomain, kPeerRecordPayloadType, Bytes{0xff, 0xff}, Key(1)).Marshal(),
       ErrorKind::kProtocol, "malformed peer record"},
      {"invalid peer ID",
       Seal(kPeerRecordDomain, kPeerRecordPayloadType, AsBytes(bad_id.SerializeAsString()), Key(1))
           .Marshal(),
       ErrorKind::kProtocol, "invalid peer ID in peer record"},
      {"oversize", Bytes(kMaxEnvelopeSize + 1, 0), ErrorKind::kLimit, "envelope too large"},
  };
  for (const auto& c : cases) {
    auto r = OpenPeerRecord(c.wire);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(is(r.error(), c.kind)) << c.name << ": " << r.error().message();
    EXPECT_TRUE(r.error().message().starts_with(c.message))
        << c.name << ": " << r.error().message();
  }
}

TEST(PeerRecord, SealKeepsAtMostTheBound) {
  std::vector<Multiaddr> addrs;
  for (size_t i = 0; i < kMaxPeerRecordAddrs + 10; ++i) {
    addrs.push_back(Addr("/ip4/198.18.0.1/tcp/" + std::to_string(1000 + i)));
  }
  // OpenPeerRecord refuses a record above the bound, as the crowded case shows, so sealing has to
  // drop the ten extra addresses or the peer's own record would be unreadable to others.
  auto r = OpenPeerRecord(SealPeerRecord(addrs, Key(1)));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r.value().record.addrs.size(), kMaxPeerRecordAddrs);
}

// Records sealed by js-libp2p (@libp2p/peer-record): an Ed25519 key (seed 32 x 0x07) and a
// secp256k1 key, both listing /ip4/198.18.0.1/tcp/4001 and /ip6/::1/udp/4001/quic-v1 at seq
// 1234567.
TEST(PeerRecord, OpensRecordsSealedByJsLibp2p) {
  const char* kEd25519 =
      "0a2408011220ea4a6c63e29c520abef5507b132ec5f9954776aebebe7b92421eea691446d22c120203011a530a"
      "26002408011220ea4a6c63e29c520abef5507b132ec5f9954776aebebe7b92421eea691446d22c1087ad4b1a0a"
      "0a0804c6120001060fa11a190a17290000000000000000000000000000000191020fa1cd032a407e051c52c2ec"
      "a95146d186e7733f6c7b2210034ab66676d52ee6ae10988ec0f67d58808f0f9ee7031390d8f824e0fefb5c898b"
      "c4a061666981ed961f6189af04";
  const char* kSecp256k1 =
      "0a250802122103a6f5ef66ab2a9f111167d3802f04f718ff90c45c192f62c863b136834e58b9d6120203011a54"
      "0a2700250802122103a6f5ef66ab2a9f111167d3802f04f718ff90c45c192f62c863b136834e58b9d61087ad4b"
      "1a0a0a0804c6120001060fa11a190a17290000000000000000000000000000000191020fa1cd032a4630440220"
      "230c5d99fd355668fac66fd77923b55ee08ac88a51187e7f785505628379c3530220499db8505e56beab1fd8d1"
      "9322f857a6060d6d3efdf55077aa81f590c2d619b1";
  std::vector<Multiaddr> want = {Addr("/ip4/198.18.0.1/tcp/4001"),
                                 Addr("/ip6/::1/udp/4001/quic-v1")};
  // Both records go through the same checks, so the two key types must give the same sequence
  // number and the same addresses in the same order.
  for (const char* hex : {kEd25519, kSecp256k1}) {
    Bytes wire;
    ASSERT_TRUE(HexDecode(hex, &wire));
    auto r = OpenPeerRecord(wire);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r.value().record.seq, 1234567u);
    EXPECT_EQ(r.value().record.addrs, want);
    // One flipped bit in the signature and it no longer opens.
    wire.back() ^= 1;
    EXPECT_FALSE(OpenPeerRecord(wire));
  }
  Bytes ed;
  ASSERT_TRUE(HexDecode(kEd25519, &ed));
  // Key(7) uses the seed named above, so both implementations must derive the same peer ID from
  // it. The secp256k1 record has no such check because its private key is not available here.
  EXPECT_EQ(OpenPeerRecord(ed).value().record.peer_id, PeerId::FromPublicKey(Key(7).GetPublic()));
}

}  // namespace
}  // namespace qov::libp2p::record
