// Pubsub RPC frames from the network: the frame reader (length prefixes, bounds), RPC decoding
// with its count bounds, the strict checks of each message, and the router's bookkeeping fed
// whatever decodes. The first input byte sets the size of the pieces the rest is fed in, which
// must not change the frames that come out.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "pkg/libp2p/pubsub/pubsub.h"

using qov::Bytes;
using qov::BytesView;
namespace pubsub = qov::libp2p::pubsub;

namespace {

std::vector<std::string> Frames(BytesView in, size_t piece, bool* failed) {
  pubsub::FrameReader r(1 << 16);
  std::vector<std::string> out;
  for (size_t i = 0; i < in.size(); i += piece) {
    r.Feed(in.subspan(i, std::min(piece, in.size() - i)));
    for (;;) {
      auto f = r.Next();
      if (!f) {
        *failed = true;
        return out;
      }
      if (!f.value()) break;
      out.push_back(qov::ToString(*f.value()));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = size_t{data[0]} + 1;
  BytesView in(data + 1, size - 1);
  bool failed_whole = false, failed_split = false;
  auto whole = Frames(in, in.size() + 1, &failed_whole);
  auto split = Frames(in, piece, &failed_split);
  if (whole != split || failed_whole != failed_split) std::abort();

  static const auto self =
      qov::libp2p::PeerId::FromPublicKey(qov::libp2p::crypto::Ed25519PrivateKey::FromSeed(Bytes(32, 1)).value().GetPublic());
  static const auto peer =
      qov::libp2p::PeerId::FromPublicKey(qov::libp2p::crypto::Ed25519PrivateKey::FromSeed(Bytes(32, 2)).value().GetPublic());
  pubsub::Config cfg;
  cfg.limits.max_frame = 1 << 16;
  pubsub::GossipSub g(cfg, self, 1);
  auto now = pubsub::Clock::time_point() + std::chrono::hours(1);
  g.Join("t", now);
  g.AddPeer(peer, pubsub::PeerKind::kGossipSub11, true);
  for (const auto& f : whole) {
    auto rpc = pubsub::DecodeRPC(qov::AsBytes(f), cfg.limits);
    if (!rpc) {
      g.ReportMalformed(peer);
      continue;
    }
    for (const auto& c : g.HandleRPC(peer, rpc.value(), now)) {
      if (pubsub::VerifySignature(*c.msg, c.info.key)) {
        g.Accept(c, now);
      } else {
        g.Reject(c);
      }
    }
    now += std::chrono::milliseconds(300);
    g.Heartbeat(now);
    for (const auto& p : g.TakeDirty()) {
      auto out = g.TakePending(p);
      for (const auto& part : pubsub::SplitRPC(std::move(out), cfg.limits.max_frame)) {
        // Every frame we would send fits the bound unless it carries a single entry.
        size_t entries = part.subscriptions_size() + part.publish_size();
        if (part.has_control()) {
          const auto& c = part.control();
          entries += c.ihave_size() + c.iwant_size() + c.graft_size() + c.prune_size();
        }
        if (entries > 1 && part.ByteSizeLong() > cfg.limits.max_frame) std::abort();
      }
    }
  }
  return 0;
}
