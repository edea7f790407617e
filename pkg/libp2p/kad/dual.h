// The dual DHT: the wide-area DHT ("/ipfs/kad/1.0.0", peers with public addresses) and the
// local-network DHT ("/ipfs/lan/kad/1.0.0", peers with private or loopback addresses) on one
// host. Puts and provides go to both; gets and lookups ask both at once and take the best
// answer. Runs on the host's executor, like each half.
#pragma once

#include <memory>

#include "pkg/libp2p/kad/dht.h"

namespace qov::libp2p::kad {

struct DualConfig {
  Mode mode = Mode::kAuto;  // for both halves
  std::vector<PeerAddrInfo> bootstrap_peers;
  // Tests on loopback: the wide-area DHT takes loopback addresses as public ones.
  bool wan_accepts_loopback = false;
  // Applied to both halves after the settings above (protocol and filter are then set again).
  Config base;
};

class Dual {
 public:
  // Errors: the halves' ("create wide-area DHT: ...", "create local DHT: ...").
  static Result<std::shared_ptr<Dual>> New(Host& host, DualConfig config);
  ~Dual();

  // Both halves; an error only when both fail (the wide-area one's).
  Task<void> Bootstrap(Context ctx);
  // The first half that finds the peer.
  Task<PeerAddrInfo> FindPeer(Context ctx, PeerId p);
  // The wide-area answer, or the local one when the wide-area DHT has no peers.
  Task<std::vector<PeerId>> GetClosestPeers(Context ctx, Bytes key);
  // Success when either half stored it; a record refused by the validators fails at once.
  Task<void> PutValue(Context ctx, std::string key, Bytes value);
  // The best value either half found.
  Task<Bytes> GetValue(Context ctx, std::string key);
  Task<void> Provide(Context ctx, Bytes key);
  Task<std::vector<PeerAddrInfo>> FindProviders(Context ctx, Bytes key, size_t max);
  void Close();

  DHT& WAN() { return *wan_; }
  DHT& LAN() { return *lan_; }

 private:
  Dual(std::shared_ptr<DHT> wan, std::shared_ptr<DHT> lan, asio::any_io_executor ex,
       std::shared_ptr<const Validator> validator)
      : wan_(std::move(wan)), lan_(std::move(lan)), ex_(ex), validator_(std::move(validator)) {}

  std::shared_ptr<DHT> wan_, lan_;
  asio::any_io_executor ex_;
  std::shared_ptr<const Validator> validator_;
};

}  // namespace qov::libp2p::kad
