#include "cmd/qovd/lifecycle.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "cmd/qovd/banner.h"
#include "cmd/qovd/config.h"
#include "cmd/qovd/flags.h"
#include "cmd/qovd/node.h"
#include "cmd/qovd/signals.h"
#include "pkg/identity/did.h"
#include "pkg/util/file.h"
#include "pkg/util/gofmt.h"
#include "pkg/util/log.h"
#include "pkg/util/protobuf_log.h"

namespace qov::cmd {

namespace {

void printStartBanner(const std::string& config_path, const Config& cfg) {
  Println("🪽 QOV Node v1.0.0");
  Println(Separator());
  Printf("  Config:     {}\n", config_path);
  Printf("  DataDir:    {}\n", cfg.data_dir);
  Printf("  ListenPort: {}\n", cfg.listen_port);
  Printf("  APIPort:    {}\n", cfg.api_port);
  Printf("  Relay:      {}\n", FormatBool(cfg.relay_enabled));
  Printf("  MailServer: {}\n", FormatBool(cfg.mail_server));
  Println(Separator());
}

identity::QOVIdentity loadOrCreateIdentity(const std::string& path) {
  auto loaded = identity::LoadIdentity(path);
  if (loaded) {
    Log("Loaded existing identity");
    return std::move(loaded).value();
  }
  Log("Creating new identity...");
  auto created = identity::NewIdentity();
  if (!created) Fatal(fmt::format("create identity: {}", created.error().message()));
  identity::QOVIdentity id = std::move(created).value();
  id.Name = "Tidewell Node";
  (void)identity::SaveIdentity(id, path);  // a failed write only means a new identity next time
  return id;
}

}  // namespace

int runDaemon(int argc, char** argv) {
  // SIGINT and SIGTERM stay blocked in every thread for the life of the process: the signal
  // watcher below takes them with sigwait (one that comes before it starts waits for it), and
  // only the first one counts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  InitOutput();
  RouteProtobufLogs();
  RaiseOpenFileLimit();

  std::string program = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "qovd";
  ParsedFlags parsed = parseFlags(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
  if (parsed.outcome == FlagsOutcome::kHelp) {
    std::fputs(usageText(program).c_str(), stderr);
    return 0;
  }
  if (parsed.outcome == FlagsOutcome::kUsageError) {
    std::fputs((parsed.error + "\n" + usageText(program)).c_str(), stderr);
    return 2;
  }
  const std::string& config_path = parsed.flags.config_path;
  // From here a signal stops the node: at once while it starts, in order once it runs.
  SignalWatcher watcher(signals);

  Config cfg = loadConfig(config_path);
  printStartBanner(config_path, cfg);

  (void)MakeDirs(cfg.data_dir, 0755);  // failures surface where files are written

  StopList stops;
  std::string identity_path = fmt::format("{}/identity.json", cfg.data_dir);

  // The node assembly opens the peer cache before the identity is loaded.
  Node node(cfg, stops);
  node.OpenPeerCache();

  identity::QOVIdentity id = loadOrCreateIdentity(identity_path);
  Printf("  DID:    {}\n", id.DID);
  Printf("  PeerID: {}\n", id.PeerID);
  Println(Separator());

  Context root = Context::WithCancel(Context::Background());
  stops.Add("root context", [root] { root.Cancel(); });

  node.Assemble(std::move(id), root);

  PrintShutdownLines(watcher.WaitRunning());
  node.Shutdown();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Println("👋 QOV Node stopped");
  stops.RunReverse();
  return 0;
}

}  // namespace qov::cmd
