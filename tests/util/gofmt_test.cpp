/*
 * Pins the exact text of the formatting helpers: durations, lists, quoted strings, byte cuts,
 * wrapped errors and values made fit for a log line. Expected strings are compared whole, so a
 * change in spacing, unit or escape form fails here. Most tests run a table of inputs through one
 * helper and print the expected or input text on a mismatch.
 */
#include "pkg/util/gofmt.h"

#include <gtest/gtest.h>

#include "pkg/util/error.h"

namespace qov {
namespace {

using namespace std::chrono_literals;

TEST(FormatDuration, MatchesHoursMinutesSecondsForm) {
  // Below one second a single unit is used, so 1500ns gives 1.5µs. From a minute up, lower units
  // stay even when zero, as in 1h0m0s, and hours never roll into days: 720h stays 720h0m0s.
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},           {7ns, "7ns"},           {1500ns, "1.5µs"},
      {250ms, "250ms"},      {1500ms, "1.5s"},       {30s, "30s"},
      {60s, "1m0s"},         {123s, "2m3s"},         {3600s, "1h0m0s"},
      {720h, "720h0m0s"},    {-30s, "-30s"},         {90min + 500ms, "1h30m0.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}

TEST(FormatList, SpaceSeparatedInBrackets) {
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"qov-global"}), "[qov-global]");
  EXPECT_EQ(FormatList({"a", "b", "c"}), "[a b c]");
}

TEST(Quote, EscapesLikeGo) {
  // The explicit length 5 keeps the embedded NUL, where a plain literal would end at "nul". Valid
  // UTF-8 passes through unchanged, while a stray 0xff byte becomes \xff.
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"héllo 中", "\"héllo 中\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(CutBytes, CutsByBytes) {
  EXPECT_EQ(CutBytes("did:key:z6Mkabcdefghijkl", 20), "did:key:z6Mkabcdefgh");
  EXPECT_EQ(CutBytes("short", 20), "short");
  EXPECT_EQ(CutBytes("", 3), "");
}

TEST(ErrorFormat, WrapKeepsInnerKind) {
  Error inner("connection refused", ErrorKind::kIo);
  // Each wrap puts its text and a colon in front, and the kind set on the innermost error survives
  // both layers.
  Error outer = wrap("create stream", wrap("dial", inner));
  EXPECT_EQ(fmt::format("{}", outer), "create stream: dial: connection refused");
  EXPECT_TRUE(is(outer, ErrorKind::kIo));
  EXPECT_FALSE(is(outer, ErrorKind::kNotFound));
}

TEST(LogSafe, EscapesControlTextAndCutsLongValues) {
  struct Case {
    std::string in;
    size_t max;
    const char* want;
  } cases[] = {
      {"did:key:z6Mk plain name", 256, "did:key:z6Mk plain name"},
      {"two\nlines\r\tand\x1b[31mred", 256, "two\\nlines\\r\\tand\\x1b[31mred"},
      {"caf\xc3\xa9 \xe4\xbd\xa0\xe5\xa5\xbd", 256, "caf\xc3\xa9 \xe4\xbd\xa0\xe5\xa5\xbd"},
      {"bad\xff\xc3(", 256, "bad\\xff\\xc3("},
      {"next\xc2\x85line", 256, "next\\u0085line"},
      {std::string("nul\0x", 5), 256, "nul\\x00x"},
      {"abcdefgh", 4, "abcd..."},
      // A character split by the cut is dropped whole.
      {"ab\xe4\xbd\xa0", 3, "ab..."},
  };
  for (const auto& c : cases) EXPECT_EQ(LogSafe(c.in, c.max), c.want) << c.in;
  // With no limit given, 256 bytes are kept and three dots added, 259 in all.
  EXPECT_EQ(LogSafe(std::string(1 << 20, 'x')).size(), 256u + 3);
}

}  // namespace
}  // namespace qov
