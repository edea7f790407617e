// Starts a child process with its standard output and error captured, for end-to-end tests of
// the daemon. The child runs in a loopback-only network namespace when isolated is set.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qov::test {

class ChildProcess {
 public:
  // argv[0] is the program path.
  ChildProcess(std::vector<std::string> argv, bool isolated = true);
  ~ChildProcess();  // kills (SIGKILL) and reaps the child if still running

  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // Writes to the child's standard input (a pipe, closed when the ChildProcess goes).
  bool WriteStdin(std::string_view text);
  // Waits for the exit status (or 128 + signal); -1 on timeout.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Waits until the captured stream holds `needle`; false on timeout or exit.
  bool WaitStdout(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(20));
  bool WaitStderr(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  bool waitFor(const std::string* stream, const std::string& needle, std::chrono::milliseconds limit);
  pid_t pid_ = -1;
  int stdin_ = -1;
  int status_ = -2;
  mutable std::mutex mu_;
  std::string out_, err_;
  std::thread out_reader_, err_reader_;
};

}  // namespace qov::test
