/*
 * Puts a wide-area DHT and a local-network DHT on one host behind a single set of calls. New
 * builds both from one base config with a shared validator, which Dual also keeps to check puts
 * and to choose between two found values. GetClosestPeers asks the halves in turn; the other
 * network calls run both together and combine the results once both are back. A failed half
 * returns its error as a plain value, so by itself it does not stop the other.
 */
#include "pkg/libp2p/kad/dual.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "pkg/libp2p/kad/lookup.h"

namespace qov::libp2p::kad {

using namespace asio::experimental::awaitable_operators;

Result<std::shared_ptr<Dual>> Dual::New(Host& host, DualConfig config) {
  Config wan = config.base;
  wan.protocol = std::string(kProtocolID);
  wan.mode = config.mode;
  wan.bootstrap_peers = config.bootstrap_peers;
  wan.filter = AddrFilter{AddrFilter::kWide, config.wan_accepts_loopback};
  if (!wan.validator) wan.validator = NewStandardValidator();
  // Copied after the validator is filled in, so both halves hold the same one; only protocol and
  // filter are then changed.
  Config lan = wan;
  lan.protocol = std::string(kLANProtocolID);
  lan.filter = AddrFilter{AddrFilter::kLocal, false};
  auto w = DHT::New(host, std::move(wan));
  if (!w) return wrap("create wide-area DHT", w.error());
  auto l = DHT::New(host, std::move(lan));
  if (!l) {
    // No Dual exists yet whose destructor would close the wide-area half, so it is closed here.
    w.value()->Close();
    return wrap("create local DHT", l.error());
  }
  auto validator = w.value()->config().validator;
  return std::shared_ptr<Dual>(new Dual(w.value(), l.value(), host.Executor(), validator));
}

Dual::~Dual() { Close(); }

void Dual::Close() {
  wan_->Close();
  lan_->Close();
}

Task<void> Dual::Bootstrap(Context ctx) {
  auto [w, l] = co_await (wan_->Bootstrap(ctx) && lan_->Bootstrap(ctx));
  if (!w && !l) co_return w.error();
  co_return Ok();
}

Task<PeerAddrInfo> Dual::FindPeer(Context ctx, PeerId p) {
  // Whichever finds it first ends the other.
  Context c = Context::WithCancel(ctx);
  auto first = [](std::shared_ptr<DHT> d, Context c, PeerId p) -> Task<PeerAddrInfo> {
    auto r = co_await d->FindPeer(c, p);
    // Only a success cancels the shared context; a half that fails early leaves the other
    // searching.
    if (r) c.Cancel();
    co_return r;
  };
  auto [w, l] = co_await (first(wan_, c, p) && first(lan_, c, p));
  c.Cancel();
  if (w) co_return w;
  if (l) co_return l;
  // With both halves failed, the caller's own cancellation or timeout is reported ahead of the
  // wide-area error.
  if (ctx.Done()) co_return ctx.Err();
  co_return w.error();
}

Task<std::vector<PeerId>> Dual::GetClosestPeers(Context ctx, Bytes key) {
  auto w = co_await wan_->GetClosestPeers(ctx, key);
  // A failed wide-area lookup is still the answer while its table has peers; the local half is
  // asked only if that table is empty too.
  if (w || wan_->Table().Size() > 0) co_return w;
  co_return co_await lan_->GetClosestPeers(ctx, key);
}

Task<void> Dual::PutValue(Context ctx, std::string key, Bytes value) {
  QOV_CO_TRY(validator_->Validate(key, value, std::chrono::system_clock::now()));
  auto [w, l] = co_await (wan_->PutValue(ctx, key, value) && lan_->PutValue(ctx, key, value));
  if (w || l) co_return Ok();
  co_return w.error();
}

Task<Bytes> Dual::GetValue(Context ctx, std::string key) {
  auto [w, l] = co_await (wan_->GetValue(ctx, key) && lan_->GetValue(ctx, key));
  if (w && l) {
    // These views point into w and l, in that order, so index 0 from Select means the wide-area
    // value.
    std::vector<BytesView> both{w.value(), l.value()};
    co_return validator_->Select(key, both) == 0 ? w.value() : l.value();
  }
  if (w) co_return w;
  if (l) co_return l;
  co_return w.error();
}

Task<void> Dual::Provide(Context ctx, Bytes key) {
  auto [w, l] = co_await (wan_->Provide(ctx, key) && lan_->Provide(ctx, key));
  if (w || l) co_return Ok();
  co_return w.error();
}

Task<std::vector<PeerAddrInfo>> Dual::FindProviders(Context ctx, Bytes key, size_t max) {
  auto [w, l] = co_await (wan_->FindProviders(ctx, key, max) && lan_->FindProviders(ctx, key, max));
  if (!w && !l) co_return w.error();
  std::vector<PeerAddrInfo> out;
  // Joins the lists by peer ID, wide-area first. With max 3, wide-area A, B and local B, C, D give
  // A, B with the addresses of both, and C; D is dropped because out is full.
  auto merge = [&](const std::vector<PeerAddrInfo>& list) {
    for (const auto& info : list) {
      if (out.size() >= max) return;
      auto it =
          std::find_if(out.begin(), out.end(), [&](const auto& o) { return o.id == info.id; });
      if (it == out.end()) {
        out.push_back(info);
      } else {
        it->addrs.insert(it->addrs.end(), info.addrs.begin(), info.addrs.end());
      }
    }
  };
  if (w) merge(w.value());
  if (l) merge(l.value());
  co_return out;
}

}  // namespace qov::libp2p::kad
