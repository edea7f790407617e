// A small in-process Host for protocol service tests: hosts "connect" by pointer, every stream
// is a fresh in-memory pipe, and the peerstore keeps addresses with their TTLs (never expiring,
// so tests can read the TTL each address got). Inbound handlers run on tasks of their own, and
// the host ends its side of the stream when the handler returns, as a real host does.
#pragma once

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/libp2p/core/host.h"
#include "pkg/libp2p/io/pipe.h"

namespace qov::libp2p::test {

// Keeps one Entry per peer. The writing methods create the entry on first use through peers_[p],
// while the const ones go through find and treat an unknown peer as one with nothing stored.
class FakePeerstore final : public Peerstore {
 public:
  struct Entry {
    std::map<Multiaddr, Duration> addrs;
    std::vector<std::string> protocols;
    std::optional<crypto::PublicKey> key;
    std::map<std::string, std::string> values;
    // Outlives ClearAddrs, so a record with an old sequence number stays refused after the
    // addresses are gone. RemovePeer forgets it with the rest of the entry.
    std::optional<uint64_t> record_seq;
    // The addresses as the latest record listed them. CertifiedAddrs filters them against addrs on
    // each read, so removing an address needs no change here.
    std::vector<Multiaddr> certified;
    Bytes record;
  };

  void AddAddrs(const PeerId& p, const std::vector<Multiaddr>& addrs, Duration ttl) override {
    for (const auto& a : addrs) {
      auto [it, fresh] = peers_[p].addrs.emplace(a, ttl);
      // A TTL can only grow here: an address held for 1h and added again with 1min keeps 1h.
      if (!fresh) it->second = std::max(it->second, ttl);
    }
  }
  // Changes only the addresses whose TTL is exactly old_ttl, which works because stored TTLs do
  // not count down. A new TTL of zero removes them.
  void UpdateAddrs(const PeerId& p, Duration old_ttl, Duration new_ttl) override {
    auto& m = peers_[p].addrs;
    for (auto it = m.begin(); it != m.end();) {
      if (it->second != old_ttl) {
        ++it;
      } else if (new_ttl == Duration::zero()) {
        // erase returns the next element, so this branch must not advance the iterator again.
        it = m.erase(it);
      } else {
        it->second = new_ttl;
        ++it;
      }
    }
  }
  // Certified addresses first, as the real peerstore lists them.
  std::vector<Multiaddr> Addrs(const PeerId& p) const override {
    std::vector<Multiaddr> out = CertifiedAddrs(p);
    if (auto e = find(p)) {
      for (const auto& [a, ttl] : e->addrs) {
        // Certified addresses are in addrs as well, so without this check they would be listed
        // twice.
        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
      }
    }
    return out;
  }
  bool ConsumePeerRecord(const PeerId& p, uint64_t seq, const std::vector<Multiaddr>& addrs,
                         Bytes envelope, Duration ttl) override {
    auto& e = peers_[p];
    // An equal sequence number is refused too: after 10, only 11 or more is taken. A refused
    // record changes nothing in an entry that holds one.
    if (e.record_seq && seq <= *e.record_seq) return false;
    e.record_seq = seq;
    e.record = std::move(envelope);
    e.certified = addrs;
    // Certified addresses join the normal book under the same TTL rule. Those of the previous
    // record stay there as plain addresses.
    AddAddrs(p, addrs, ttl);
    return true;
  }
  // Those of the record that are still in the address book.
  std::vector<Multiaddr> CertifiedAddrs(const PeerId& p) const override {
    std::vector<Multiaddr> out;
    if (auto e = find(p)) {
      for (const auto& a : e->certified) {
        if (e->addrs.contains(a)) out.push_back(a);
      }
    }
    return out;
  }
  Bytes PeerRecordEnvelope(const PeerId& p) const override {
    auto e = find(p);
    return e ? e->record : Bytes{};
  }
  // The certified list is left as it is; CertifiedAddrs returns nothing because none of its
  // addresses are in the book any more.
  void ClearAddrs(const PeerId& p) override { peers_[p].addrs.clear(); }
  void SetProtocols(const PeerId& p, std::vector<std::string> protocols) override {
    peers_[p].protocols = std::move(protocols);
  }
  std::vector<std::string> Protocols(const PeerId& p) const override {
    auto e = find(p);
    return e ? e->protocols : std::vector<std::string>{};
  }
  std::vector<std::string> SupportsProtocols(
      const PeerId& p, const std::vector<std::string>& protocols) const override {
    std::vector<std::string> out;
    auto known = Protocols(p);
    // The result follows the order of the caller's list, not that of the stored protocols.
    for (const auto& x : protocols) {
      if (std::find(known.begin(), known.end(), x) != known.end()) out.push_back(x);
    }
    return out;
  }
  void SetPublicKey(const PeerId& p, const crypto::PublicKey& key) override { peers_[p].key = key; }
  std::optional<crypto::PublicKey> PublicKey(const PeerId& p) const override {
    auto e = find(p);
    return e ? e->key : std::nullopt;
  }
  void Put(const PeerId& p, const std::string& key, std::string value) override {
    peers_[p].values[key] = std::move(value);
  }
  std::optional<std::string> Get(const PeerId& p, const std::string& key) const override {
    auto e = find(p);
    if (!e) return std::nullopt;
    auto it = e->values.find(key);
    if (it == e->values.end()) return std::nullopt;
    return it->second;
  }
  void RemovePeer(const PeerId& p) override { peers_.erase(p); }
  std::vector<PeerId> PeersWithAddrs() const override {
    std::vector<PeerId> out;
    for (const auto& [p, e] : peers_) {
      if (!e.addrs.empty()) out.push_back(p);
    }
    return out;
  }

  // The TTL an address got, if known.
  std::optional<Duration> TTL(const PeerId& p, const Multiaddr& a) const {
    // Gives the TTL as stored, not the time left, so a test can compare it with the exact constant
    // passed in.
    auto e = find(p);
    if (!e) return std::nullopt;
    auto it = e->addrs.find(a);
    if (it == e->addrs.end()) return std::nullopt;
    return it->second;
  }

 private:
  // Does not insert, so reading about an unknown peer leaves the map unchanged. The pointer is
  // valid until that peer is removed.
  const Entry* find(const PeerId& p) const {
    auto it = peers_.find(p);
    return it == peers_.end() ? nullptr : &it->second;
  }
  std::unordered_map<PeerId, Entry> peers_;
};

// One end of a pipe, along with the protocol chosen in NewStream and the connection as seen from
// this side.
class FakeStream final : public Stream {
 public:
  FakeStream(std::shared_ptr<ByteStream> s, std::string protocol, ConnInfo conn)
      : s_(std::move(s)), protocol_(std::move(protocol)), conn_(std::move(conn)) {}
  Task<size_t> ReadSome(std::span<uint8_t> buf) override { return s_->ReadSome(buf); }
  Task<void> Write(BytesView data) override { return s_->Write(data); }
  Task<void> CloseWrite() override { return s_->CloseWrite(); }
  // The pipe's Close would also drop what the peer has not read yet; a muxed stream's does not.
  void Close() override { closed_ = true; }
  // Closing the pipe drops unread data, as a reset should. The flag tells RunHandler not to end
  // the write side afterwards.
  void Reset() override {
    reset_ = true;
    s_->Close();
  }
  const std::string& Protocol() const override { return protocol_; }
  const ConnInfo& Conn() const override { return conn_; }
  bool reset() const { return reset_; }

 private:
  std::shared_ptr<ByteStream> s_;
  std::string protocol_;
  ConnInfo conn_;
  bool closed_ = false;
  bool reset_ = false;
};

// Hosts reach each other through raw pointers set by Link, and NewStream calls straight into the
// other host's handlers. Linked hosts must therefore outlive their use of each other, and the
// io_context must outlive them all.
class FakeHost final : public Host {
 public:
  FakeHost(boost::asio::io_context& ioc, uint8_t seed, std::string addr)
      : ioc_(ioc),
        key_(crypto::Ed25519PrivateKey::FromSeed(Bytes(32, seed)).value()),
        pub_(key_.GetPublic()),
        id_(PeerId::FromPublicKey(pub_)),
        addr_(Multiaddr::FromString(addr).value()) {
    addrs_ = {addr_};
  }

  // Connects both ways and tells both hosts' subscribers.
  static void Link(FakeHost& a, FakeHost& b) {
    // Both directions are set before either event goes out, so a subscriber can open a stream to
    // the other host at once. Unlink likewise removes both before it tells anyone.
    a.links_[b.ID()] = &b;
    b.links_[a.ID()] = &a;
    a.Emit({HostEvent::kConnected, b.ID()});
    b.Emit({HostEvent::kConnected, a.ID()});
  }
  static void Unlink(FakeHost& a, FakeHost& b) {
    a.links_.erase(b.ID());
    b.links_.erase(a.ID());
    a.Emit({HostEvent::kDisconnected, b.ID()});
    b.Emit({HostEvent::kDisconnected, a.ID()});
  }

  asio::any_io_executor Executor() const override { return ioc_.get_executor(); }
  const PeerId& ID() const override { return id_; }
  const crypto::PublicKey& PublicKey() const override { return pub_; }
  std::vector<Multiaddr> Addrs() const override { return addrs_; }
  Peerstore& Peers() override { return peers_; }
  // The same store as Peers(), but with its concrete type, so tests can call TTL.
  FakePeerstore& Store() { return peers_; }

  void SetStreamHandler(const std::string& protocol, StreamHandler handler) override {
    handlers_[protocol] = std::move(handler);
    // The event concerns this host itself, so it carries a default PeerId. Setting a handler again
    // for the same protocol replaces the old one and emits again.
    Emit({HostEvent::kProtocolsUpdated, PeerId()});
  }
  void RemoveStreamHandler(const std::string& protocol) override {
    if (handlers_.erase(protocol) > 0) Emit({HostEvent::kProtocolsUpdated, PeerId()});
  }
  std::vector<std::string> Protocols() const override {
    std::vector<std::string> out;
    for (const auto& [p, h] : handlers_) out.push_back(p);
    return out;
  }

  // Never dials: it succeeds only if Link has already joined the two hosts.
  Task<void> Connect(Context ctx, PeerAddrInfo info) override {
    if (links_.contains(info.id)) co_return Ok();
    co_return Error("no route to peer", ErrorKind::kIo);
  }

  // Tries the protocols in the caller's order and takes the first one the peer has a handler for.
  // The handler is started on the io_context with its own end of the pipe, and the caller gets the
  // other end. If none match, or the list is empty, the result is kNotSupported.
  Task<std::shared_ptr<Stream>> NewStream(Context ctx, PeerId p,
                                          std::vector<std::string> protocols) override {
    auto it = links_.find(p);
    if (it == links_.end()) co_return Error("not connected", ErrorKind::kIo);
    FakeHost& peer = *it->second;
    for (const auto& proto : protocols) {
      auto h = peer.handlers_.find(proto);
      if (h == peer.handlers_.end()) continue;
      opened_[proto]++;
      io::PipeOptions opts;
      // exchange sets fail_at_ back to -1, so the failure hits this stream only and later ones
      // work.
      if (fail_at_ >= 0) opts.fail_at = std::exchange(fail_at_, -1);
      auto [mine, theirs] = io::MakePipe(ioc_.get_executor(), opts);
      // A pipe end closes the whole pipe when destroyed, dropping what the other side has not
      // read; a muxed stream delivers it. The host keeps the ends to behave like the latter.
      pipes_.push_back(mine);
      pipes_.push_back(theirs);
      // The handler sees the connection from the peer's side: the addresses are swapped and
      // outbound is false.
      auto in = std::make_shared<FakeStream>(theirs, proto, peer.connTo(*this, false));
      asio::co_spawn(ioc_, RunHandler(h->second, in), asio::detached);
      co_return std::make_shared<FakeStream>(mine, proto, connTo(peer, true));
    }
    co_return Error("protocols not supported", ErrorKind::kNotSupported);
  }

  std::vector<PeerId> ConnectedPeers() const override {
    std::vector<PeerId> out;
    for (const auto& [p, h] : links_) out.push_back(p);
    return out;
  }
  Connectedness ConnectednessTo(const PeerId& p) const override {
    return links_.contains(p) ? Connectedness::kConnected : Connectedness::kNotConnected;
  }
  std::vector<ConnInfo> ConnsToPeer(const PeerId& p) const override {
    auto it = links_.find(p);
    if (it == links_.end()) return {};
    // There is at most one connection per peer, and both hosts report it as outbound here,
    // whichever side was named first in Link.
    return {connTo(*it->second, true)};
  }
  void ClosePeer(const PeerId& p) override {
    auto it = links_.find(p);
    if (it != links_.end()) Unlink(*this, *it->second);
  }

  void Subscribe(EventHandler handler) override { subscribers_.push_back(std::move(handler)); }
  void Emit(const HostEvent& event) override {
    // Recorded before delivery, so CountEvents called from a subscriber already includes this
    // event.
    events_.push_back(event);
    // Iterates over a copy, because a handler may call Subscribe and so reallocate the vector. A
    // subscriber added that way first hears the next event.
    auto subs = subscribers_;
    for (auto& s : subs) s(event);
  }
  void AddObservedAddr(const Multiaddr& observed, const ConnInfo& conn) override {
    // Kept in call order with duplicates, and conn is not looked at, so tests see each report just
    // as it was made.
    observed_.push_back(observed);
  }
  std::vector<Multiaddr> ObservedAddrs() const override { return observed_; }
  void Close() override {}

  // Test controls and records.
  void SetAddrs(std::vector<Multiaddr> addrs) {
    // Only the advertised list changes. ConnInfo values go on using addr_, the address given to
    // the constructor.
    addrs_ = std::move(addrs);
    Emit({HostEvent::kLocalAddrsUpdated, PeerId()});
  }
  void FailNextStreamAt(int op) { fail_at_ = op; }
  int Opened(const std::string& protocol) const {
    auto it = opened_.find(protocol);
    return it == opened_.end() ? 0 : it->second;
  }
  size_t CountEvents(HostEvent::Kind kind, const PeerId& p) const {
    return static_cast<size_t>(std::count_if(events_.begin(), events_.end(), [&](const auto& e) {
      return e.kind == kind && e.peer == p;
    }));
  }
  const std::vector<Multiaddr>& Observed() const { return observed_; }
  const crypto::Ed25519PrivateKey& PrivateKey() const override { return key_; }
  const Multiaddr& Addr() const { return addr_; }

 private:
  // Static and with parameters by value: the coroutine frame owns the handler and the stream, so a
  // handler removed or replaced while it runs stays alive until it returns.
  static asio::awaitable<void> RunHandler(StreamHandler h, std::shared_ptr<FakeStream> s) {
    co_await h(s);
    // Ends the write side so that the opener reads end of stream once it has taken the data. After
    // a reset the pipe is already closed.
    if (!s->reset()) (void)co_await s->CloseWrite();
  }
  ConnInfo connTo(const FakeHost& peer, bool outbound) const {
    ConnInfo c;
    // All links share id 1, so code that tells connections apart by id sees them as one.
    c.id = 1;
    c.local_peer = id_;
    c.remote_peer = peer.id_;
    c.local_addr = addr_;
    c.remote_addr = peer.addr_;
    c.outbound = outbound;
    return c;
  }

  boost::asio::io_context& ioc_;
  // The order of these three matters: members are initialized as declared, pub_ is derived from
  // key_ and id_ from pub_.
  crypto::Ed25519PrivateKey key_;
  crypto::PublicKey pub_;
  PeerId id_;
  Multiaddr addr_;
  std::vector<Multiaddr> addrs_;
  FakePeerstore peers_;
  std::map<std::string, StreamHandler> handlers_;
  std::map<PeerId, FakeHost*> links_;
  std::vector<EventHandler> subscribers_;
  std::vector<HostEvent> events_;
  std::vector<Multiaddr> observed_;
  std::map<std::string, int> opened_;
  int fail_at_ = -1;
  // Holds both ends of every stream this host opened until the host is destroyed.
  std::vector<std::shared_ptr<ByteStream>> pipes_;
};

// Runs the io_context until cond() holds or the limit passes; returns cond().
inline bool RunUntil(boost::asio::io_context& ioc, const std::function<bool()>& cond,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond() && std::chrono::steady_clock::now() < until) {
    // An io_context that ran out of work stays stopped, and run_one_for would return at once
    // without running anything posted since.
    if (ioc.stopped()) ioc.restart();
    // Runs at most one handler and waits at most 10 ms, so the condition and the limit are checked
    // again even when nothing is ready.
    ioc.run_one_for(std::chrono::milliseconds(10));
  }
  // Asked once more, so a condition met by the last handler counts even if the limit has passed.
  return cond();
}

// Runs the io_context for a while (to let stray tasks act, e.g. a debounce timer fire).
inline void RunFor(boost::asio::io_context& ioc, std::chrono::milliseconds d) {
  // The condition never holds, so the loop lasts for the whole of d.
  RunUntil(
      ioc, [] { return false; }, d);
}

}  // namespace qov::libp2p::test
