// Identify messages from the network: the stream reader (length prefixes, bounds, merging) and
// the checks of what a peer claims. The first input byte sets the size of the pieces the
// rest is fed in, which must not change the outcome.
#include <cstdint>
#include <cstdlib>

#include "pkg/libp2p/protocol/identify/codec.h"

using qov::Bytes;
using qov::BytesView;
namespace identify = qov::libp2p::identify;

namespace {

const qov::libp2p::crypto::PublicKey& Key() {
  static const auto key =
      qov::libp2p::crypto::Ed25519PrivateKey::FromSeed(Bytes(32, 0x11)).value().GetPublic();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = size_t{data[0]} + 1;
  BytesView in(data + 1, size - 1);

  identify::Reader whole;
  auto whole_fed = whole.Feed(in);
  identify::Reader split;
  qov::Result<void> split_fed = qov::Ok();
  for (size_t i = 0; i < in.size() && split_fed; i += piece) {
    split_fed = split.Feed(in.subspan(i, std::min(piece, in.size() - i)));
  }
  if (bool(whole_fed) != bool(split_fed)) std::abort();
  if (!whole_fed) return 0;
  auto merged = whole.Finish();
  auto merged_split = split.Finish();
  if (bool(merged) != bool(merged_split)) std::abort();
  if (!merged) return 0;
  if (merged.value() != merged_split.value()) std::abort();
  if (merged.value().size() > identify::kMaxMessageSize) std::abort();

  auto peer = qov::libp2p::PeerId::FromPublicKey(Key());
  auto info = identify::DecodeInfo(merged.value(), peer);
  if (!info) return 0;
  const auto& i = info.value();
  if (i.public_key && *i.public_key != Key()) std::abort();
  if (i.listen_addrs.size() > identify::kMaxListenAddrs) std::abort();
  if (i.protocols.size() > identify::kMaxProtocols) std::abort();

  // What we decoded encodes and decodes to the same.
  identify::LocalInfo again;
  again.public_key = Key();
  again.agent_version = i.agent_version.value_or("");
  again.protocol_version = i.protocol_version.value_or("");
  again.listen_addrs = i.listen_addrs;
  again.protocols = i.protocols;
  again.observed_addr = i.observed_addr;
  again.signed_peer_record = i.signed_peer_record;
  auto back = identify::DecodeStream(identify::EncodeMessage(again), peer);
  if (!back) {
    // Only the size bound may refuse it: the rest was accepted once already.
    if (!is(back.error(), qov::ErrorKind::kLimit)) std::abort();
    return 0;
  }
  if (back.value().listen_addrs != i.listen_addrs || back.value().protocols != i.protocols ||
      back.value().observed_addr != i.observed_addr) {
    std::abort();
  }
  return 0;
}
