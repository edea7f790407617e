// "qov-discovery" messages from the topic: whatever arrives, HandleMessage (its bounded reading
// of the message, the announcement, query and response paths, with lookups of the seed corpus's
// peer and DID open) neither crashes nor lets the cache outgrow its bounds, and every
// "/qov/did/" entry for a did:key DID maps it to the peer that DID names. Each input arrives
// twice: signed by the peer of the seed records (relayed by a neighbour), then by that neighbour
// itself. The same bytes also go through the record reader and the response check.
#include <cstdint>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "pkg/discovery/gossip.h"
#include "pkg/libp2p/crypto/keys.h"

namespace {

using namespace qov;

// The peer and DID of the records in fuzz/corpus/discovery_message_fuzz/.
constexpr const char* kSeedPeer = "12D3KooWSkhV1UCjEVD6NzHfou9kLugfDSSCMRn1rTQaD9qE1x8e";
constexpr const char* kSeedDID = "did:key:zQebp7BscJUQ3i6Bru2oB6QZVTgVihmwzabKszXBZT7awYuae";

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

// A lookup of the seed DID or peer, ended by ctx.
boost::asio::awaitable<void> Ask(std::shared_ptr<discovery::GossipDiscovery> node, Context ctx,
                                 bool by_did) {
  if (by_did) {
    (void)co_await node->DiscoverByDID(ctx, kSeedDID);
  } else {
    (void)co_await node->DiscoverByPeerID(ctx, kSeedPeer);
  }
}

void Drain(boost::asio::io_context& io) {
  io.restart();
  io.poll();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const libp2p::PeerId self = NewPeer(), relay = NewPeer();
  static const libp2p::PeerId seed = libp2p::PeerId::Decode(kSeedPeer).value();
  static boost::asio::io_context io;
  discovery::GossipOptions opts;
  opts.max_cache_entries = 16;
  opts.max_cache_bytes = 16 << 10;
  opts.max_seen_announces = 4;
  auto node = discovery::NewGossipDiscovery(std::make_shared<NullPubSub>(), self, opts);

  // Open lookups, so that responses for their keys are considered.
  Context asking = Context::WithCancel(Context::Background());
  boost::asio::co_spawn(io, Ask(node, asking, true), boost::asio::detached);
  boost::asio::co_spawn(io, Ask(node, asking, false), boost::asio::detached);
  Drain(io);

  Bytes in(data, data + size);
  // Twice: the second copy meets the first one's seen mark and cache entries.
  for (const libp2p::PeerId* author : {&seed, &relay}) {
    boost::asio::co_spawn(io, node->HandleMessage(relay, *author, discovery::kDiscoveryTopic, in),
                          boost::asio::detached);
    Drain(io);
  }
  asking.Cancel();
  io.restart();
  io.run();

  if (node->CacheSize() > opts.max_cache_entries) std::abort();
  if (node->CacheBytes() > opts.max_cache_bytes) std::abort();
  for (const auto& [key, value] : node->DebugDumpCache()) {
    if (!key.starts_with(discovery::kDIDPrefix)) continue;
    auto owner = discovery::PeerIDForDID(key.substr(discovery::kDIDPrefix.size()));
    if (!owner) continue;  // not did:key: nothing to compare with
    auto full = node->PeekCache(key);
    if (!full || ToString(*full) != owner.value()) std::abort();
  }
  std::string text(data, data + size);
  (void)discovery::ParseIdentityFromJSON(text);
  (void)discovery::CheckResponse("/qov/peer/" + text.substr(0, 60), in, kSeedPeer);
  return 0;
}
