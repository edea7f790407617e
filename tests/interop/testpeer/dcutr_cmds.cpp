/*
 * Starts hole punching for the test peer and turns each result into one JSON event. The event
 * joins the outcome with the direct connections the host has at that moment.
 */
#include "tests/interop/testpeer/dcutr_cmds.h"

namespace qov::testpeer {

using namespace libp2p;

std::shared_ptr<dcutr::Service> StartDcutr(std::shared_ptr<host::BasicHost> host,
                                           std::function<void(const nlohmann::ordered_json&)> emit) {
  dcutr::Config cfg;
  cfg.policy.accept_loopback = true;
  auto s = dcutr::Service::New(*host, cfg);
  // A weak reference lets the host go away while the callback still exists; the event then carries
  // an empty "direct" list.
  std::weak_ptr<host::BasicHost> weak = host;
  s->OnResult([weak, emit](const dcutr::Outcome& r) {
    nlohmann::ordered_json j = {{"event", "holepunch"},
                                {"peer", r.peer.ToBase58()},
                                {"initiator", r.initiator},
                                {"ok", r.connected},
                                {"attempts", r.attempts}};
    if (r.connected) j["relayedToDirectMs"] = r.relayed_to_direct.count();
    if (!r.connected) j["error"] = r.error;
    nlohmann::ordered_json direct = nlohmann::ordered_json::array();
    if (auto h = weak.lock()) {
      for (auto& c : h->ConnsToPeer(r.peer)) {
        // A circuit component in the remote address marks a relayed connection, which isn't
        // direct.
        if (c.remote_addr.First(multiaddr_code::kP2pCircuit)) continue;
        direct.push_back({{"remoteAddr", c.remote_addr.ToString()}, {"outbound", c.outbound}});
      }
    }
    j["direct"] = direct;
    emit(j);
  });
  return s;
}

}  // namespace qov::testpeer
