// "qov-discovery" messages from the topic: whatever arrives, HandleMessage neither crashes nor
// lets the cache outgrow its bound, and every "/qov/did/" entry it keeps maps a DID to the peer
// that DID names. The same bytes also go through the record reader and the response check.
#include <cstdint>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "pkg/discovery/gossip.h"
#include "pkg/libp2p/crypto/keys.h"

namespace {

using namespace qov;

class NullPubSub : public discovery::PubSubAdapter {
 public:
  boost::asio::awaitable<Result<void>> Publish(Context, std::string, Bytes) override { co_return Ok(); }
  boost::asio::awaitable<Result<void>> PublishJSON(Context, std::string, nlohmann::ordered_json) override {
    co_return Ok();
  }
};

libp2p::PeerId NewPeer() {
  return libp2p::PeerId::FromPublicKey(libp2p::crypto::Ed25519PrivateKey::Generate().value().GetPublic());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const libp2p::PeerId self = NewPeer(), from = NewPeer();
  static boost::asio::io_context io;
  discovery::GossipOptions opts;
  opts.max_cache_entries = 16;
  opts.max_seen_announces = 4;
  auto node = discovery::NewGossipDiscovery(std::make_shared<NullPubSub>(), self, opts);
  Bytes in(data, data + size);
  // Twice: the second copy meets the first one's seen mark and cache entries.
  for (int i = 0; i < 2; i++) {
    boost::asio::co_spawn(io, node->HandleMessage(from, discovery::kDiscoveryTopic, in), boost::asio::detached);
    io.restart();
    io.run();
  }
  if (node->CacheSize() > opts.max_cache_entries) std::abort();
  for (const auto& [key, value] : node->DebugDumpCache()) {
    if (!key.starts_with(discovery::kDIDPrefix)) continue;
    auto owner = discovery::PeerIDForDID(key.substr(discovery::kDIDPrefix.size()));
    auto full = node->PeekCache(key);
    if (!owner || !full || ToString(*full) != owner.value()) std::abort();
  }
  std::string text(data, data + size);
  (void)discovery::ParseIdentityFromJSON(text);
  (void)discovery::CheckResponse("/qov/peer/" + text.substr(0, 60), in);
  return 0;
}
