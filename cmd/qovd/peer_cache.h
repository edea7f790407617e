// The node's use of its peer cache at start-up and shutdown, and the start-up checks that the
// identity on disk and the host's key are the node's own.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "pkg/identity/did.h"
#include "pkg/p2p/host.h"
#include "pkg/peerstore/persistent.h"

namespace qov::cmd {

// Opens the peer cache in data_dir and logs "📂 Persistent peerstore: %d cached peers". A
// cache that cannot be opened logs "⚠️ Persistent peerstore init failed: %v"; an unreadable
// file is then moved aside as peerstore.json.bad and the node runs with an empty cache that the
// next save writes. Returns null only when even that fails.
std::shared_ptr<peerstore::PersistentPeerstore> LoadPeerCache(const std::string& data_dir);

struct RestoreOptions {
  std::chrono::steady_clock::duration dial_limit = std::chrono::seconds(10);
  std::chrono::steady_clock::duration pause = std::chrono::seconds(2);
};

// Dials every cached peer on a task of its own, each bounded by dial_limit from its start and
// by nothing else (the tasks may outlive start-up), logging "🔗 Restored connection to %s" on
// success only. With at least one record it first logs "🔗 Restoring %d cached peer
// connections..." and returns after the pause; with none it returns at once. On the network
// thread.
boost::asio::awaitable<void> RestoreCachedPeers(std::shared_ptr<p2p::Host> host,
                                                const peerstore::PersistentPeerstore& cache,
                                                RestoreOptions opts = {});

// Shutdown: after the caller has added the connected peers, writes the cache and logs
// "📂 Peerstore saved (%d peers)" with the whole cache's count, or "⚠️ Final peerstore save
// failed: %v".
void SavePeerCacheAtShutdown(peerstore::PersistentPeerstore& cache);

// Logs "Identity persisted to %s" when the file at path holds this identity, otherwise one
// "⚠️ Identity not persisted to %s: %v" line.
void LogIdentityPersisted(const std::string& path, const identity::QOVIdentity& id);

// Logs one "⚠️" line naming both peer IDs when the host does not run on the identity's key.
void WarnOnHostKeyMismatch(const p2p::Host& host, const identity::QOVIdentity& id);

}  // namespace qov::cmd
