/*
 * Adds AutoNAT to the test peer: flags are gathered into options, Start turns these into a service
 * configuration, and from then on reachability is reported in two ways. A change on the host is
 * pushed out as an event, and the status command reads the current state on request. Both read the
 * same service, which the command object holds until it is destroyed.
 */
#include "tests/interop/testpeer/autonat_cmds.h"

#include <charconv>

#include "pkg/libp2p/protocol/autonat/autonat.h"

namespace qov::testpeer {

using namespace libp2p;

namespace {

// The whole text must be a non-negative int. "12x" is refused because parsing stops before the
// end, and 3000000000 because it overflows.
Result<int> number(const std::string& v) {
  int n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n < 0) return Error("bad number " + v);
  return n;
}

}  // namespace

Result<bool> ParseAutonatFlag(const std::string& flag,
                              const std::function<Result<std::string>()>& value,
                              AutonatOptions& o) {
  if (!flag.starts_with("--autonat-")) return false;
  // Fetched once for the whole family of flags. Other flags have returned by now, so their value
  // is not consumed.
  QOV_TRY(auto v, value());
  if (flag == "--autonat-public") {
    o.public_ranges.push_back(v);
  } else if (flag == "--autonat-candidate") {
    o.candidates.push_back(v);
  } else if (flag == "--autonat-candidate-ip") {
    o.candidate_ip = v;
  } else if (flag == "--autonat-confidence") {
    QOV_TRY(o.confidence, number(v));
  } else if (flag == "--autonat-interval-ms") {
    QOV_TRY(o.interval_ms, number(v));
  } else if (flag == "--autonat-max-dial-data") {
    QOV_TRY(o.max_dial_data, number(v));
  } else {
    return false;
  }
  return true;
}

Result<std::unique_ptr<AutonatCommands>> AutonatCommands::Start(host::BasicHost& host,
                                                                AutonatOptions o, EmitFn emit) {
  autonat::Config cfg;
  std::vector<autonat::IpRange> ranges;
  for (const auto& r : o.public_ranges) {
    QOV_TRY(auto range, autonat::IpRange::Parse(r));
    ranges.push_back(range);
  }
  cfg.policy = autonat::AddrPolicy(ranges);
  cfg.tracker.confidence = o.confidence;
  cfg.check_interval = std::chrono::milliseconds(o.interval_ms);
  cfg.max_dial_data = o.max_dial_data;
  // A fixed list takes precedence over the substitute IP. With neither given, cfg.candidates keeps
  // its default.
  if (!o.candidates.empty()) {
    std::vector<Multiaddr> fixed;
    for (const auto& c : o.candidates) {
      QOV_TRY(auto ma, Multiaddr::FromString(c));
      fixed.push_back(ma);
    }
    cfg.candidates = [fixed] { return fixed; };
  } else if (!o.candidate_ip.empty()) {
    host::BasicHost* h = &host;
    std::string ip = o.candidate_ip;
    // Reads the listen addresses on each call, so later changes are seen. A listener on TCP port
    // 4001 becomes the given IP with port 4001, and addresses without TCP are skipped. The host is
    // held by raw pointer and must outlive these calls.
    cfg.candidates = [h, ip] {
      std::vector<Multiaddr> out;
      for (const auto& a : h->ListenAddrs()) {
        auto port = a.First(multiaddr_code::kTcp);
        if (!port) continue;
        if (auto m = Multiaddr::FromString("/ip4/" + ip + "/tcp/" + port->ValueText()))
          out.push_back(m.value());
      }
      return out;
    };
  }
  auto service = autonat::Service::New(host, std::move(cfg));
  // The subscription holds the service weakly, so it doesn't keep it alive; events that arrive
  // after it is gone are ignored.
  std::weak_ptr<autonat::Service> weak = service;
  host.Subscribe([weak, emit, id = host.ID()](const HostEvent& e) {
    auto s = weak.lock();
    if (!s || e.kind != HostEvent::kReachabilityChanged || e.peer != id) return;
    emit(Json{{"event", "reachability"},
              {"reachability", std::string(ReachabilityName(s->Current()))}});
  });
  return std::unique_ptr<AutonatCommands>(new AutonatCommands(service));
}

AutonatCommands::~AutonatCommands() { Close(); }

boost::asio::awaitable<bool> AutonatCommands::Handle(Json cmd, AnswerFn answer, FailFn fail) {
  if (cmd.value("cmd", "") != "autonat-status") co_return false;
  answer(cmd, Json{{"reachability", std::string(ReachabilityName(service_->Current()))},
                   {"answers", service_->AnswersRecorded()}});
  co_return true;
}

void AutonatCommands::Close() {
  if (service_) service_->Close();
}

}  // namespace qov::testpeer
