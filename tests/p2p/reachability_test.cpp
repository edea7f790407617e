// The node's host runs AutoNAT in both roles: a node that only has loopback addresses learns
// from its first AutoNAT server that nobody could dial it, says so in one log line and in a
// host event, and serves dial requests itself.
#include <gtest/gtest.h>

#include "pkg/libp2p/protocol/autonat/autonat.h"
#include "pkg/util/log.h"
#include "tests/p2p/helpers.h"

namespace qov::p2p {
namespace {

using namespace std::chrono_literals;
using libp2p::HostEvent;
using libp2p::Reachability;

TEST(HostReachability, LoopbackNodeIsPrivateAndServesAutoNAT) {
  asio::io_context io;
  LogCapture log;
  auto a = test::NewLoopbackHost(io);
  auto b = test::NewLoopbackHost(io);
  int events = 0;
  a->Libp2pHost().Subscribe([&, id = a->ID()](const HostEvent& e) {
    if (e.kind == HostEvent::kReachabilityChanged && e.peer == id) ++events;
  });
  EXPECT_EQ(a->Reachability(), Reachability::kUnknown);
  for (auto* h : {a.get(), b.get()}) {
    auto protocols = h->Libp2pHost().Protocols();
    for (auto p : {libp2p::autonat::kDialRequestProtocol, libp2p::autonat::kDialBackProtocol}) {
      EXPECT_NE(std::find(protocols.begin(), protocols.end(), std::string(p)), protocols.end()) << p;
    }
  }
  test::Connect(io, *a, *b);
  ASSERT_TRUE(test::RunUntil(io, [&] { return a->Reachability() == Reachability::kPrivate; }));
  EXPECT_EQ(events, 1);
  EXPECT_TRUE(test::RunUntil(io, [&] { return log.Count("🌐 Reachability: private") == 2; }));
  test::RunFor(io, 200ms);  // no second line for the same verdict
  EXPECT_EQ(log.Count("🌐 Reachability:"), 2u);  // one per node
  (void)a->Close();
  (void)b->Close();
  test::RunFor(io, 50ms);
}

}  // namespace
}  // namespace qov::p2p
