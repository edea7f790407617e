// The Noise handshake's parsers, fed from the network: the libp2p handshake payload (decode
// and signature check), and the responder and initiator state machines reading arbitrary
// handshake messages. The first input byte picks the target.
#include <cstdint>
#include <cstdlib>

#include "pkg/libp2p/security/noise/handshake.h"

using qov::Bytes;
using qov::BytesView;
namespace noise = qov::libp2p::noise;

namespace {

const qov::libp2p::crypto::Ed25519PrivateKey& Identity() {
  static const auto key = qov::libp2p::crypto::Ed25519PrivateKey::FromSeed(Bytes(32, 0x11)).value();
  return key;
}

noise::HandshakeOptions Options(bool initiator) {
  noise::HandshakeOptions o;
  o.initiator = initiator;
  o.identity = Identity();
  o.muxers = {"/yamux/1.0.0"};
  // Fixed keys keep runs reproducible.
  o.static_key = noise::DHKeyPair::FromPrivate(Bytes(32, 0x22));
  o.ephemeral = noise::DHKeyPair::FromPrivate(Bytes(32, 0x33));
  return o;
}

// Splits "2-byte big-endian length, message, rest" like a frame on the wire.
BytesView TakeFrame(BytesView* in) {
  if (in->size() < 2) {
    BytesView all = *in;
    *in = {};
    return all;
  }
  size_t len = std::min<size_t>((size_t{(*in)[0]} << 8) | (*in)[1], in->size() - 2);
  BytesView msg = in->subspan(2, len);
  *in = in->subspan(2 + len);
  return msg;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  BytesView in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {  // a payload claimed to sign this static key
      noise::DHPublicKey static_key = noise::DHKeyPair::FromPrivate(Bytes(32, 0x44)).pub;
      if (auto id = noise::VerifyPayload(in, static_key)) {
        // Only a real signature gets here; the peer must match the key it carried.
        if (id.value().peer != qov::libp2p::PeerId::FromPublicKey(id.value().key)) std::abort();
      }
      break;
    }
    case 1: {  // responder: message 1 from the input, our message 2, message 3 from the input
      noise::Handshake hs(Options(false));
      if (!hs.ReadMessage(TakeFrame(&in))) break;
      if (!hs.MyTurn()) std::abort();
      if (!hs.WriteMessage()) break;  // e.g. a low-order ephemeral key
      if (hs.ReadMessage(in)) {
        if (!hs.Done() || !hs.Finish()) std::abort();
      }
      break;
    }
    case 2: {  // initiator: our message 1, message 2 from the input
      noise::Handshake hs(Options(true));
      if (!hs.WriteMessage()) std::abort();
      if (hs.ReadMessage(in) && !hs.MyTurn()) std::abort();
      break;
    }
  }
  return 0;
}
