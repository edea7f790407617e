// qov-kad: our Kademlia DHT in one process, measured as the js peer's kad-bench and
// kad-table-memory commands measure js-libp2p's (tests/interop/kad-bench.mjs).
//   qov-kad [--nodes 50] [--bootstrap 3] [--lookups 200] [--entries 200] [--seed 1]
//
// Network: `nodes` hosts (TCP on loopback, Noise, yamux, identify) with a DHT server each on
// "/ipfs/kad/1.0.0", loopback addresses taken as public, all on one thread. Node i joins by
// connecting to up to `bootstrap` random earlier nodes and bootstrapping (a lookup of its own ID
// and one of a random key per filled bucket); once all have joined, each bootstraps once more so
// that the early ones learn of the late ones. Then `lookups` FindPeer calls, one at a time, of a
// random member from another random member, over the network (a connection between the two is
// closed first, since FindPeer answers a connected peer from the host).
// Hops: how many answers away from the asker's own table the peer that named the target was
// learnt (1: a peer of the asker's table named it). Asked: requests the lookup sent.
//
// rssPerNodeKiB: the process's resident memory after the network was built, less before, per
// node. Table memory: heap bytes in use (mallinfo2) before and after a bare routing table grows
// from empty (already made) to `entries` peers (random Ed25519 peer IDs, those whose bucket is full
// are dropped), divided by `entries`.
//
// Prints one JSON line per figure.
#include <malloc.h>

#include <algorithm>
#include <random>

#include <nlohmann/json.hpp>

#include "bench/host_pair.h"
#include "pkg/libp2p/kad/dht.h"

using namespace qov;
using namespace qov::bench;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

namespace {

constexpr auto kLookupTimeout = std::chrono::seconds(10);
constexpr auto kJoinTimeout = std::chrono::seconds(30);
constexpr auto kRunTimeout = std::chrono::minutes(10);

struct Node {
  std::shared_ptr<host::BasicHost> host;
  std::shared_ptr<identify::Service> id;
  std::shared_ptr<kad::DHT> dht;
};

// A random Ed25519 peer ID: the identity multihash of a key protobuf with 32 random bytes.
PeerId randomPeer(std::mt19937_64& rng) {
  Bytes mh = {0x00, 36, 0x08, 0x01, 0x12, 32};
  for (int i = 0; i < 32; i++) mh.push_back(static_cast<uint8_t>(rng()));
  return PeerId::FromBytes(mh).value();
}

size_t rssKiB() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  size_t kib = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "VmRSS: %zu kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

// Quantile q of sorted samples, as the js side ranks them.
double rank(const std::vector<double>& s, double q) {
  if (s.empty()) return 0;
  auto i = static_cast<size_t>(std::ceil(q * double(s.size())));
  return s[std::min(s.size() - 1, i == 0 ? 0 : i - 1)];
}

Json tableMemory(size_t entries, std::mt19937_64& rng) {
  size_t attempts = 0;
  // The empty table, and the hashing's one-time set-up, are not part of any entry.
  auto table = std::make_unique<kad::RoutingTable>(randomPeer(rng));
  (void)table->Contains(randomPeer(rng));
  size_t before = mallinfo2().uordblks;
  for (; table->Size() < entries && attempts < 10'000'000; attempts++) {
    table->Add(randomPeer(rng), kad::RoutingTable::Clock::now());
  }
  size_t after = mallinfo2().uordblks;
  Json j{{"event", "kad-table-memory"},
         {"entries", table->Size()},
         {"attempts", attempts},
         {"bytes", after - before}};
  j["bytesPerEntry"] = table->Size() ? double(after - before) / double(table->Size()) : 0.0;
  return j;
}

Result<Node> newNode(asio::io_context& io, std::vector<PeerAddrInfo> bootstrap) {
  host::HostOptions o;
  o.listen = {Multiaddr::FromString("/ip4/127.0.0.1/tcp/0").value()};
  o.transports = {std::make_shared<tcp::Transport>(io.get_executor())};
  QOV_TRY(auto h, host::NewBasicHost(io.get_executor(), o));
  Node n{h, identify::Service::New(*h), nullptr};
  kad::Config c;
  c.mode = kad::Mode::kServer;
  c.filter = kad::AddrFilter{kad::AddrFilter::kWide, true};
  c.bootstrap_peers = std::move(bootstrap);
  QOV_TRY(n.dht, kad::DHT::New(*h, std::move(c)));
  return n;
}

struct NetworkArgs {
  int nodes, bootstrap, lookups;
};

asio::awaitable<Json> runNetwork(asio::io_context& io, std::vector<Node>& net, NetworkArgs a,
                                 std::mt19937_64& rng) {
  Context all = Context::WithTimeout(Context::Background(), kRunTimeout);
  size_t rss_before = rssKiB();
  auto build_start = Clock::now();
  int join_failures = 0;
  for (int i = 0; i < a.nodes && !all.Done(); i++) {
    std::vector<int> earlier(i);
    std::iota(earlier.begin(), earlier.end(), 0);
    std::shuffle(earlier.begin(), earlier.end(), rng);
    std::vector<PeerAddrInfo> boot;
    for (int j = 0; j < std::min(i, a.bootstrap); j++) {
      auto& h = *net[earlier[j]].host;
      boot.push_back(PeerAddrInfo{h.ID(), h.Addrs()});
    }
    auto n = newNode(io, std::move(boot));
    if (!n) co_return Json{{"event", "error"}, {"message", n.error().message()}};
    net.push_back(std::move(n.value()));
    if (i > 0 && !co_await net.back().dht->Bootstrap(Context::WithTimeout(all, kJoinTimeout))) {
      join_failures++;
    }
  }
  for (auto& n : net) {
    if (all.Done()) break;
    (void)co_await n.dht->Bootstrap(Context::WithTimeout(all, kJoinTimeout));
  }
  double build_ms = std::chrono::duration<double, std::milli>(Clock::now() - build_start).count();
  size_t rss_after = rssKiB();
  size_t table_min = SIZE_MAX, table_sum = 0;
  for (auto& n : net) {
    table_min = std::min(table_min, n.dht->Table().Size());
    table_sum += n.dht->Table().Size();
  }

  std::vector<double> us, hops, asked;
  int failed = 0, connected = 0;
  std::uniform_int_distribution<int> pick(0, int(net.size()) - 1);
  auto lookups_start = Clock::now();
  for (int i = 0; i < a.lookups && !all.Done(); i++) {
    int from = pick(rng), to = pick(rng);
    while (to == from) to = pick(rng);
    PeerId target = net[to].host->ID();
    // Closing ends the connection on this thread's next turns.
    net[from].host->ClosePeer(target);
    asio::steady_timer pause(io);
    for (int t = 0;
         t < 1000 && net[from].host->ConnectednessTo(target) == Connectedness::kConnected; t++) {
      pause.expires_after(std::chrono::milliseconds(1));
      co_await pause.async_wait(asio::use_awaitable);
    }
    kad::LookupStats st;
    auto start = Clock::now();
    auto r =
        co_await net[from].dht->FindPeer(Context::WithTimeout(all, kLookupTimeout), target, &st);
    auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (!r || r.value().addrs.empty()) {
      failed++;
      continue;
    }
    if (st.asked == 0) {
      connected++;  // still connected: answered from the host, no lookup to measure
      continue;
    }
    us.push_back(took);
    hops.push_back(st.hops);
    asked.push_back(double(st.asked));
  }
  double lookups_ms =
      std::chrono::duration<double, std::milli>(Clock::now() - lookups_start).count();
  std::sort(us.begin(), us.end());
  std::sort(hops.begin(), hops.end());
  std::sort(asked.begin(), asked.end());
  auto mean = [](const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return v.empty() ? 0.0 : s / double(v.size());
  };
  co_return Json{{"event", "kad-bench"},
                 {"nodes", net.size()},
                 {"joinFailures", join_failures},
                 {"buildMs", build_ms},
                 {"rssPerNodeKiB", (double(rss_after) - double(rss_before)) / double(net.size())},
                 {"tableMean", double(table_sum) / double(std::max<size_t>(net.size(), 1))},
                 {"tableMin", net.empty() ? 0 : table_min},
                 {"lookups", us.size() + size_t(failed)},
                 {"failed", failed},
                 {"connected", connected},
                 {"lookupsMs", lookups_ms},
                 {"p50Us", rank(us, 0.5)},
                 {"p99Us", rank(us, 0.99)},
                 {"hopsMean", mean(hops)},
                 {"hopsMax", hops.empty() ? 0 : hops.back()},
                 {"askedMean", mean(asked)},
                 {"askedP50", rank(asked, 0.5)},
                 {"askedMax", asked.empty() ? 0 : asked.back()}};
}

}  // namespace

int main(int argc, char** argv) {
  NetworkArgs a{static_cast<int>(FlagU64(argc, argv, "--nodes", 50)),
                static_cast<int>(FlagU64(argc, argv, "--bootstrap", 3)),
                static_cast<int>(FlagU64(argc, argv, "--lookups", 200))};
  size_t entries = FlagU64(argc, argv, "--entries", 200);
  std::mt19937_64 rng(FlagU64(argc, argv, "--seed", 1));
  if (a.nodes < 2) return std::fprintf(stderr, "--nodes: at least 2\n"), 2;

  // The table first, on a heap the network has not touched yet.
  if (entries > 0) std::printf("%s\n", tableMemory(entries, rng).dump().c_str());

  asio::io_context io{1};
  std::vector<Node> net;
  std::optional<Json> result;
  asio::co_spawn(io, runNetwork(io, net, a, rng), [&](std::exception_ptr e, Json j) {
    if (e) std::rethrow_exception(e);
    result = std::move(j);
  });
  auto deadline = Clock::now() + kRunTimeout + std::chrono::minutes(1);
  while (!result && !io.stopped() && Clock::now() < deadline)
    io.run_one_for(std::chrono::seconds(1));
  for (auto& n : net) {
    n.dht->Close();
    n.id->Close();
    n.host->Close();
  }
  io.restart();
  io.run_for(std::chrono::milliseconds(500));
  if (!result) return std::fprintf(stderr, "kad bench did not finish\n"), 1;
  std::printf("%s\n", result->dump().c_str());
  std::fflush(stdout);
  return (*result)["event"] == "error" ? 1 : 0;
}
