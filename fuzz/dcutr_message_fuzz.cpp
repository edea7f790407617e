// Hole punching messages from the network: the decoder, the address filter and both roles of
// the exchange. Whatever a peer sends, a message keeps its bounds, what decodes encodes to the
// same, and no dial order names an address the filter refuses.
#include <cstdint>
#include <cstdlib>

#include "pkg/libp2p/crypto/keys.h"
#include "pkg/libp2p/protocol/dcutr/punch.h"

using qov::Bytes;
using qov::BytesView;
namespace dcutr = qov::libp2p::dcutr;

namespace {

const qov::libp2p::PeerId& Peer() {
  static const auto id = qov::libp2p::PeerId::FromPublicKey(
      qov::libp2p::crypto::Ed25519PrivateKey::FromSeed(Bytes(32, 0x22)).value().GetPublic());
  return id;
}

void CheckDial(const dcutr::Step& s, const dcutr::AddrPolicy& policy) {
  if (!s.dial) return;
  if (s.dial->empty() || s.dial->size() > dcutr::kMaxDialAddrs) std::abort();
  for (const auto& a : *s.dial) {
    if (!policy.Punchable(a, Peer())) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BytesView in(data, size);
  auto m = dcutr::DecodeMessage(in);
  if (m) {
    if (m.value().addrs.size() > dcutr::kMaxAddrsPerMessage) std::abort();
    auto again = dcutr::DecodeMessage(dcutr::EncodeMessage(m.value()));
    if (!again || again.value().type != m.value().type || again.value().addrs != m.value().addrs) {
      std::abort();
    }
  }
  auto own = qov::libp2p::Multiaddr::FromString("/ip4/198.18.0.1/tcp/4001").value();
  for (bool loopback : {false, true}) {
    dcutr::AddrPolicy policy{.accept_loopback = loopback};
    auto t0 = dcutr::Clock::time_point() + std::chrono::seconds(1);
    dcutr::Punch initiator(dcutr::Punch::Role::kInitiator, Peer(), {own}, policy);
    initiator.Start(t0);
    CheckDial(initiator.OnMessage(in, t0 + std::chrono::milliseconds(10)), policy);
    dcutr::Punch responder(dcutr::Punch::Role::kResponder, Peer(), {own}, policy);
    responder.Start(t0);
    auto s = responder.OnMessage(in, t0);
    CheckDial(s, policy);
    if (!s.failed)
      CheckDial(responder.OnMessage(dcutr::EncodeMessage({dcutr::Message::kSync, {}}), t0), policy);
  }
  return 0;
}
