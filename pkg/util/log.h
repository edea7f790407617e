// The standard log (standard error, "2006/01/02 15:04:05 message", written through at once)
// and banner output (standard output, a line at a time).
#pragma once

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
