/*
 * Answers DHT requests from the local record store, routing table and peerstore, and runs the loop
 * that serves them on a stream. ServeStream cuts incoming bytes into frames, decodes each one and
 * passes it to Handle, which picks the method for its type. A method returns a message to send, an
 * empty optional when nothing is to be sent, or an error, which ends the loop. The caller passes
 * the time in, so one request is judged against a single moment throughout.
 */
#include "pkg/libp2p/kad/handler.h"

#include <array>

#include "pkg/libp2p/kad/ipns.h"
#include "pkg/libp2p/multiformats/multihash.h"

namespace qov::libp2p::kad {

namespace {

Error refused(std::string text) { return Error(std::move(text), ErrorKind::kInvalidArgument); }

std::string keyText(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

// Our own addresses come from the self_addrs callback and those of others from the peerstore. Both
// pass the same filter, and nullopt means none were left, which callers take as a reason to omit
// the peer.
std::optional<PeerInfo> Handler::infoOf(const PeerId& p) const {
  if (p == d_.self) {
    auto addrs = d_.filter.Filter(d_.self_addrs ? d_.self_addrs() : std::vector<Multiaddr>{});
    if (addrs.empty()) return std::nullopt;
    return PeerInfo{p, std::move(addrs)};
  }
  auto addrs = d_.filter.Filter(d_.peers->Addrs(p));
  if (addrs.empty()) return std::nullopt;
  return PeerInfo{p, std::move(addrs)};
}

std::vector<PeerInfo> Handler::CloserPeers(BytesView key, const PeerId& exclude) const {
  std::vector<PeerInfo> out;
  // A few extra in case some have no usable address or are the requester.
  for (const auto& p : d_.table->NearestPeers(KeyFor(key), d_.k + 2)) {
    // With k 20 the table is asked for 22 peers: if one is the requester and the rest have
    // addresses, 21 remain and the loop stops at 20. When more drop out, the answer is simply
    // shorter than k.
    if (out.size() == d_.k) break;
    if (p == exclude) continue;
    if (auto info = infoOf(p)) out.push_back(std::move(*info));
  }
  return out;
}

Result<std::optional<Message>> Handler::Handle(const PeerId& from, const Message& req,
                                               SysTime now) {
  switch (req.type) {
    case MessageType::kPutValue:
      return putValue(from, req, now);
    case MessageType::kGetValue:
      return getValue(from, req, now);
    case MessageType::kAddProvider:
      return addProvider(from, req, now);
    case MessageType::kGetProviders:
      return getProviders(from, req, now);
    case MessageType::kFindNode:
      return findNode(from, req);
    case MessageType::kPing:
      return std::optional<Message>(Message{MessageType::kPing, {}, {}, {}, {}});
  }
  // Reached when the type holds a number outside the cases above.
  return refused("unknown message type");
}

Result<std::optional<Message>> Handler::putValue(const PeerId&, const Message& req, SysTime now) {
  if (!req.record) return refused("put value: no record");
  // The record is stored under the message's key, so a record that names another key must not get
  // in.
  if (req.record->key != req.key) return refused("put value: record key does not match");
  std::string key = keyText(req.key);
  // Validation comes before the store is touched; a failure here or in Put returns at once and no
  // echo is sent.
  QOV_TRY(d_.validator->Validate(key, req.record->value, now));
  QOV_TRY(d_.store->Put(key, req.record->value, now, *d_.validator));
  return std::optional<Message>(req);
}

Result<std::optional<Message>> Handler::getValue(const PeerId& from, const Message& req,
                                                 SysTime now) {
  if (req.key.empty()) return refused("get value: empty key");
  std::string key = keyText(req.key);
  Message resp{MessageType::kGetValue, req.key, {}, {}, {}};
  if (auto held = d_.store->Get(key, now)) {
    // Held records are checked again: an IPNS record may have expired since it was stored.
    if (d_.validator->Validate(key, held->value, now)) {
      resp.record = Record{req.key, held->value, FormatRFC3339Nano(FromSystemTime(held->received))};
    } else {
      // Dropping the stale record lets the request go on as if none had been held, so the peer
      // still gets closer peers.
      d_.store->Remove(key);
    }
  }
  // Public keys need not have been stored: with no held record, the 4 bytes of "/pk/" are skipped,
  // the rest is read as a peer ID and its key is looked up in the peerstore. An unreadable ID or
  // unknown key just leaves the record out.
  if (!resp.record && key.starts_with("/pk/")) {
    auto id = PeerId::FromBytes(AsBytes(key).subspan(4));
    std::optional<crypto::PublicKey> pub;
    if (id) pub = d_.peers->PublicKey(id.value());
    if (pub) resp.record = Record{req.key, pub->Marshal(), {}};
  }
  resp.closer = CloserPeers(req.key, from);
  return std::optional<Message>(std::move(resp));
}

Result<std::optional<Message>> Handler::addProvider(const PeerId& from, const Message& req,
                                                    SysTime now) {
  if (!multiformats::DecodeMultihash(req.key))
    return refused("add provider: key is not a multihash");
  std::string key = keyText(req.key);
  // Entries for other peers are skipped without an error, so a mixed list still counts for the
  // sender's own entry.
  for (const auto& p : req.providers) {
    // Only the sender may announce itself.
    if (p.id != from) continue;
    QOV_TRY(d_.store->AddProvider(key, p.id, now));
    auto addrs = d_.filter.Filter(p.addrs);
    // The provider entry is already stored even if the filter leaves no address; only the address
    // update is skipped.
    if (!addrs.empty()) d_.peers->AddAddrs(p.id, addrs, std::chrono::hours(48));
  }
  // Success with nothing to send, which ServeStream tells apart from an error.
  return std::optional<Message>();
}

Result<std::optional<Message>> Handler::getProviders(const PeerId& from, const Message& req,
                                                     SysTime now) {
  if (req.key.empty()) return refused("get providers: empty key");
  Message resp{MessageType::kGetProviders, req.key, {}, {}, {}};
  // The limit k applies before providers without usable addresses are dropped, so fewer than k may
  // be returned.
  for (const auto& p : d_.store->Providers(keyText(req.key), now, d_.k)) {
    if (auto info = infoOf(p)) resp.providers.push_back(std::move(*info));
  }
  resp.closer = CloserPeers(req.key, from);
  return std::optional<Message>(std::move(resp));
}

Result<std::optional<Message>> Handler::findNode(const PeerId& from, const Message& req) {
  if (req.key.empty()) return refused("find node: empty key");
  Message resp{MessageType::kFindNode, req.key, {}, {}, {}};
  // The key need not be a peer ID. If it does not parse, target holds an error and only the closer
  // peers are returned.
  auto target = PeerId::FromBytes(req.key);
  if (target && target.value() == d_.self) {
    if (auto me = infoOf(d_.self)) resp.closer.push_back(std::move(*me));
    return std::optional<Message>(std::move(resp));
  }
  if (target && target.value() != from) {
    if (auto info = infoOf(target.value())) resp.closer.push_back(std::move(*info));
  }
  for (auto& p : CloserPeers(req.key, from)) {
    // The target counts towards k: with k 20 and the target already added, at most 19 others
    // follow. The next check keeps it from being listed twice, since the table may return it as
    // well.
    if (resp.closer.size() == d_.k) break;
    if (target && p.id == target.value()) continue;
    resp.closer.push_back(std::move(p));
  }
  return std::optional<Message>(std::move(resp));
}

Task<void> ServeStream(ByteStream& s, PeerId from, Handler& h, Limits limits,
                       std::chrono::steady_clock::duration idle) {
  FrameReader reader(limits.max_message);
  std::array<uint8_t, 4096> buf;
  // Ends: every read brings at least one byte or ends the loop, and each request must come
  // within `idle`.
  for (;;) {
    auto frame = reader.Next();
    if (!frame) co_return frame.error();
    // Frames already buffered are served before the stream is read again, so several requests
    // arriving in one read are answered in turn.
    if (!frame.value()) {
      Context c = Context::WithTimeout(Context::Background(), idle);
      auto n = co_await RunWithContext(c, s.ReadSome(buf));
      if (!n) {
        // An end of stream is clean only between frames; leftover bytes mean a request was cut
        // off, and the error is returned.
        if (is(n.error(), ErrorKind::kEof) && reader.Buffered() == 0) co_return Ok();
        co_return n.error();
      }
      reader.Feed(BytesView(buf).first(n.value()));
      continue;
    }
    QOV_CO_TRY(auto req, DecodeMessage(*frame.value(), limits));
    QOV_CO_TRY(auto resp, h.Handle(from, req, std::chrono::system_clock::now()));
    if (resp) {
      Bytes out = EncodeFrame(*resp);
      Context c = Context::WithTimeout(Context::Background(), idle);
      QOV_CO_TRY(co_await RunWithContext(c, s.Write(out)));
    }
  }
}

}  // namespace qov::libp2p::kad
