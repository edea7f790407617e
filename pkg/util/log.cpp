#include "pkg/util/log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <unordered_map>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace qov {

namespace {

std::mutex g_capture_mu;
LogCapture* g_capture = nullptr;

spdlog::logger& Logger() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto l = std::make_shared<spdlog::logger>("qov", sink);
    l->set_pattern("%Y/%m/%d %H:%M:%S %v", spdlog::pattern_time_type::local);
    l->set_level(spdlog::level::trace);
    l->flush_on(spdlog::level::trace);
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
  {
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
}

LogCapture::~LogCapture() {
  std::lock_guard lock(g_capture_mu);
  if (g_capture == this) g_capture = nullptr;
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
