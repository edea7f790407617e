#include "tests/interop/testpeer/pubsub_cmds.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace qov::testpeer {

namespace asio = boost::asio;
using namespace libp2p;

namespace {

std::string seqnoHex(const std::string& seqno) {
  std::string hex = HexEncode(AsBytes(seqno));
  size_t nz = hex.find_first_not_of('0');
  return nz == std::string::npos ? "0" : hex.substr(nz);
}

}  // namespace

Result<std::unique_ptr<PubSubCmds>> PubSubCmds::Start(host::BasicHost& host, bool floodsub_only,
                                                      Emit emit) {
  auto out = std::make_unique<PubSubCmds>();
  out->host_ = &host;
  out->emit_ = std::move(emit);
  pubsub::Options o;
  o.signing_key = host.PrivateKey();
  if (floodsub_only) o.protocols = {std::string(pubsub::kFloodSubID)};
  QOV_TRY(out->router_, pubsub::Router::New(host, Context::Background(), o));
  return out;
}

bool PubSubCmds::Handles(const std::string& cmd) {
  return cmd == "subscribe" || cmd == "unsubscribe" || cmd == "publish" || cmd == "topic-peers" ||
         cmd == "pubsub-stats";
}

asio::awaitable<void> PubSubCmds::read(std::shared_ptr<pubsub::Subscription> sub, PeerId self,
                                       Emit emit) {
  for (;;) {
    auto m = co_await sub->Next(Context::Background());
    if (!m) co_return;
    // As the js peer (emitSelf false): our own messages are not reported.
    if (m.value().received_from == self) continue;
    BytesView data = m.value().Data();
    emit(json{{"event", "message"},
              {"topic", m.value().Topic()},
              {"from", m.value().from.ToBase58()},
              {"data", ToString(data)},
              {"dataHex", HexEncode(data)},
              {"seqno", seqnoHex(m.value().raw->seqno())},
              {"receivedFrom", m.value().received_from.ToBase58()}});
  }
}

asio::awaitable<Result<PubSubCmds::json>> PubSubCmds::Handle(json cmd) {
  std::string name = cmd.value("cmd", "");
  std::string topic = cmd.value("topic", "");
  auto peers = [](const std::vector<PeerId>& ps) {
    json out = json::array();
    for (const auto& p : ps) out.push_back(p.ToBase58());
    return out;
  };
  if (name == "pubsub-stats") {
    const auto& s = router_->State().stats();
    co_return json{{"accepted", s.accepted}, {"duplicates", s.duplicates}, {"invalid", s.invalid},
                   {"unsubscribed", s.unsubscribed}, {"graylistedRpcs", s.graylisted_rpcs},
                   {"droppedOutbound", s.dropped_outbound}, {"iwantServed", s.iwant_served}};
  }
  if (topic.empty()) co_return Error("needs \"topic\"");
  if (name == "subscribe") {
    if (!subs_.contains(topic)) {
      if (!topics_.contains(topic)) {
        QOV_CO_TRY(auto t, router_->Join(topic));
        topics_[topic] = t;
      }
      QOV_CO_TRY(auto sub, topics_[topic]->Subscribe());
      subs_[topic] = sub;
      asio::co_spawn(host_->Executor(), read(sub, host_->ID(), emit_), asio::detached);
    }
    co_return json{{"topic", topic}};
  }
  if (name == "unsubscribe") {
    if (auto it = subs_.find(topic); it != subs_.end()) {
      it->second->Cancel();
      subs_.erase(it);
    }
    co_return json{{"topic", topic}};
  }
  if (name == "publish") {
    Bytes data;
    if (cmd.contains("dataHex")) {
      if (!HexDecode(cmd["dataHex"].get<std::string>(), &data)) co_return Error("bad dataHex");
    } else if (cmd.contains("data") && cmd["data"].is_string()) {
      data = ToBytes(cmd["data"].get<std::string>());
    } else {
      co_return Error("needs \"data\" or \"dataHex\"");
    }
    if (!topics_.contains(topic)) {
      QOV_CO_TRY(auto t, router_->Join(topic));
      topics_[topic] = t;
    }
    QOV_CO_TRY(co_await topics_[topic]->Publish(Context::Background(), std::move(data)));
    // Flood publishing sends to every peer known in the topic.
    co_return json{{"topic", topic}, {"recipients", peers(router_->ListPeers(topic))}};
  }
  if (name == "topic-peers") {
    co_return json{{"topic", topic},
                   {"subscribers", peers(router_->ListPeers(topic))},
                   {"mesh", peers(router_->State().MeshPeers(topic))}};
  }
  co_return Error("unknown command " + name);
}

void PubSubCmds::Close() {
  if (router_) router_->Close();
}

}  // namespace qov::testpeer
