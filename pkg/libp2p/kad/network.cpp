#include "pkg/libp2p/kad/network.h"

#include <array>

namespace qov::libp2p::kad {

Task<Message> ReadMessage(ByteStream& s, const Limits& limits) {
  FrameReader reader(limits.max_message);
  std::array<uint8_t, 4096> buf;
  // Ends: each read brings at least one byte, and the reader refuses frames over the bound.
  for (;;) {
    QOV_CO_TRY(auto frame, reader.Next());
    if (frame) co_return DecodeMessage(*frame, limits);
    QOV_CO_TRY(auto n, co_await s.ReadSome(buf));
    reader.Feed(BytesView(buf).first(n));
  }
}

Task<Message> SendRequest(Host& host, Context ctx, PeerId p, std::string protocol, Message req,
                          Limits limits) {
  std::vector<std::string> protocols{std::move(protocol)};
  QOV_CO_TRY(auto s, co_await host.NewStream(ctx, p, std::move(protocols)));
  auto exchange = [](std::shared_ptr<Stream> s, Message req, Limits limits) -> Task<Message> {
    QOV_CO_TRY(co_await s->Write(EncodeFrame(req)));
    QOV_CO_TRY(auto resp, co_await ReadMessage(*s, limits));
    if (resp.type != req.type) co_return Error("answer of another type", ErrorKind::kProtocol);
    co_return resp;
  };
  auto r = co_await RunWithContext(ctx, exchange(s, std::move(req), limits));
  if (!r) {
    s->Reset();
    co_return r.error();
  }
  s->Close();
  co_return r;
}

Task<void> SendMessage(Host& host, Context ctx, PeerId p, std::string protocol, Message req) {
  std::vector<std::string> protocols{std::move(protocol)};
  QOV_CO_TRY(auto s, co_await host.NewStream(ctx, p, std::move(protocols)));
  // The peer closes its side once it has read the request; closing ours before that could
  // discard the request with the stream.
  auto send = [](std::shared_ptr<Stream> s, Message req) -> Task<void> {
    QOV_CO_TRY(co_await s->Write(EncodeFrame(req)));
    QOV_CO_TRY(co_await s->CloseWrite());
    std::array<uint8_t, 256> buf;
    for (int i = 0; i < 64; i++) {
      auto n = co_await s->ReadSome(buf);
      if (!n) break;
    }
    co_return Ok();
  };
  auto r = co_await RunWithContext(ctx, send(s, std::move(req)));
  if (!r) {
    s->Reset();
    co_return r.error();
  }
  s->Close();
  co_return Ok();
}

}  // namespace qov::libp2p::kad
