// Whether other peers can dial this host directly, as AutoNAT measures it. Auto-relay reserves
// relay slots only while it is kPrivate.
#pragma once

#include <string_view>

namespace qov::libp2p {

enum class Reachability { kUnknown, kPublic, kPrivate };

constexpr std::string_view ReachabilityName(Reachability r) {
  switch (r) {
    case Reachability::kPublic: return "public";
    case Reachability::kPrivate: return "private";
    case Reachability::kUnknown: break;
  }
  return "unknown";
}

}  // namespace qov::libp2p
