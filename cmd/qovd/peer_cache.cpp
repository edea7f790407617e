/*
 * Loads the peer cache at start-up, redials its peers and writes it back at shutdown, and compares
 * the identity file and the host's key with the identity in use. One cache object passes through
 * all of this: the restore reads it, and the final save expects the connected peers to have been
 * added already. Failed results are logged rather than returned, so the node can go on without
 * them.
 */
#include "cmd/qovd/peer_cache.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/util/log.h"

namespace qov::cmd {

namespace asio = boost::asio;

std::shared_ptr<peerstore::PersistentPeerstore> LoadPeerCache(const std::string& data_dir) {
  auto opened = peerstore::NewPersistentPeerstore(data_dir);
  if (opened) {
    Log("📂 Persistent peerstore: {} cached peers", opened.value()->Count());
    return opened.value();
  }
  Log("⚠️ Persistent peerstore init failed: {}", opened.error().message());
  // The file stays for a look, under another name; the next save writes a fresh one.
  auto fresh = peerstore::ResetPersistentPeerstore(data_dir);
  // Null tells the node that it has no cache: it then skips both the restore and the final save.
  if (!fresh) {
    Log("⚠️ Persistent peerstore not reset: {}", fresh.error().message());
    return nullptr;
  }
  Log("📂 Unreadable peerstore moved to {}.bad; starting with an empty peer cache",
      fresh.value()->FilePath());
  return fresh.value();
}

asio::awaitable<void> RestoreCachedPeers(std::shared_ptr<p2p::Host> host,
                                         const peerstore::PersistentPeerstore& cache,
                                         RestoreOptions opts) {
  auto peers = cache.GetPeers();
  if (peers.empty()) co_return;
  Log("🔗 Restoring {} cached peer connections...", peers.size());
  auto ex = co_await asio::this_coro::executor;
  // Captures nothing and takes its arguments by value, so they live in the coroutine's frame after
  // this function has returned.
  auto dial = [](std::shared_ptr<p2p::Host> host, libp2p::PeerAddrInfo info,
                 std::chrono::steady_clock::duration limit) -> asio::awaitable<void> {
    // Measured from this task's start, and independent of the root context.
    Context ctx = Context::WithTimeout(Context::Background(), limit);
    auto r = co_await host->Connect(ctx, info);
    if (r) Log("🔗 Restored connection to {}", libp2p::ShortPeerID(info.id.ToBase58()));
  };
  for (auto& info : peers) {
    // A dial that returns an error stays silent; only a thrown exception gets here, rethrown to
    // read its text.
    asio::co_spawn(ex, dial(host, std::move(info), opts.dial_limit), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& err) {
        Log("❌ restore dial failed: {}", err.what());
      }
    });
  }
  // A head start, not a wait for the dials: by default this returns after 2 seconds, while a dial
  // needing 5 goes on within its limit of 10.
  asio::steady_timer pause(ex, opts.pause);
  co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
}

void SavePeerCacheAtShutdown(peerstore::PersistentPeerstore& cache) {
  if (auto r = cache.Save(); !r) {
    Log("⚠️ Final peerstore save failed: {}", r.error().message());
    return;
  }
  Log("📂 Peerstore saved ({} peers)", cache.Count());
}

void LogIdentityPersisted(const std::string& path, const identity::QOVIdentity& id) {
  // Read back from disk because the entry routine ignores the result of saving. A readable file
  // with another DID or key also counts as not persisted.
  auto stored = identity::LoadIdentity(path);
  if (!stored) {
    Log("⚠️ Identity not persisted to {}: {}", path, stored.error().message());
    return;
  }
  if (stored.value().DID != id.DID || stored.value().PrivateKey != id.PrivateKey) {
    Log("⚠️ Identity not persisted to {}: the file holds {}, not {}", path, stored.value().DID,
        id.DID);
    return;
  }
  Log("Identity persisted to {}", path);
}

void WarnOnHostKeyMismatch(const p2p::Host& host, const identity::QOVIdentity& id) {
  std::string running = host.ID().ToBase58();
  if (running == id.PeerID) return;
  Log("⚠️ Host runs with peer ID {}, not the identity's {}: peers cannot reach this node under "
      "its DID",
      running, id.PeerID);
}

}  // namespace qov::cmd
