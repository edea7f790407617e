#include "pkg/util/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unordered_map>

#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

namespace qov {

namespace {

std::mutex g_capture_mu;
LogCapture* g_capture = nullptr;
std::atomic<bool> g_capturing{false};

// "2006/01/02 15:04:05 ", local time, for a line written at t. Each thread keeps the last
// second it wrote (plain data, so it is safe to use even while the thread's objects are being
// destroyed).
constexpr size_t kPrefixLen = 20;
void TimePrefix(std::chrono::system_clock::time_point t, char out[kPrefixLen]) {
  thread_local time_t last = -1;
  thread_local char cached[kPrefixLen];
  time_t secs = std::chrono::system_clock::to_time_t(t);
  if (secs != last) {
    struct tm tm {};
    localtime_r(&secs, &tm);
    fmt::format_to_n(cached, kPrefixLen, "{:04}/{:02}/{:02} {:02}:{:02}:{:02} ",
                     (tm.tm_year + 1900) % 10000, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                     tm.tm_sec);
    last = secs;
  }
  std::memcpy(out, cached, kPrefixLen);
}

// Standard error with the pattern "%Y/%m/%d %H:%M:%S %v", a line per write(2), each made on the
// thread that logs it. Threads never wait for one another to log (the network thread, the
// workers and the HTTP threads all do), and a line reaches the file, pipe or terminal whole and
// at once, as a crash must not lose it.
class StderrLineSink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    fmt::basic_memory_buffer<char, 512> line;
    char prefix[kPrefixLen];
    TimePrefix(msg.time, prefix);
    line.append(prefix, prefix + kPrefixLen);
    line.append(msg.payload.begin(), msg.payload.end());
    line.push_back('\n');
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
