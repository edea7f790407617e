// A real host (TCP, Noise, yamux) listening on 127.0.0.1 only, for tests that connect several.
#pragma once

#include <memory>
#include <optional>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "pkg/libp2p/host/basic_host.h"
#include "pkg/libp2p/transport/tcp/tcp.h"

namespace qov::libp2p::test {

// Port 0 makes the system choose a free port, so several hosts can listen side by side; read the
// real one from ListenAddrs(). Host and transport share io's executor, so nothing moves unless the
// test runs io, which must outlive the host.
inline std::shared_ptr<host::BasicHost> NewLoopbackHost(
    boost::asio::io_context& io, std::optional<crypto::Ed25519PrivateKey> key = {},
    std::vector<std::string> security = {"/noise"}) {
  host::HostOptions opts;
  opts.key = std::move(key);
  opts.security = std::move(security);
  opts.listen = {Multiaddr::FromString("/ip4/127.0.0.1/tcp/0").value()};
  opts.transports = {std::make_shared<tcp::Transport>(io.get_executor())};
  auto h = host::NewBasicHost(io.get_executor(), opts);
  EXPECT_TRUE(h) << h.error().message();
  return h.value();
}

}  // namespace qov::libp2p::test
