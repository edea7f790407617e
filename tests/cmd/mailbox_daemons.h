// Shared by the mail flow tests of the daemon: daemons in one loopback-only namespace, each with
// its own data directory and free ports, and a mailbox peer inside the test process (its own
// host on loopback with a node identity) that stores and fetches on a daemon's mail server.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "pkg/identity/did.h"
#include "pkg/libp2p/host/basic_host.h"
#include "pkg/libp2p/transport/tcp/tcp.h"
#include "pkg/mailbox/client.h"
#include "tests/support/async.h"
#include "tests/support/process.h"
#include "tests/libp2p/host/loopback_host.h"

namespace qov::test {

namespace fs = std::filesystem;

class MailDaemons : public ::testing::Test {
 protected:
  fs::path dir_ =
      fs::temp_directory_path() / ("qovd-mail-" + std::to_string(::getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  boost::asio::io_context io_;
  std::vector<std::shared_ptr<p2p::Host>> hosts_;

  void SetUp() override {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    for (auto& h : hosts_) (void)h->Close();
    io_.run_for(std::chrono::milliseconds(100));
    fs::remove_all(dir_);
  }

  // A daemon named `name` whose config is `extra` plus its data directory and free ports.
  std::unique_ptr<ChildProcess> Start(const std::string& name, const std::string& extra) {
    std::string cfg = (dir_ / (name + ".yaml")).string();
    std::ofstream(cfg) << "data_dir: " << (dir_ / name).string()
                       << "\napi_port: 0\nlisten_port: 0\n"
                       << extra;
    return std::make_unique<ChildProcess>(std::vector<std::string>{QOVD_BINARY, "-config", cfg});
  }
  std::string MailConfig(const std::string& name) {
    return "mail_server: true\nmail_data_dir: " + (dir_ / (name + "-mail")).string() + "\n";
  }
  // Writes identity.json for a daemon before it starts, so the test knows its DID.
  identity::QOVIdentity GiveIdentity(const std::string& name) {
    fs::create_directories(dir_ / name);
    auto id = identity::NewIdentity().value();
    EXPECT_TRUE(identity::SaveIdentity(id, (dir_ / name / "identity.json").string()));
    return id;
  }
  // "<addr>/p2p/<id>" from the ready banner, once it is complete.
  static std::string ReadyAddr(ChildProcess& d) {
    if (!d.WaitStdout("📡 QOV Node Ready", std::chrono::seconds(30))) return "";
    if (!d.WaitStdout("  Addr[0]: ", std::chrono::seconds(5))) return "";
    std::smatch m;
    std::string out = d.Stdout();
    if (!std::regex_search(out, m, std::regex("  Addr\\[0\\]: (\\S+)\n"))) return "";
    return m[1];
  }
  static std::string PeerOf(const std::string& addr) { return addr.substr(addr.rfind('/') + 1); }

  // A mailbox peer in this process with the key of id, connected to the daemon at addr.
  std::shared_ptr<mailbox::MailboxClient> Peer(const identity::QOVIdentity& id,
                                               const std::string& addr,
                                               mailbox::ClientTimings t = {}) {
    auto host = std::make_shared<p2p::Host>(libp2p::test::NewLoopbackHost(io_, id.Libp2pPrivKey()),
                                            Context::Background());
    hosts_.push_back(host);
    auto c = test::Run(io_, host->ConnectString(Context::Background(), addr));
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    auto client = mailbox::NewMailboxClient(host, nullptr, id.DID, t);
    client->SetPrimary(libp2p::PeerId::Decode(PeerOf(addr)).value());
    return client;
  }
  // Connects an existing peer to a daemon's new address (after a restart).
  void Reconnect(mailbox::MailboxClient& c, size_t host_index, const std::string& addr) {
    auto r = test::Run(io_, hosts_.at(host_index)->ConnectString(Context::Background(), addr));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
  }
};

}  // namespace qov::test
