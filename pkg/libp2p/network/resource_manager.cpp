#include "pkg/libp2p/network/resource_manager.h"

#include <fmt/format.h>

namespace qov::libp2p::network {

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

Result<void> ResourceManager::OpenConnection(const PeerId& peer, bool inbound) {
  QOV_TRY(check(cfg_.system, system_, true, inbound, "system"));
  Usage& pu = peers_[peer];
  if (auto r = check(cfg_.peer_default, pu, true, inbound, "peer"); !r) {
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

void ResourceManager::CloseStream(const PeerId& peer, bool inbound) {
  (inbound ? system_.streams_in : system_.streams_out)--;
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  (inbound ? it->second.streams_in : it->second.streams_out)--;
  if (it->second.Empty()) peers_.erase(it);
}

}  // namespace qov::libp2p::network
