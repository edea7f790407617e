// The standard log (standard error, "2006/01/02 15:04:05 message", written through at once)
// and banner output (standard output, a line at a time).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace qov {

namespace log_detail {
void Write(std::string line);
}

// One line on the standard log.
template <class... Args>
void Log(fmt::format_string<Args...> format, Args&&... args) {
  log_detail::Write(fmt::format(format, std::forward<Args>(args)...));
}

// Lines that another host can trigger at will (a refused connection, a failed handshake, a bad
// frame): each kind, told apart by its format text, is written at most kLimitedPerSecond times
// per second; the rest are counted, and the next line of that kind is preceded by one line
// saying how many were left out. The lines themselves keep their texts.
inline constexpr int kLimitedPerSecond = 5;
// Unit tests that log many such lines on purpose raise the limit.
void SetLimitedPerSecond(int lines);
namespace log_detail {
// True when a line of this kind may be written now; *left_out is then the number of lines of
// the kind dropped since the last one written.
bool Admit(std::string_view kind, uint64_t* left_out);
}  // namespace log_detail
template <class... Args>
void LogLimited(fmt::format_string<Args...> format, Args&&... args) {
  uint64_t left_out = 0;
  fmt::string_view text = format;
  std::string_view kind(text.data(), text.size());
  if (!log_detail::Admit(kind, &left_out)) return;
  if (left_out > 0) {
    log_detail::Write(fmt::format("⚠️ {} more lines like \"{}\" left out", left_out, kind));
  }
  log_detail::Write(fmt::format(format, std::forward<Args>(args)...));
}

// Writes text to standard output as is (banner lines carry their own "\n") and flushes.
void PrintOut(std::string_view text);
template <class... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  PrintOut(fmt::format(format, std::forward<Args>(args)...));
}
// A banner line: text plus "\n".
inline void Println(std::string_view text) { PrintOut(std::string(text) + "\n"); }

// Makes standard output and the log write through at once, also to files and pipes.
void InitOutput();

// Captures log lines (without the time prefix) for tests while alive; lines still reach
// standard error.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> Lines() const;
  bool Contains(std::string_view needle) const;
  size_t Count(std::string_view needle) const;

 private:
  friend void log_detail::Write(std::string line);
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace qov
