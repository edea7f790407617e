/*
 * Runs circuit relay commands, given as JSON, against a libp2p host. The transport is made first
 * because the host is built with it; Start then attaches it to the finished host and turns local
 * address updates into "addrs" events. Handle picks the command by name, reports through answer or
 * fail, and returns true for a name it knows even if the command failed. The auto-relay in auto_
 * outlives its command, so Close has to end it.
 */
#include "tests/interop/testpeer/relay_cmds.h"

#include <chrono>

namespace qov::testpeer {

using namespace libp2p;

std::shared_ptr<relay::Transport> RelayCommands::NewTransport(boost::asio::any_io_executor ex) {
  return std::make_shared<relay::Transport>(ex);
}

std::unique_ptr<RelayCommands> RelayCommands::Start(std::shared_ptr<host::BasicHost> host,
                                                    std::shared_ptr<relay::Transport> circuit,
                                                    EmitFn emit) {
  circuit->Attach(host);
  auto rc = std::make_unique<RelayCommands>();
  rc->host_ = host;
  // The callback holds the host weakly: a host that keeps a callback owning it would keep itself
  // alive.
  std::weak_ptr<host::BasicHost> weak = host;
  host->Subscribe([weak, emit](const HostEvent& e) {
    auto h = weak.lock();
    if (!h || e.kind != HostEvent::kLocalAddrsUpdated) return;
    Json addrs = Json::array();
    for (auto& a : h->Addrs()) addrs.push_back(a.ToString() + "/p2p/" + h->ID().ToBase58());
    emit(Json{{"event", "addrs"}, {"addrs", addrs}});
  });
  return rc;
}

boost::asio::awaitable<bool> RelayCommands::Handle(Json cmd, AnswerFn answer, FailFn fail) {
  std::string name = cmd.value("cmd", "");
  if (name == "relay-reserve") {
    auto ma = Multiaddr::FromString(cmd.value("addr", ""));
    if (!ma) {
      fail(cmd, ma.error().message());
      co_return true;
    }
    auto info = AddrInfoFromMultiaddr(ma.value());
    if (!info) {
      fail(cmd, info.error().message());
      co_return true;
    }
    // Reserve takes just the peer ID, so the addresses from the command have to be used here, to
    // open the connection it runs on.
    auto c = co_await host_->Connect(Context::Background(), info.value());
    if (!c) {
      fail(cmd, c.error().message());
      co_return true;
    }
    auto r = co_await relay::Reserve(*host_, Context::Background(), info.value().id);
    if (!r) {
      fail(cmd, r.error().message());
      co_return true;
    }
    Json addrs = Json::array();
    for (auto& a : r.value().addrs) addrs.push_back(a.ToString());
    // Stays null when the relay states no limit, so the field is present in the answer either way.
    Json limit = nullptr;
    if (r.value().limit) {
      limit = Json{{"duration", r.value().limit->duration.count()}, {"data", r.value().limit->data}};
    }
    // Prefers the first address the relay gave with the reservation; if it gave none, the address
    // we dialled serves as the base of circuitAddr.
    auto base = r.value().addrs.empty() ? info.value().addrs.at(0) : r.value().addrs[0];
    Json j{{"relay", info.value().id.ToBase58()},
           {"expire", std::chrono::duration_cast<std::chrono::seconds>(
                          r.value().expire.time_since_epoch())
                          .count()},
           {"addrs", addrs},
           {"voucher", !r.value().voucher.empty()},
           {"limit", limit},
           {"circuitAddr", relay::RelayedAddr(base, info.value().id).ToString() + "/p2p/" +
                               host_->ID().ToBase58()}};
    answer(cmd, j);
    co_return true;
  }
  if (name == "autorelay") {
    relay::AutoRelayConfig cfg;
    for (auto& text : cmd.value("relays", Json::array())) {
      auto ma = Multiaddr::FromString(text.get<std::string>());
      if (!ma) {
      fail(cmd, ma.error().message());
      co_return true;
    }
      auto info = AddrInfoFromMultiaddr(ma.value());
      if (!info) {
      fail(cmd, info.error().message());
      co_return true;
    }
      cfg.static_relays.push_back(info.value());
    }
    cfg.want = cmd.value("want", size_t(2));
    // A second "autorelay" command replaces the first, so the old instance is closed before its
    // pointer is overwritten.
    if (auto_) auto_->Close();
    auto_ = relay::AutoRelay::New(host_, cfg);
    auto_->SetReachability(Reachability::kPrivate);
    answer(cmd, Json::object());
    co_return true;
  }
  if (name == "conns") {
    auto p = PeerId::Decode(cmd.value("peer", ""));
    if (!p) {
      fail(cmd, p.error().message());
      co_return true;
    }
    Json list = Json::array();
    // With no connections the loop adds nothing and the answer carries an empty list, not a
    // failure.
    for (auto& c : host_->ConnsToPeer(p.value())) {
      list.push_back(Json{{"remoteAddr", c.remote_addr.ToString()},
                          {"limited", c.limited},
                          {"direction", c.outbound ? "outbound" : "inbound"}});
    }
    answer(cmd, Json{{"peer", p.value().ToBase58()}, {"connections", list}});
    co_return true;
  }
  // Neither answer nor fail was called, so the caller is free to offer the command elsewhere.
  co_return false;
}

void RelayCommands::Close() {
  // auto_ is null until an "autorelay" command has got as far as creating it.
  if (auto_) auto_->Close();
}

}  // namespace qov::testpeer
