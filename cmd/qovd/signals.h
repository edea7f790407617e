// SIGINT and SIGTERM for the life of the daemon. The entry routine blocks both in every thread
// before anything else; a watcher thread then takes them with sigwait. While the node starts,
// the first one ends the process at once with status 0 after the shutdown lines, so that a slow
// start (unreachable bootstrap peers) can be cut short at any moment; every store the mail
// server acknowledged is on disk already. Once the node runs, the first signal is handed to
// WaitRunning and the orderly shutdown follows. Every later signal is taken and ignored.
#pragma once

#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace qov::cmd {

// "interrupt" for SIGINT, "terminated" for SIGTERM.
const char* SignalName(int sig);

// "\n📩 Received signal: %v\n" and "🛑 Shutting down...".
void PrintShutdownLines(int sig);

class SignalWatcher {
 public:
  // signals must already be blocked in this thread (new threads inherit the mask).
  explicit SignalWatcher(const sigset_t& signals);
  // Stops taking signals and joins the thread.
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // Marks the node as running and waits for the first signal (also one that came before);
  // returns its number.
  int WaitRunning();

 private:
  void run();

  sigset_t signals_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
  bool finished_ = false;
  int first_ = 0;
  std::thread thread_;
};

}  // namespace qov::cmd
