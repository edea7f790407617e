/*
 * Runs the pubsub commands of the test peer on one router. A subscribe spawns a read loop for its
 * topic, which emits ordinary messages as events and feeds benchmark messages into counters shared
 * by the loops. benchPublish stamps messages with a run, a sequence number and a send time, and
 * the receiving peer's loop turns these into latencies that benchStats reports. Topics are joined
 * on first use and their handles kept. Close shuts the router before it waits for the verification
 * thread.
 */
#include "tests/interop/testpeer/pubsub_cmds.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qov::testpeer {

namespace asio = boost::asio;
using namespace libp2p;

namespace {

constexpr std::string_view kBenchMagic = "QPB1";
// Big-endian layout: magic at 0, run at 4, seq at 8, send time at 16, ending at 24. benchPublish
// and Record both use these offsets and must change together.
constexpr size_t kBenchHeader = 24;  // magic, run, seq, send time
// Bounds of one bench run: messages published per command, latency samples and distinct keys
// kept per receiver.
constexpr int64_t kMaxBenchCount = 1'000'000;
// Once this many keys are held, Record only raises the received count.
constexpr size_t kMaxBenchSamples = 2'000'000;

// Wall-clock time, because sender and receiver are different processes; between machines the
// latency includes the difference of their clocks.
int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Writes the low n bytes, most significant first: 0x0102 with n = 4 gives 00 00 01 02.
void putBE(uint8_t* p, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; i--, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

uint64_t getBE(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v = v << 8 | p[i];
  return v;
}

// The length test comes first and is what lets Record read the header without checks of its own.
bool isBench(BytesView data) {
  return data.size() >= kBenchHeader &&
         std::equal(kBenchMagic.begin(), kBenchMagic.end(), data.begin());
}

// The q-quantile of sorted samples, as the js peer ranks them.
uint32_t rank(const std::vector<uint32_t>& sorted, double q) {
  if (sorted.empty()) return 0;
  // With 4 samples, q = 0.5 gives ceil(2) - 1 = 1, the second smallest, and q = 0.99 gives
  // ceil(3.96) - 1 = 3. The clamp covers q = 0, which would give -1.
  auto i = static_cast<int64_t>(std::ceil(q * static_cast<double>(sorted.size()))) - 1;
  return sorted[std::clamp<int64_t>(i, 0, static_cast<int64_t>(sorted.size()) - 1)];
}

// Drops leading zeros: bytes 00 00 01 02 become "102". A number that is zero becomes "0", not an
// empty string.
std::string seqnoHex(const std::string& seqno) {
  std::string hex = HexEncode(AsBytes(seqno));
  size_t nz = hex.find_first_not_of('0');
  return nz == std::string::npos ? "0" : hex.substr(nz);
}

}  // namespace

// Keeps a pointer to the host, which must outlive this object. Verification gets a one-thread pool
// of its own, apart from the host's executor.
Result<std::unique_ptr<PubSubCmds>> PubSubCmds::Start(host::BasicHost& host, bool floodsub_only,
                                                      Emit emit) {
  auto out = std::make_unique<PubSubCmds>();
  out->host_ = &host;
  out->emit_ = std::move(emit);
  pubsub::Options o;
  o.signing_key = host.PrivateKey();
  out->verify_pool_ = std::make_unique<asio::thread_pool>(1);
  o.verify_executor = out->verify_pool_->get_executor();
  if (floodsub_only) o.protocols = {std::string(pubsub::kFloodSubID)};
  QOV_TRY(out->router_, pubsub::Router::New(host, Context::Background(), o));
  return out;
}

// Must name the same commands as Handle: the peer asks here first, so a command missing from this
// list never reaches it.
bool PubSubCmds::Handles(const std::string& cmd) {
  return cmd == "subscribe" || cmd == "unsubscribe" || cmd == "publish" || cmd == "topic-peers" ||
         cmd == "pubsub-stats" || cmd == "pubsub-bench-publish" || cmd == "pubsub-bench-stats";
}

void PubSubCmds::BenchStats::Record(BytesView data, int64_t now_us) {
  received++;
  if (keys.size() >= kMaxBenchSamples) return;
  // The key is the 12 bytes of run and seq, so message 0 of two runs counts as distinct while a
  // repeat of one message is a duplicate and adds no latency sample.
  if (!keys.emplace(reinterpret_cast<const char*>(data.data()) + 4, 12).second) {
    duplicates++;
    return;
  }
  auto sent = static_cast<int64_t>(getBE(data.data() + 16, 8));
  // A negative difference, from clocks that disagree, becomes 0; one above about 71 minutes is
  // capped at the 32-bit limit.
  latency_us.push_back(static_cast<uint32_t>(std::clamp<int64_t>(now_us - sent, 0, UINT32_MAX)));
  if (first_us == 0) first_us = now_us;
  last_us = now_us;
}

// Works only on its arguments, which are copies or shared pointers, and ends when Next fails.
asio::awaitable<void> PubSubCmds::read(std::shared_ptr<pubsub::Subscription> sub, PeerId self,
                                       Emit emit, std::shared_ptr<BenchStats> bench) {
  for (;;) {
    auto m = co_await sub->Next(Context::Background());
    if (!m) co_return;
    // As the js peer (emitSelf false): our own messages are not reported.
    if (m.value().received_from == self) continue;
    BytesView data = m.value().Data();
    if (isBench(data)) {
      bench->Record(data, nowMicros());
      continue;
    }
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
  // The two stats commands come before the topic check because their figures span all topics.
  if (name == "pubsub-stats") {
    const auto& s = router_->State().stats();
    co_return json{{"accepted", s.accepted},
                   {"duplicates", s.duplicates},
                   {"invalid", s.invalid},
                   {"unsubscribed", s.unsubscribed},
                   {"graylistedRpcs", s.graylisted_rpcs},
                   {"droppedOutbound", s.dropped_outbound},
                   {"iwantServed", s.iwant_served}};
  }
  if (name == "pubsub-bench-stats") co_return benchStats(cmd);
  if (topic.empty()) co_return Error("needs \"topic\"");
  if (name == "pubsub-bench-publish") co_return co_await benchPublish(cmd);
  if (name == "subscribe") {
    // A repeated subscribe gets the same answer but no second read loop, which would be redundant
    // for the topic.
    if (!subs_.contains(topic)) {
      // The local string hides the member function, hence this->.
      QOV_CO_TRY(auto t, this->topic(topic));
      QOV_CO_TRY(auto sub, t->Subscribe());
      subs_[topic] = sub;
      asio::co_spawn(host_->Executor(), read(sub, host_->ID(), emit_, bench_), asio::detached);
    }
    co_return json{{"topic", topic}};
  }
  if (name == "unsubscribe") {
    // Unsubscribing from an unknown topic succeeds too. The joined topic stays in topics_.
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
    QOV_CO_TRY(auto t, this->topic(topic));
    QOV_CO_TRY(co_await t->Publish(Context::Background(), std::move(data)));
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

// Joins a name once and reuses the handle, also for a publish without a subscription or after
// unsubscribe.
Result<std::shared_ptr<pubsub::Topic>> PubSubCmds::topic(const std::string& name) {
  auto it = topics_.find(name);
  if (it != topics_.end()) return it->second;
  QOV_TRY(auto t, router_->Join(name));
  topics_[name] = t;
  return t;
}

// count bench messages of size bytes, as fast as Publish returns (rate 0; the loop yields to the
// network thread after each) or at rate per second from the start, each stamped when published.
asio::awaitable<Result<PubSubCmds::json>> PubSubCmds::benchPublish(const json& cmd) {
  auto num = [&](const char* key, int64_t dflt) {
    const auto& v = cmd.contains(key) ? cmd[key] : json(dflt);
    // A value that isn't a number, such as "5" in quotes, becomes -1 and is refused by the range
    // checks below.
    return v.is_number() ? v.get<int64_t>() : -1;
  };
  int64_t count = num("count", 1000), size = num("size", 256), rate = num("rate", 0);
  if (count < 0 || count > kMaxBenchCount) co_return Error("\"count\" out of range");
  if (size < static_cast<int64_t>(kBenchHeader) || size > 1 << 20) {
    co_return Error("\"size\" out of range");
  }
  if (rate < 0) co_return Error("\"rate\" out of range");
  QOV_CO_TRY(auto t, topic(cmd["topic"].get<std::string>()));
  // Separates this run's messages from earlier ones in the receivers' key sets.
  auto run = static_cast<uint32_t>(std::random_device{}());
  asio::steady_timer timer(host_->Executor());
  auto start = std::chrono::steady_clock::now();
  int64_t first_us = 0, last_us = 0, failed = 0;
  for (int64_t i = 0; i < count; i++) {
    if (rate > 0) {
      // Due times count from the start, so delays don't add up: at rate 500, message 250 is due at
      // 500000 µs. A late loop finds its time already past and catches up.
      timer.expires_at(start + std::chrono::microseconds(i * 1'000'000 / rate));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    } else {
      co_await asio::post(host_->Executor(), asio::use_awaitable);
    }
    Bytes data(static_cast<size_t>(size));
    std::copy(kBenchMagic.begin(), kBenchMagic.end(), data.begin());
    putBE(data.data() + 4, run, 4);
    putBE(data.data() + 8, static_cast<uint64_t>(i), 8);
    // Stamped just before Publish, so the measured latency includes the sender's own work there.
    last_us = nowMicros();
    if (i == 0) first_us = last_us;
    putBE(data.data() + 16, static_cast<uint64_t>(last_us), 8);
    if (!co_await t->Publish(Context::Background(), std::move(data))) failed++;
  }
  double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  co_return json{{"topic", t->Name()},
                 {"count", count},
                 {"failed", failed},
                 {"ms", ms},
                 {"perSecond", ms > 0 ? static_cast<double>(count) / (ms / 1000) : 0.0},
                 {"firstUs", first_us},
                 {"lastUs", last_us}};
}

PubSubCmds::json PubSubCmds::benchStats(const json& cmd) {
  BenchStats& b = *bench_;
  // Sorts a copy, so that "samplesUs" keeps the order of arrival.
  std::vector<uint32_t> sorted = b.latency_us;
  std::sort(sorted.begin(), sorted.end());
  json out{{"received", b.received},      {"distinct", b.keys.size()},
           {"duplicates", b.duplicates},  {"p50Us", rank(sorted, 0.5)},
           {"p99Us", rank(sorted, 0.99)}, {"maxUs", sorted.empty() ? 0 : sorted.back()},
           {"firstUs", b.first_us},       {"lastUs", b.last_us}};
  if (cmd.value("samples", false)) out["samplesUs"] = b.latency_us;
  // Clears the object in place: the read loops hold the same shared pointer and would go on
  // filling the old one if it were replaced.
  if (cmd.value("reset", false)) *bench_ = BenchStats{};
  return out;
}

void PubSubCmds::Close() {
  if (router_) router_->Close();
  // join waits for work already queued, so the router is closed first.
  if (verify_pool_) verify_pool_->join();
}

}  // namespace qov::testpeer
