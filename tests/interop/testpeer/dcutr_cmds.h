// The test peer's hole punching (--services dcutr, with circuit): the /libp2p/dcutr service,
// with loopback addresses accepted since interop tests run on 127.0.0.1, and one event per
// hole punch:
//   {"event":"holepunch","peer","initiator":bool,"ok":bool,"attempts":n,
//    "relayedToDirectMs":n (when ok),"error" (when not),
//    "direct":[{"remoteAddr","outbound"} of each direct connection to the peer; outbound: we
//    dialed it, which for a simultaneous open both sides did]}
#pragma once

#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "pkg/libp2p/host/basic_host.h"
#include "pkg/libp2p/protocol/dcutr/dcutr.h"

namespace qov::testpeer {

std::shared_ptr<libp2p::dcutr::Service> StartDcutr(
    std::shared_ptr<libp2p::host::BasicHost> host,
    std::function<void(const nlohmann::ordered_json&)> emit);

}  // namespace qov::testpeer
