// Kademlia DHT messages and records from the network: frame splitting (the first input byte
// sets the size of the pieces, which must not change the outcome), message decoding with its
// bounds, the server's answer to whatever decodes, and record validation ("pk", "ipns" with its
// CBOR data, and refused namespaces) of every record and of the raw input.
#include <cstdint>
#include <cstdlib>

#include "pkg/libp2p/host/peerstore.h"
#include "pkg/libp2p/kad/cbor.h"
#include "pkg/libp2p/kad/handler.h"
#include "pkg/libp2p/kad/ipns.h"

using qov::Bytes;
using qov::BytesView;
namespace kad = qov::libp2p::kad;

namespace {

struct Server {
  Server()
      : self(qov::libp2p::PeerId::FromPublicKey(
            qov::libp2p::crypto::Ed25519PrivateKey::FromSeed(Bytes(32, 1)).value().GetPublic())),
        table(self, 20),
        validator(kad::NewStandardValidator()) {
    kad::Handler::Deps d;
    d.self = self;
    d.self_addrs = [] { return std::vector<qov::libp2p::Multiaddr>{}; };
    d.peers = &peers;
    d.table = &table;
    d.store = &store;
    d.validator = validator.get();
    d.filter = kad::AddrFilter{kad::AddrFilter::kLocal, false};
    handler = std::make_unique<kad::Handler>(std::move(d));
  }
  qov::libp2p::PeerId self;
  qov::libp2p::host::MemoryPeerstore peers;
  kad::RoutingTable table;
  kad::RecordStore store;
  std::shared_ptr<kad::NamespacedValidator> validator;
  std::unique_ptr<kad::Handler> handler;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static Server server;
  size_t piece = size_t{data[0]} + 1;
  BytesView in(data + 1, size - 1);
  kad::Limits limits;
  limits.max_message = 64 * 1024;
  auto now = std::chrono::system_clock::time_point{} + std::chrono::hours(480000);

  // Raw input as an IPNS record and as CBOR.
  (void)kad::cbor::DecodeMap(in);
  (void)kad::ValidateIPNSRecord(server.self.bytes(), in, kad::FromSystemTime(now));

  kad::FrameReader whole(limits.max_message), split(limits.max_message);
  whole.Feed(in);
  std::vector<Bytes> a, b;
  for (int i = 0; i < 1000; i++) {
    auto f = whole.Next();
    if (!f || !f.value()) break;
    a.emplace_back(f.value()->begin(), f.value()->end());
  }
  for (size_t i = 0; i < in.size(); i += piece) {
    split.Feed(in.subspan(i, std::min(piece, in.size() - i)));
    for (int j = 0; j < 1000; j++) {
      auto f = split.Next();
      if (!f || !f.value()) break;
      b.emplace_back(f.value()->begin(), f.value()->end());
    }
  }
  if (a != b) std::abort();

  for (const auto& body : a) {
    auto m = kad::DecodeMessage(body, limits);
    if (!m) continue;
    if (m.value().closer.size() > limits.max_closer_peers) std::abort();
    if (m.value().record) {
      const auto& r = *m.value().record;
      (void)server.validator->Validate(std::string(r.key.begin(), r.key.end()), r.value, now);
    }
    // Answers always re-encode and decode to the same thing.
    auto from = qov::libp2p::PeerId::FromPublicKey(
        qov::libp2p::crypto::Ed25519PrivateKey::FromSeed(Bytes(32, 2)).value().GetPublic());
    auto resp = server.handler->Handle(from, m.value(), now);
    if (resp && resp.value()) {
      auto back = kad::DecodeMessage(kad::EncodeBody(*resp.value()), kad::Limits{});
      if (!back || !(back.value() == *resp.value())) std::abort();
    }
  }
  server.store.Prune(now + std::chrono::hours(49));
  return 0;
}
