// AutoNAT v2 messages from the network, in both roles. Whatever a peer sends: a server dials at
// most one address, only a public TCP one that names no other peer, and prices an IP other than
// the observed one within its bounds; a client answers only with data within its bound or a
// verdict, and calls nothing reachable without its nonce.
#include <cstdint>
#include <cstdlib>

#include "pkg/libp2p/crypto/keys.h"
#include "pkg/libp2p/protocol/autonat/client_state.h"
#include "pkg/libp2p/protocol/autonat/server_state.h"

using qov::Bytes;
namespace autonat = qov::libp2p::autonat;
using qov::libp2p::Multiaddr;
using qov::libp2p::PeerId;

namespace {

const PeerId& Peer() {
  static const auto id = PeerId::FromPublicKey(
      qov::libp2p::crypto::Ed25519PrivateKey::FromSeed(Bytes(32, 0x33)).value().GetPublic());
  return id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  autonat::pb::Message m;
  if (!m.ParseFromArray(data, static_cast<int>(size))) return 0;

  autonat::ServerConfig cfg;
  autonat::RateLimiter limiter(60, 12, std::chrono::minutes(1));
  auto observed = Multiaddr::FromString("/ip4/198.18.0.9/tcp/4001").value();
  auto d = autonat::Decide(m, Peer(), observed, cfg, limiter, autonat::Clock::now(),
                           [](uint64_t lo, uint64_t hi) { return hi; });
  if (d) {
    if (auto* plan = std::get_if<autonat::DialPlan>(&d.value())) {
      if (plan->idx >= static_cast<uint32_t>(m.dialrequest().addrs_size())) std::abort();
      if (!cfg.policy.IsPublicTcp(plan->addr)) std::abort();
      if (auto p = plan->addr.TrailingPeerId(); p && *p != Peer()) std::abort();
      if (plan->dial_data != 0 && plan->dial_data != cfg.dial_data_max) std::abort();
      if ((plan->dial_data == 0) != (autonat::IpOf(plan->addr) == autonat::IpOf(observed)))
        std::abort();
    }
  }
  autonat::DialDataCounter counter(30'000);
  (void)counter.Feed(m);

  for (bool nonce_seen : {false, true}) {
    autonat::ClientRequest req(observed, 1, 100'000);
    if (nonce_seen) req.NonceSeen();
    auto step = req.OnMessage(m);
    if (!step) continue;
    if (auto* send = std::get_if<autonat::ClientRequest::SendData>(&step.value())) {
      if (send->bytes > 100'000) std::abort();
    } else {
      auto& answer = std::get<autonat::ClientRequest::Answer>(step.value());
      if (answer.outcome == autonat::Outcome::kReachable && !nonce_seen) std::abort();
    }
  }
  return 0;
}
