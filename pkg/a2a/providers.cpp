/*
 * Wraps the node's concrete components in the small interfaces the agent-to-agent services use.
 * Each adapter function builds one view, and the view's methods hand their arguments straight to
 * the component and return its result or error untouched. The identity is held by value, while the
 * DHT, stream and mailbox components are shared with their other owners.
 */
#include "pkg/a2a/providers.h"

#include "pkg/discovery/dht.h"
#include "pkg/mailbox/client.h"
#include "pkg/p2p/stream.h"

namespace qov::a2a {

namespace {

class identityView final : public IdentityProvider {
 public:
  explicit identityView(identity::QOVIdentity id) : id_(std::move(id)) {}
  std::string GetDID() const override { return id_.DID; }
  std::string GetPeerID() const override { return id_.PeerID; }
  Result<Bytes> Sign(BytesView msg) const override { return id_.Sign(msg); }

 private:
  // The view's own copy, so later changes to the caller's identity object do not show here.
  identity::QOVIdentity id_;
};

class dhtView final : public DHTProvider {
 public:
  explicit dhtView(std::shared_ptr<discovery::DHTDiscovery> dht) : dht_(std::move(dht)) {}
  asio::awaitable<Result<Bytes>> GetValue(Context ctx, std::string key) override {
    // Returns the component's awaitable as it is, without a coroutine frame of its own; the
    // lookup's arguments are handed over, not kept in the view.
    return dht_->GetValue(std::move(ctx), std::move(key));
  }
  asio::awaitable<Result<void>> PutValue(Context ctx, std::string key, Bytes value) override {
    return dht_->PutValue(std::move(ctx), std::move(key), std::move(value));
  }

 private:
  std::shared_ptr<discovery::DHTDiscovery> dht_;
};

class streamView final : public StreamProvider {
 public:
  explicit streamView(std::shared_ptr<p2p::StreamProtocol> s) : s_(std::move(s)) {}
  asio::awaitable<Result<void>> SendMessage(Context ctx, libp2p::PeerId peer,
                                            EnvelopePtr env) override {
    // Only the pointer moves, so a caller that kept its own copy of it sees the signature set on
    // the envelope. The task service relies on this when it passes the same envelope on to the
    // mailbox.
    return s_->SendMessage(std::move(ctx), std::move(peer), std::move(env));
  }

 private:
  std::shared_ptr<p2p::StreamProtocol> s_;
};

class mailboxView final : public MailboxProvider {
 public:
  explicit mailboxView(std::shared_ptr<mailbox::MailboxClient> c) : c_(std::move(c)) {}
  asio::awaitable<Result<void>> Deliver(Context ctx, std::string receiver_did,
                                        Envelope env) override {
    return c_->Deliver(std::move(ctx), std::move(receiver_did), std::move(env));
  }
  asio::awaitable<Result<void>> DeliverTo(Context ctx, libp2p::PeerId server,
                                          std::string receiver_did, Envelope env) override {
    // Differs from Deliver in that the caller picks the server, for example one it found in the
    // DHT.
    return c_->DeliverTo(std::move(ctx), std::move(server), std::move(receiver_did),
                         std::move(env));
  }

 private:
  std::shared_ptr<mailbox::MailboxClient> c_;
};

}  // namespace

std::shared_ptr<IdentityProvider> AdaptIdentity(identity::QOVIdentity id) {
  return std::make_shared<identityView>(std::move(id));
}
std::shared_ptr<DHTProvider> AdaptDHT(std::shared_ptr<discovery::DHTDiscovery> dht) {
  return std::make_shared<dhtView>(std::move(dht));
}
std::shared_ptr<StreamProvider> AdaptStream(std::shared_ptr<p2p::StreamProtocol> stream) {
  return std::make_shared<streamView>(std::move(stream));
}
std::shared_ptr<MailboxProvider> AdaptMailbox(std::shared_ptr<mailbox::MailboxClient> client) {
  return std::make_shared<mailboxView>(std::move(client));
}

}  // namespace qov::a2a
