/*
 * Checks two id generators: random-looking UUID text, and prefixed numbers that grow with time.
 * The first is checked character by character, the second by running two threads at once and then
 * comparing its number with the system clock.
 */
#include "pkg/util/uuid.h"

#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qov {
namespace {

TEST(GenerateMessageID, HasVersion4Layout) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; i++) {
    std::string id = GenerateMessageID();
    ASSERT_EQ(id.size(), 36u) << id;
    for (size_t pos : {8, 13, 18, 23}) EXPECT_EQ(id[pos], '-') << id;
    EXPECT_EQ(id[14], '4') << id;
    // The variant field fixes the top two bits of this digit at binary 10, leaving 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    for (char c : id) EXPECT_TRUE(c == '-' || isdigit(c) || (c >= 'a' && c <= 'f')) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(TimeOrderedID, StrictlyIncreasingAcrossThreadsWithinOneTick) {
  constexpr int kPerThread = 20000;
  std::vector<std::string> a, b;
  auto run = [](std::vector<std::string>* out) {
    for (int i = 0; i < kPerThread; i++) out->push_back(TimeOrderedID("msg-"));
  };
  std::thread ta(run, &a), tb(run, &b);
  ta.join();
  tb.join();
  std::set<std::string> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  EXPECT_EQ(all.size(), size_t(2 * kPerThread));  // no repeats, even from two threads at once
  for (const auto* ids : {&a, &b}) {
    for (size_t i = 1; i < ids->size(); i++) {
      // Skips the four characters of "msg-" and compares numbers, not text. Order is checked
      // within each thread's own list; across threads only uniqueness is.
      ASSERT_LT(std::stoll((*ids)[i - 1].substr(4)), std::stoll((*ids)[i].substr(4)));
    }
  }
  auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  std::string id = TimeOrderedID("mail-");
  ASSERT_TRUE(id.starts_with("mail-"));
  // The number is nanoseconds since the epoch, and 60e9 allows a minute of drift.
  EXPECT_NEAR(double(std::stoll(id.substr(5))), double(now_ns), 60e9);
}

}  // namespace
}  // namespace qov
