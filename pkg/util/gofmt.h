// The text forms of values that log lines and banners share: %v of booleans, lists and
// durations, %q of text, and identifiers cut by bytes.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "pkg/util/error.h"

namespace qov {

// "true" / "false".
inline const char* FormatBool(bool b) { return b ? "true" : "false"; }

// Hours-minutes-seconds form: 0s, 1.5s, 30s, 2m3s, 720h0m0s; below a second 250ms, 1.5µs, 7ns.
std::string FormatDuration(std::chrono::nanoseconds d);

// "[a b c]".
std::string FormatList(const std::vector<std::string>& items);

// Double-quoted with Go escapes (\n, \t, \", \\, \x00, \u00ff for invalid or control text).
std::string Quote(std::string_view s);

// A value a peer or client supplied, made safe for one log line: control characters and
// invalid UTF-8 escaped (\n, \t, \x1b, \u0085), everything else as it stands, and anything past
// max_bytes of the input cut and marked with "...". Plain identifiers and texts are unchanged.
std::string LogSafe(std::string_view s, size_t max_bytes = 256);

// The first n bytes of s (all of it when shorter).
inline std::string_view CutBytes(std::string_view s, size_t n) { return s.substr(0, std::min(n, s.size())); }

}  // namespace qov

// Errors print as their message.
template <>
struct fmt::formatter<qov::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const qov::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
