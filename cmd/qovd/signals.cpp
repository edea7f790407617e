#include "cmd/qovd/signals.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>

#include "pkg/util/log.h"

namespace qov::cmd {

const char* SignalName(int sig) { return sig == SIGINT ? "interrupt" : "terminated"; }

void PrintShutdownLines(int sig) {
  Printf("\n📩 Received signal: {}\n", SignalName(sig));
  Println("🛑 Shutting down...");
}

SignalWatcher::SignalWatcher(const sigset_t& signals) : signals_(signals) {
  thread_ = std::thread([this] { run(); });
}

SignalWatcher::~SignalWatcher() {
  {
    std::lock_guard lock(mu_);
    finished_ = true;
  }
  // A signal aimed at the watcher thread alone wakes its sigwait.
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

int SignalWatcher::WaitRunning() {
  std::unique_lock lock(mu_);
  running_ = true;
  cv_.wait(lock, [this] { return first_ != 0; });
  return first_;
}

void SignalWatcher::run() {
  for (;;) {
    int sig = 0;
    if (sigwait(&signals_, &sig) != 0) continue;
    std::lock_guard lock(mu_);
    if (finished_) return;
    if (first_ != 0) continue;  // only the first signal counts
    first_ = sig;
    if (!running_) {
      // Still starting: a half-built node has nothing to save. The lock stays held, so the
      // entry routine cannot begin to run meanwhile.
      PrintShutdownLines(sig);
      Println("👋 QOV Node stopped");
      std::fflush(stdout);
      std::fflush(stderr);
      ::_exit(0);
    }
    cv_.notify_all();
  }
}

}  // namespace qov::cmd
