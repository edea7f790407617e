/*
 * Turns durations, lists and text into the forms used in logs. FormatDuration builds its result
 * from the seconds leftwards, with FractionText supplying the decimals. Quote and LogSafe both
 * walk the text through Utf8Len, copy valid printable characters and escape the rest; LogSafe also
 * cuts long input and leaves quotes and backslashes as they are.
 */
#include "pkg/util/gofmt.h"

#include <cstdint>

namespace qov {

namespace {

// v in units of 10^-digits, printed with trailing zeros trimmed: (1500, 3) -> "1.5".
std::string FractionText(uint64_t v, int digits) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; i++) scale *= 10;
  std::string out = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac != 0) {
    std::string f = std::to_string(frac);
    // Restores the leading zeros that to_string drops: (1050, 3) has frac 50, padded to "050" and
    // trimmed to "05", giving "1.05".
    f.insert(0, digits - f.size(), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating in unsigned arithmetic also covers the lowest int64_t, whose positive value does not
  // fit the signed type.
  uint64_t u = neg ? uint64_t(0) - uint64_t(n) : uint64_t(n);
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u < 1'000) out = std::to_string(u) + "ns";
    else if (u < 1'000'000) out = FractionText(u, 3) + "µs";
    else out = FractionText(u, 6) + "ms";
  } else {
    uint64_t secs = u / 1'000'000'000ULL;
    // The seconds within the minute and the nanoseconds go in as one number: 90.5 s gives "30.5s"
    // here, and the minutes below make it "1m30.5s".
    out = FractionText(secs % 60 * 1'000'000'000ULL + u % 1'000'000'000ULL, 9) + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      // Once there are hours, zero minutes and seconds stay in the text, as in "720h0m0s".
      out = std::to_string(mins % 60) + "m" + out;
      uint64_t hours = mins / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  return out + "]";
}

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
size_t Utf8Len(std::string_view s, size_t i, uint32_t* cp) {
  auto b = static_cast<uint8_t>(s[i]);
  size_t len;
  uint32_t c;
  // A NUL byte is valid and sets *cp to 0, so callers must test the returned length, not the code
  // point.
  if (b < 0x80) { *cp = b; return 1; }
  if ((b & 0xE0) == 0xC0) { len = 2; c = b & 0x1F; }
  else if ((b & 0xF0) == 0xE0) { len = 3; c = b & 0x0F; }
  else if ((b & 0xF8) == 0xF0) { len = 4; c = b & 0x07; }
  else return 0;
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; k++) {
    auto cb = static_cast<uint8_t>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return 0;
    c = c << 6 | (cb & 0x3F);
  }
  // The smallest code point for each length, indexed by len, rules out overlong forms: C0 80
  // decodes to 0, below 0x80, and is refused. Surrogates and values past 0x10FFFF fail as well.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *cp = c;
  return len;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t len = Utf8Len(s, i, &cp);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<uint8_t>(s[i]));
      // Moves on by one byte only, so a valid character right after a bad byte is still found.
      i++;
      continue;
    }
    switch (cp) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        // Copying the original bytes of other characters keeps non-ASCII text readable.
        if (cp < 0x20 || cp == 0x7F) out += fmt::format("\\x{:02x}", cp);
        else if (cp >= 0x80 && cp < 0xA0) out += fmt::format("\\u{:04x}", cp);
        else out.append(s.substr(i, len));
    }
    i += len;
  }
  return out + "\"";
}

// The bound applies to the input, not the result: one control byte such as 0x1B becomes the four
// characters \x1b.
std::string LogSafe(std::string_view s, size_t max_bytes) {
  bool cut = s.size() > max_bytes;
  if (cut) s = s.substr(0, max_bytes);
  std::string out;
  out.reserve(s.size() + (cut ? 3 : 0));
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t len = Utf8Len(s, i, &cp);
    // With max_bytes 4, the five bytes of "abcé" are cut after the first byte of "é"; that byte is
    // dropped and the result is "abc...".
    if (len == 0) {
      // A multi-byte character split by the cut is dropped, not shown as bad bytes.
      if (cut && s.size() - i < 4 && (static_cast<uint8_t>(s[i]) & 0xC0) == 0xC0) break;
      out += fmt::format("\\x{:02x}", static_cast<uint8_t>(s[i]));
      i++;
      continue;
    }
    // U+2028 and U+2029 are escaped too, since they are Unicode line and paragraph separators.
    switch (cp) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (cp < 0x20 || cp == 0x7F) out += fmt::format("\\x{:02x}", cp);
        else if (cp >= 0x80 && cp < 0xA0) out += fmt::format("\\u{:04x}", cp);
        else if (cp == 0x2028 || cp == 0x2029) out += fmt::format("\\u{:04x}", cp);
        else out.append(s.substr(i, len));
    }
    i += len;
  }
  if (cut) out += "...";
  return out;
}

}  // namespace qov
