#include "pkg/util/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <unordered_map>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

namespace qov {

namespace {

std::mutex g_capture_mu;
LogCapture* g_capture = nullptr;
std::atomic<bool> g_capturing{false};

constexpr const char* kPattern = "%Y/%m/%d %H:%M:%S %v";

// Standard error, a line per write(2), each formatted on the thread that logs it. Threads never
// wait for one another to log (the network thread, the workers and the HTTP threads all do), and
// a line reaches the file, pipe or terminal whole and at once, as a crash must not lose it.
class StderrLineSink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    // The formatter keeps the last second it formatted, so each thread has its own.
    thread_local spdlog::pattern_formatter formatter(kPattern, spdlog::pattern_time_type::local);
    spdlog::memory_buf_t line;
    formatter.format(msg, line);
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(STDERR_FILENO, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nowhere to write: the line is lost, as with a closed terminal
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  void flush() override {}
  // The pattern is fixed.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
};

spdlog::logger& Logger() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    auto l = std::make_shared<spdlog::logger>("qov", std::make_shared<StderrLineSink>());
    l->set_level(spdlog::level::trace);
    return l;
  }();
  return *logger;
}

}  // namespace

namespace {
std::atomic<int> g_limited_per_second{kLimitedPerSecond};
}  // namespace

void SetLimitedPerSecond(int lines) { g_limited_per_second = lines; }

namespace log_detail {
bool Admit(std::string_view kind, uint64_t* left_out) {
  struct Window {
    std::chrono::steady_clock::time_point start;
    int written = 0;
    uint64_t dropped = 0;
  };
  static std::mutex mu;
  // Kinds are format strings of the program, so this map stays small.
  static std::unordered_map<std::string, Window> windows;
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu);
  Window& w = windows[std::string(kind)];
  if (now - w.start >= std::chrono::seconds(1)) {
    w.start = now;
    w.written = 0;
  }
  if (w.written >= g_limited_per_second.load()) {
    w.dropped++;
    return false;
  }
  w.written++;
  *left_out = w.dropped;
  w.dropped = 0;
  return true;
}

void Write(std::string line) {
  if (g_capturing.load(std::memory_order_acquire)) {
    std::lock_guard lock(g_capture_mu);
    if (g_capture != nullptr) {
      std::lock_guard l2(g_capture->mu_);
      g_capture->lines_.push_back(line);
    }
  }
  Logger().info(line);
}
}  // namespace log_detail

void PrintOut(std::string_view text) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void InitOutput() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  Logger();
}

LogCapture::LogCapture() {
  std::lock_guard lock(g_capture_mu);
  g_capture = this;
  g_capturing.store(true, std::memory_order_release);
}

LogCapture::~LogCapture() {
  std::lock_guard lock(g_capture_mu);
  if (g_capture == this) {
    g_capture = nullptr;
    g_capturing.store(false, std::memory_order_release);
  }
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

bool LogCapture::Contains(std::string_view needle) const { return Count(needle) > 0; }

size_t LogCapture::Count(std::string_view needle) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (auto& l : lines_) n += l.find(needle) != std::string::npos;
  return n;
}

}  // namespace qov
