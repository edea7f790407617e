// The narrow views the agent-to-agent services have of their collaborators, and adapters that
// fill them with the node's concrete components. A service sees only what it uses, and tests
// give it small fakes instead.
//
// Every awaitable here runs on the network thread (the components behind them live there).
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "pkg/identity/did.h"
#include "pkg/libp2p/multiformats/peer_id.h"
#include "pkg/proto/qov/v1/qov.pb.h"
#include "pkg/util/bytes.h"
#include "pkg/util/context.h"

namespace qov::discovery {
class DHTDiscovery;
}
namespace qov::p2p {
class StreamProtocol;
}
namespace qov::mailbox {
class MailboxClient;
}

namespace qov::a2a {

namespace asio = boost::asio;
using Envelope = qov::v1::QOVEnvelope;
using EnvelopePtr = std::shared_ptr<Envelope>;

// The node identity.
class IdentityProvider {
 public:
  virtual ~IdentityProvider() = default;
  virtual std::string GetDID() const = 0;
  virtual std::string GetPeerID() const = 0;
  // Ed25519 signature of exactly msg.
  virtual Result<Bytes> Sign(BytesView msg) const = 0;
};

// DHT get and put.
class DHTProvider {
 public:
  virtual ~DHTProvider() = default;
  virtual asio::awaitable<Result<Bytes>> GetValue(Context ctx, std::string key) = 0;
  virtual asio::awaitable<Result<void>> PutValue(Context ctx, std::string key, Bytes value) = 0;
};

// Direct envelope sending; the envelope is signed in place before it leaves.
class StreamProvider {
 public:
  virtual ~StreamProvider() = default;
  virtual asio::awaitable<Result<void>> SendMessage(Context ctx, libp2p::PeerId peer,
                                                    EnvelopePtr env) = 0;
};

// Leaving envelopes on a mail server: the configured one, or a named one.
class MailboxProvider {
 public:
  virtual ~MailboxProvider() = default;
  virtual asio::awaitable<Result<void>> Deliver(Context ctx, std::string receiver_did,
                                                Envelope env) = 0;
  virtual asio::awaitable<Result<void>> DeliverTo(Context ctx, libp2p::PeerId server,
                                                  std::string receiver_did, Envelope env) = 0;
};

std::shared_ptr<IdentityProvider> AdaptIdentity(identity::QOVIdentity id);
std::shared_ptr<DHTProvider> AdaptDHT(std::shared_ptr<discovery::DHTDiscovery> dht);
std::shared_ptr<StreamProvider> AdaptStream(std::shared_ptr<p2p::StreamProtocol> stream);
std::shared_ptr<MailboxProvider> AdaptMailbox(std::shared_ptr<mailbox::MailboxClient> client);

}  // namespace qov::a2a
