/*
 * Answers incoming perf streams with Serve, all under one context that Close cancels.
 */
#include "pkg/libp2p/protocol/perf/perf.h"

namespace qov::libp2p::perf {

struct Service::State {
  Context ctx = Context::WithCancel(Context::Background());
  Config config;
};

namespace {

asio::awaitable<void> Handle(std::shared_ptr<Service::State> st, std::shared_ptr<Stream> s) {
  if (st->ctx.Done()) {
    s->Reset();
    co_return;
  }
  auto r = co_await RunWithContext(st->ctx, Serve(*s, st->config.max_send));
  // After success Serve has already closed the write side, so only failures need a reset.
  if (!r) s->Reset();
}

}  // namespace

Service::Service(Host& host, Config config) : host_(host), state_(std::make_shared<State>()) {
  state_->config = config;
  // The handler shares ownership of the state, which therefore outlives the Service while streams
  // still run.
  host_.SetStreamHandler(std::string(kProtocolID), [st = state_](std::shared_ptr<Stream> s) {
    return Handle(st, std::move(s));
  });
}

Service::~Service() { Close(); }

void Service::Close() {
  if (state_->ctx.Done()) return;
  state_->ctx.Cancel();
  host_.RemoveStreamHandler(std::string(kProtocolID));
}

}  // namespace qov::libp2p::perf
