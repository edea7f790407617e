/*
 * Keeps running counts of connections and streams and refuses one more when it would pass a limit.
 * An inbound connection goes through AdmitInbound, then EndHandshake and OpenConnection, and
 * through CloseConnection and ReleaseInbound when it ends. Each successful reservation needs its
 * matching release, since the counts have no other way down. Streams go through the same check as
 * connections, first for the whole system and then for the peer.
 */
#include "pkg/libp2p/network/resource_manager.h"

#include <algorithm>

#include <fmt/format.h>

namespace qov::libp2p::network {

// Asks whether one more fits and changes nothing: with a limit of 2, a count of 1 passes and 2
// fails. The caller raises the counts itself once both scopes have agreed.
Result<void> ResourceManager::check(const Limits& l, const Usage& u, bool conn, bool inbound,
                                    const char* scope) {
  auto fail = [&](const char* what) -> Result<void> {
    return Error(fmt::format("resource limit exceeded: {} {}", scope, what), ErrorKind::kLimit);
  };
  if (conn) {
    if (u.conns_in + u.conns_out + 1 > l.conns) return fail("connections");
    if (inbound && u.conns_in + 1 > l.conns_inbound) return fail("inbound connections");
    if (!inbound && u.conns_out + 1 > l.conns_outbound) return fail("outbound connections");
    if (u.conns_in + u.conns_out + 1 > l.fd) return fail("file descriptors");
  } else {
    if (u.streams_in + u.streams_out + 1 > l.streams) return fail("streams");
    if (inbound && u.streams_in + 1 > l.streams_inbound) return fail("inbound streams");
    if (!inbound && u.streams_out + 1 > l.streams_outbound) return fail("outbound streams");
  }
  return Ok();
}

LimitConfig LimitConfig::ForOpenFiles(uint64_t open_files) {
  LimitConfig c;
  // 1,024 descriptors give 512 and 65,536 give 4,096; the minimum also keeps the cast in range.
  c.system.conns_inbound = static_cast<int64_t>(std::min<uint64_t>(4096, open_files / 2));
  c.transient.conns = 256;
  c.inbound_conns_per_ip = 128;
  c.peer_default.streams_inbound = 2048;
  return c;
}

Result<void> ResourceManager::AdmitInbound(const AddrKey& addr) {
  auto refuse = [&](const char* scope, const char* what) -> Result<void> {
    refused_inbound_++;
    return Error(fmt::format("resource limit exceeded: {} {}", scope, what), ErrorKind::kLimit);
  };
  // Established inbound connections are counted by OpenConnection; the ones admitted and still
  // in their handshake are the transient scope.
  if (system_.conns_in + transient_ + 1 > cfg_.system.conns_inbound) {
    return refuse("system", "inbound connections");
  }
  if (transient_ + 1 > cfg_.transient.conns) return refuse("transient", "connections");
  auto it = per_addr_.find(addr);
  // Looked up with find, not operator[], so a refused address leaves no entry behind.
  int64_t held = it == per_addr_.end() ? 0 : it->second;
  if (held + 1 > cfg_.inbound_conns_per_ip) return refuse("address", "inbound connections");
  transient_++;
  per_addr_[addr] = held + 1;
  return Ok();
}

void ResourceManager::EndHandshake() {
  if (transient_ > 0) transient_--;
}

void ResourceManager::ReleaseInbound(const AddrKey& addr) {
  auto it = per_addr_.find(addr);
  if (it == per_addr_.end()) return;
  // Erasing at zero keeps only addresses that still hold a connection.
  if (--it->second <= 0) per_addr_.erase(it);
}

Result<void> ResourceManager::OpenConnection(const PeerId& peer, bool inbound) {
  // The system check comes first, so its refusal leaves peers_ untouched.
  QOV_TRY(check(cfg_.system, system_, true, inbound, "system"));
  Usage& pu = peers_[peer];
  if (auto r = check(cfg_.peer_default, pu, true, inbound, "peer"); !r) {
    // operator[] made an entry if the peer was unknown; drop it again when nothing is counted
    // there. pu dangles after this.
    if (pu.Empty()) peers_.erase(peer);
    return r;
  }
  (inbound ? system_.conns_in : system_.conns_out)++;
  (inbound ? pu.conns_in : pu.conns_out)++;
  return Ok();
}

void ResourceManager::CloseConnection(const PeerId& peer, bool inbound) {
  (inbound ? system_.conns_in : system_.conns_out)--;
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  (inbound ? it->second.conns_in : it->second.conns_out)--;
  // An entry with streams still counted stays until CloseStream brings it to zero.
  if (it->second.Empty()) peers_.erase(it);
}

Result<void> ResourceManager::OpenStream(const PeerId& peer, bool inbound) {
  QOV_TRY(check(cfg_.system, system_, false, inbound, "system"));
  Usage& pu = peers_[peer];
  if (auto r = check(cfg_.peer_default, pu, false, inbound, "peer"); !r) {
    if (pu.Empty()) peers_.erase(peer);
    return r;
  }
  (inbound ? system_.streams_in : system_.streams_out)++;
  (inbound ? pu.streams_in : pu.streams_out)++;
  return Ok();
}

// inbound must match the value given to OpenStream, or the wrong counter drops.
void ResourceManager::CloseStream(const PeerId& peer, bool inbound) {
  (inbound ? system_.streams_in : system_.streams_out)--;
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  (inbound ? it->second.streams_in : it->second.streams_out)--;
  if (it->second.Empty()) peers_.erase(it);
}

}  // namespace qov::libp2p::network
