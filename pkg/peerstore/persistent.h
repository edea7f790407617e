// PersistentPeerstore: a small cache of peers the node was connected to, with their addresses,
// kept in <data dir>/peerstore.json so that a restarted node can dial them again.
//
// File (pretty-printed, two-space indent, no trailing newline, mode 0644):
//   {"version": 1, "peers": {"<peer id>": {"id": ..., "addrs": [...], "last_seen": ms}, ...},
//    "saved_at": ms}
// with the peers in ascending byte order of their keys. "version" is kept as read (1 for a new
// store); every key is always written ("peers" as {} when empty, "addrs" as [] when empty).
//
// Bounds (the host's address book, which other peers fill, feeds the cache): at most max_peers
// entries, the least recently written dropped first; at most max_addrs addresses per peer and
// max_addr_bytes of text per address (longer ones are left out); the file is read only when it
// holds at most max_file_bytes.
//
// Threads: every operation may be called from any thread. AddPeer, RemovePeer, Clear and Save
// take the lock exclusively (Save writes the file under it, so call it off the network
// thread); GetPeers and Count share it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/libp2p/multiformats/multiaddr.h"
#include "pkg/libp2p/multiformats/peer_id.h"
#include "pkg/util/error.h"

namespace qov::peerstore {

inline constexpr const char* kPeerstoreFile = "peerstore.json";

// One cached peer.
struct PeerData {
  std::string ID;                      // "id": the peer ID text
  std::vector<std::string> Addresses;  // "addrs": multiaddr texts, transport part only
  int64_t LastSeen = 0;                // "last_seen": Unix ms when the entry was written
};

// The whole file.
struct PeerstoreData {
  int64_t Version = 1;                    // "version"
  std::map<std::string, PeerData> Peers;  // "peers", keyed by peer ID text (byte order)
  int64_t SavedAt = 0;                    // "saved_at": Unix ms of the last save
};

struct PeerstoreOptions {
  size_t max_peers = 1000;
  size_t max_addrs = 16;
  size_t max_addr_bytes = 512;
  size_t max_file_bytes = 8 << 20;
  // Unix time in milliseconds; the system clock when empty.
  std::function<int64_t()> now_ms;
};

class PersistentPeerstore {
 public:
  // Use NewPersistentPeerstore.
  PersistentPeerstore(std::string file_path, PeerstoreData data, PeerstoreOptions opts);

  // Replaces the peer's entry with these addresses and the current time; an empty address list
  // changes nothing. When the cache is full, the entry written longest ago makes room.
  void AddPeer(const libp2p::PeerId& id, const std::vector<libp2p::Multiaddr>& addrs);
  void AddPeer(const libp2p::PeerAddrInfo& info) { AddPeer(info.id, info.addrs); }
  // Every entry whose "id" decodes, in no particular order, with the addresses that parse (cut
  // before a "/p2p/" component); also entries left with no address. Never fails.
  std::vector<libp2p::PeerAddrInfo> GetPeers() const;
  // Entries, also those GetPeers leaves out.
  size_t Count() const;
  // Writes peerstore.json.tmp (flushed to disk), renames it over peerstore.json and flushes
  // the directory. Errors: "marshal: ...", "write tmp: ...", "rename: ..." (the temporary file
  // is then left behind); the previous file stays intact on failure.
  Result<void> Save();
  // Forgets the peer (nothing when it is not cached).
  void RemovePeer(const libp2p::PeerId& id);
  // Forgets every peer; the next Save writes an empty table.
  void Clear();

  const std::string& FilePath() const { return filePath_; }
  // A copy of the cached content.
  PeerstoreData Data() const;

 private:
  int64_t now() const;
  // Drops the oldest entries past max_peers (mu_ held exclusively).
  void trim();

  mutable std::shared_mutex mu_;
  std::string filePath_;
  PeerstoreData data_;
  PeerstoreOptions opts_;
  // Write order of the entries: a sequence number per key, oldest first in byOrder_.
  uint64_t seq_ = 0;
  std::map<std::string, uint64_t> orderOf_;
  std::map<uint64_t, std::string> byOrder_;
};

// Opens the cache in data_dir. A missing file gives an empty store (version 1). Errors:
// "load peerstore: <reason>" for a file that cannot be read, is over max_file_bytes, is not
// JSON within bounds, or holds a value of the wrong type.
Result<std::shared_ptr<PersistentPeerstore>> NewPersistentPeerstore(const std::string& data_dir,
                                                                    PeerstoreOptions opts = {});

// Moves an unreadable peerstore.json aside as peerstore.json.bad (replacing an older one) and
// returns an empty store on the same path, which the next Save fills. Error: "rename: ...".
Result<std::shared_ptr<PersistentPeerstore>> ResetPersistentPeerstore(const std::string& data_dir,
                                                                      PeerstoreOptions opts = {});

// The JSON text Save writes.
std::string MarshalPeerstore(const PeerstoreData& data);

}  // namespace qov::peerstore
