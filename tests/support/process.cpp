/*
 * Runs a program with fork and execv, its three standard streams joined to pipes. Two threads
 * drain its output into strings guarded by mu_, while waiting for text or for the exit is done by
 * polling every 20 ms. status_ stays at -2 until Wait has reaped the child and then keeps the
 * result, so a later Wait returns it without calling waitpid again.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace qov::test {

ChildProcess::ChildProcess(std::vector<std::string> argv, bool isolated) {
  if (isolated) {
    argv.insert(argv.begin(), std::string(QOV_SOURCE_DIR) + "/scripts/run-isolated.sh");
  }
  int in[2], out[2], err[2];
  // Close-on-exec removes the original descriptors at execv, while the copies made by dup2 stay
  // open. Otherwise the child would hold the write end of its own stdin and never see it end.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    std::abort();
  }
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // Signals blocked by the test runner must not stay blocked in the daemon.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only if execv fails. _exit skips the exit handlers and buffered output copied from
    // the test process.
    _exit(127);
  }
  close(in[0]);
  stdin_ = in[1];
  // The readers see end of file only when no write end is left open, so the parent must give up
  // its copies.
  close(out[1]);
  close(err[1]);
  auto reader = [this](int fd, std::string* into) {
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      into->append(buf, static_cast<size_t>(n));
    }
    close(fd);
  };
  out_reader_ = std::thread(reader, out[0], &out_);
  err_reader_ = std::thread(reader, err[0], &err_);
}

ChildProcess::~ChildProcess() {
  if (stdin_ >= 0) close(stdin_);
  if (status_ == -2 && pid_ > 0) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(5));
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

void ChildProcess::Signal(int sig) { kill(pid_, sig); }

bool ChildProcess::WriteStdin(std::string_view text) {
  ::signal(SIGPIPE, SIG_IGN);  // a child that has gone makes write fail instead
  while (!text.empty()) {
    // A pipe may take only part of the text, so the loop continues with what is left.
    ssize_t n = write(stdin_, text.data(), text.size());
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int ChildProcess::Wait(std::chrono::milliseconds limit) {
  if (status_ != -2) return status_;
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A child killed by SIGKILL (9) gives 137, as in a shell.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // Joining here means that all captured output is in place when the status is returned.
      if (out_reader_.joinable()) out_reader_.join();
      if (err_reader_.joinable()) err_reader_.join();
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

bool ChildProcess::waitFor(const std::string* stream, const std::string& needle,
                           std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard lock(mu_);
      if (stream->find(needle) != std::string::npos) return true;
    }
    // Tested after the search, so text from a child already reaped is still found. By then the
    // readers have been joined and nothing more can arrive.
    if (status_ != -2) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool ChildProcess::WaitStdout(const std::string& needle, std::chrono::milliseconds limit) {
  return waitFor(&out_, needle, limit);
}
bool ChildProcess::WaitStderr(const std::string& needle, std::chrono::milliseconds limit) {
  return waitFor(&err_, needle, limit);
}

std::string ChildProcess::Stdout() const {
  std::lock_guard lock(mu_);
  return out_;
}
std::string ChildProcess::Stderr() const {
  std::lock_guard lock(mu_);
  return err_;
}

}  // namespace qov::test
