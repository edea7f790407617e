/*
 * Answers incoming ping streams with Echo, counting them per peer in state shared by the handlers
 * and ending them through one context.
 */
#include <unordered_map>

#include "pkg/libp2p/protocol/ping/ping.h"

namespace qov::libp2p::ping {

struct Service::State {
  Context ctx = Context::WithCancel(Context::Background());
  Duration idle;
  std::unordered_map<PeerId, int> streams;  // inbound streams being served, per peer
};

namespace {

asio::awaitable<void> Serve(std::shared_ptr<Service::State> st, std::shared_ptr<Stream> s) {
  PeerId peer = s->Conn().remote_peer;
  // Indexing inserts a zero for a new peer, so a refusal below has to erase that entry again.
  int& n = st->streams[peer];
  if (n >= kMaxStreamsPerPeer || st->ctx.Done()) {
    if (n == 0) st->streams.erase(peer);
    s->Reset();
    co_return;
  }
  ++n;
  auto r = co_await Echo(*s, st->ctx, st->idle);
  if (!r) s->Reset();
  // Looked up afresh after the suspension; dropping the entry at zero keeps the map to peers with
  // live streams.
  auto it = st->streams.find(peer);
  if (it != st->streams.end() && --it->second <= 0) st->streams.erase(it);
}

}  // namespace

Service::Service(Host& host, Duration idle) : host_(host), state_(std::make_shared<State>()) {
  state_->idle = idle;
  host_.SetStreamHandler(std::string(kProtocolID), [st = state_](std::shared_ptr<Stream> s) {
    return Serve(st, std::move(s));
  });
}

Service::~Service() { Close(); }

void Service::Close() {
  if (state_->ctx.Done()) return;
  state_->ctx.Cancel();
  host_.RemoveStreamHandler(std::string(kProtocolID));
}

}  // namespace qov::libp2p::ping
