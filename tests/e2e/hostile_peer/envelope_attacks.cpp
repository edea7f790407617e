// Attacks on "/qov/1.0.0": direct envelopes that name a topic, to make the daemon publish them
// there in another node's name, or join topics it has no business in.
#include <random>

#include "tests/e2e/hostile_peer/attacks.h"

namespace qov::hostile {

Task<void> EnvelopeRepublish(asio::any_io_executor ex, Args args) {
  const Target& t = args.target;
  std::mt19937_64 rng{std::random_device{}()};
  const std::string n = std::to_string(rng() % 1000000000);
  const std::string fresh = "qov-hostile-" + n;
  const std::string group = "qov-group-hostile-" + n;

  // The listener hears every topic in play. Its subscriptions open its stream to the daemon,
  // so once the daemon has answered its question it knows where the listener listens.
  QOV_CO_TRY(auto listener, Peer::New(ex));
  QOV_CO_TRY(co_await listener->Connect(t));
  for (const auto& topic :
       {fresh, group, std::string(kGlobalTopic), std::string(kDiscoveryTopic)}) {
    QOV_CO_TRY(listener->Join(topic));
  }
  QOV_CO_TRY(co_await listener->WaitTopicPeer(kGlobalTopic, t.peer, 15s));
  std::vector<std::string> none;
  QOV_CO_TRY(co_await listener->Ask(t, none));

  QOV_CO_TRY(auto sender, Peer::New(ex));
  QOV_CO_TRY(co_await sender->Connect(t));
  QOV_CO_TRY(auto other, identity::NewIdentity());
  struct Case {
    std::string name;
    const identity::QOVIdentity* signer;
    std::string topic;
  } cases[] = {
      {"foreign-fresh", &other, fresh},
      {"foreign-group", &other, group},
      {"foreign-global", &other, kGlobalTopic},
      {"own-fresh", &sender->Id(), fresh},
      {"own-group", &sender->Id(), group},
      {"own-global", &sender->Id(), kGlobalTopic},  // the control, last
  };
  std::map<std::string, std::string> case_of_id;
  std::string control_id;
  // Each waits for its acknowledgement, which the daemon sends only after it has decided on
  // re-publication, so whatever it published for the earlier cases precedes the control.
  for (auto& c : cases) {
    Envelope env = SignedEnvelope(*c.signer, "republish-" + c.name + "-" + n, "hello " + c.name);
    env.set_topic(c.topic);
    case_of_id[env.message_id()] = c.name;
    control_id = env.message_id();
    QOV_CO_TRY(auto acked, co_await sender->SendEnvelope(t, std::move(env), 10s));
    Emit({{"event", "envelope"}, {"case", c.name}, {"topic", c.topic}, {"acked", acked}});
  }
  size_t from = 0;
  auto is_control = [&](const libp2p::pubsub::Message& m) {
    Envelope env;
    return env.ParseFromArray(m.Data().data(), static_cast<int>(m.Data().size())) &&
           env.message_id() == control_id;
  };
  auto control = co_await listener->WaitMessage(kGlobalTopic, from, is_control, 10s);
  Emit({{"event", "control"}, {"republished", static_cast<bool>(control)}});

  Json republished = Json::array();
  for (const auto& topic : {fresh, group, std::string(kGlobalTopic)}) {
    for (const auto& m : listener->Inbox(topic)) {
      Envelope env;
      if (!env.ParseFromArray(m.Data().data(), static_cast<int>(m.Data().size()))) continue;
      auto it = case_of_id.find(env.message_id());
      if (it != case_of_id.end()) {
        republished.push_back(
            {{"case", it->second}, {"topic", topic}, {"author", m.from.ToBase58()}});
      }
    }
  }
  Emit({{"event", "republished"}, {"cases", republished}});
  Emit({{"event", "joined"},
        {"topics",
         {{fresh, listener->KnowsInTopic(fresh, t.peer)},
          {group, listener->KnowsInTopic(group, t.peer)},
          {kGlobalTopic, listener->KnowsInTopic(kGlobalTopic, t.peer)}}}});
  co_return Ok();
}

}  // namespace qov::hostile
