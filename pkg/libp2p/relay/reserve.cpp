// Reserve over a host: a hop stream to the relay, RESERVE, the checked answer.
#include "pkg/libp2p/relay/codec.h"

namespace qov::libp2p::relay {

Task<Reservation> Reserve(Host& host, Context ctx, PeerId relay,
                          std::chrono::steady_clock::duration timeout) {
  Context bounded = Context::WithTimeout(ctx, timeout);
  std::vector<std::string> protocols = {std::string(kHopProtocol)};
  auto s = co_await host.NewStream(bounded, relay, std::move(protocols));
  if (!s) co_return wrap("reservation", s.error());
  auto stream = s.value();
  // bounded was already in use for opening the stream, so the exchange gets only what is left of
  // timeout, not a fresh allowance.
  auto r = co_await RunWithContext<Reservation>(
      bounded, ReserveOn(*stream, host.ID(), relay, std::chrono::system_clock::now()));
  if (!r) {
    // After a failed exchange the stream may hold half a message, so it is reset; only a completed
    // reservation reaches the orderly Close.
    stream->Reset();
    if (r.error().Is(ErrorKind::kDeadlineExceeded)) {
      co_return Error("reservation: timed out", ErrorKind::kDeadlineExceeded);
    }
    co_return r.error();
  }
  stream->Close();
  co_return r;
}

}  // namespace qov::libp2p::relay
