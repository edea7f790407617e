// The client side of one DHT exchange: a new stream for the DHT protocol, one request, at most
// one answer, then the stream is closed (reset on any error).
#pragma once

#include <string>

#include "pkg/libp2p/core/host.h"
#include "pkg/libp2p/kad/codec.h"

namespace qov::libp2p::kad {

// Sends req to p and reads its answer. Errors: opening the stream, the stream's, kProtocol or
// kLimit for a bad answer, kProtocol "answer of another type" when the types differ.
Task<Message> SendRequest(Host& host, Context ctx, PeerId p, std::string protocol, Message req,
                          Limits limits);

// Sends a request that takes no answer (ADD_PROVIDER).
Task<void> SendMessage(Host& host, Context ctx, PeerId p, std::string protocol, Message req);

// Reads one message from s.
Task<Message> ReadMessage(ByteStream& s, const Limits& limits);

}  // namespace qov::libp2p::kad
