// The server's dial-back over a connection of its own: never the connection the request came
// on, never from our listening port (a reused port could open a hole in the client's NAT and
// make an unreachable address look reachable).
#include "pkg/libp2p/multistream/multistream.h"
#include "pkg/libp2p/muxer/yamux/yamux.h"
#include "pkg/libp2p/network/upgrader.h"
#include "pkg/libp2p/protocol/autonat/autonat.h"
#include "pkg/libp2p/protocol/autonat/codec.h"
#include "pkg/libp2p/security/noise/transport.h"
#include "pkg/libp2p/security/tls/transport.h"
#include "pkg/libp2p/transport/tcp/tcp.h"

namespace qov::libp2p::autonat {

namespace {

struct FreshDialer {
  std::shared_ptr<tcp::Transport> tcp;
  std::shared_ptr<network::Upgrader> upgrader;
};

// Sends the nonce on a new dial-back stream and waits for the acknowledgement.
Task<void> sendNonce(std::shared_ptr<MuxedConn> conn, uint64_t nonce) {
  QOV_CO_TRY(auto stream, co_await conn->OpenStreamDeferred());
  auto lazy = multistream::SelectLazy(stream, std::string(kDialBackProtocol));
  if (!lazy) {
    stream->Reset();
    co_return lazy.error();
  }
  std::shared_ptr<MuxedStream> s = lazy.value();
  pb::DialBack msg;
  msg.set_nonce(nonce);
  if (auto w = co_await s->Write(Frame(msg)); !w) {
    s->Reset();
    co_return w.error();
  }
  FrameReader reader(*s, kMaxDialBackMessageSize);
  auto resp = co_await reader.NextAs<pb::DialBackResponse>();
  s->Close();
  if (!resp) co_return resp.error();
  if (resp.value().status() != pb::DialBackResponse::OK) {
    co_return Error("dial-back not acknowledged", ErrorKind::kProtocol);
  }
  co_return Ok();
}

asio::awaitable<pb::DialStatus> dialBack(std::shared_ptr<FreshDialer> d, Context ctx, PeerId peer,
                                         Multiaddr addr, uint64_t nonce) {
  auto raw = co_await RunWithContext(ctx, d->tcp->Dial(addr));
  if (!raw) co_return pb::E_DIAL_ERROR;
  auto up = co_await RunWithContext(ctx, d->upgrader->Upgrade(raw.value(), true, peer));
  if (!up) {
    raw.value()->Close();
    co_return pb::E_DIAL_ERROR;
  }
  std::shared_ptr<MuxedConn> conn = up.value().muxed;
  auto sent = co_await RunWithContext(ctx, sendNonce(conn, nonce));
  conn->Close();
  co_return sent ? pb::OK : pb::E_DIAL_BACK_ERROR;
}

}  // namespace

DialBackFunc NewFreshConnDialBack(asio::any_io_executor ex, crypto::Ed25519PrivateKey key) {
  std::vector<std::string> muxers = {std::string(yamux::kProtocolID)};
  std::vector<std::shared_ptr<SecurityTransport>> security = {
      std::make_shared<noise::Transport>(key, muxers),
      std::make_shared<tls::Transport>(key, muxers)};
  auto d = std::make_shared<FreshDialer>();
  d->tcp = std::make_shared<tcp::Transport>(ex);
  d->upgrader = std::make_shared<network::Upgrader>(
      std::move(security), std::vector<std::shared_ptr<Muxer>>{yamux::NewMuxer(ex)});
  return [d](Context ctx, PeerId peer, Multiaddr addr, uint64_t nonce) {
    return dialBack(d, std::move(ctx), std::move(peer), std::move(addr), nonce);
  };
}

}  // namespace qov::libp2p::autonat
