// The server side of the DHT: the answer to each request (pure, below) and the driver that
// serves one inbound stream (requests one after another until the peer closes its side).
//
//   FIND_NODE      closer peers to the key (ourselves when the key is our ID, the peer itself
//                  first when we know its addresses)
//   GET_VALUE      the record when we hold a valid one (public keys of known peers for /pk/
//                  keys), and closer peers
//   PUT_VALUE      the record must carry the message's key and pass the validators; it is
//                  stored unless we hold a better one; the answer echoes the request
//   ADD_PROVIDER   providers that are the sender are stored with their addresses; no answer
//   GET_PROVIDERS  the providers we know, and closer peers
//   PING           echoed
// Peers in answers carry the addresses the peerstore has for them that our address filter
// accepts; peers without such addresses are left out.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "pkg/libp2p/core/byte_stream.h"
#include "pkg/libp2p/core/host.h"
#include "pkg/libp2p/kad/addr_filter.h"
#include "pkg/libp2p/kad/codec.h"
#include "pkg/libp2p/kad/record_store.h"
#include "pkg/libp2p/kad/routing_table.h"
#include "pkg/libp2p/kad/validator.h"

namespace qov::libp2p::kad {

class Handler {
 public:
  using SysTime = std::chrono::system_clock::time_point;

  struct Deps {
    PeerId self;
    std::function<std::vector<Multiaddr>()> self_addrs;
    Peerstore* peers = nullptr;
    RoutingTable* table = nullptr;
    RecordStore* store = nullptr;
    const Validator* validator = nullptr;
    AddrFilter filter;
    size_t k = 20;
  };

  explicit Handler(Deps deps) : d_(std::move(deps)) {}

  // The answer to one request from `from`, nullopt when the request takes none. An error
  // means the request is refused: the stream is reset, as libp2p DHT peers do.
  Result<std::optional<Message>> Handle(const PeerId& from, const Message& req, SysTime now);

  // Closer peers to key that we can give addresses for, leaving out `exclude`.
  std::vector<PeerInfo> CloserPeers(BytesView key, const PeerId& exclude) const;

 private:
  std::optional<PeerInfo> infoOf(const PeerId& p) const;
  Result<std::optional<Message>> putValue(const PeerId& from, const Message& req, SysTime now);
  Result<std::optional<Message>> getValue(const PeerId& from, const Message& req, SysTime now);
  Result<std::optional<Message>> addProvider(const PeerId& from, const Message& req, SysTime now);
  Result<std::optional<Message>> getProviders(const PeerId& from, const Message& req, SysTime now);
  Result<std::optional<Message>> findNode(const PeerId& from, const Message& req);

  Deps d_;
};

// Serves requests on s from `from` until the end of the stream. Each request must arrive
// within `idle`; the stream's answers are written in order. Errors: the stream's, kProtocol
// or kLimit for bad frames, and the handler's refusals; the caller resets the stream.
Task<void> ServeStream(ByteStream& s, PeerId from, Handler& h, Limits limits,
                       std::chrono::steady_clock::duration idle);

}  // namespace qov::libp2p::kad
