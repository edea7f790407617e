#include <gtest/gtest.h>

#include <thread>

#include "pkg/util/log.h"

namespace qov {
namespace {

TEST(LogLimited, AFloodOfOneKindIsCutAndCounted) {
  SetLimitedPerSecond(kLimitedPerSecond);
  LogCapture logs;
  for (int i = 0; i < 1000; i++) LogLimited("🔗 inbound connection from {} failed: {}", i, "boom");
  // Another kind is not held back by the first.
  LogLimited("read from {} error: {}", "peer", "unexpected EOF");
  EXPECT_EQ(logs.Count("failed: boom"), size_t(kLimitedPerSecond));
  EXPECT_EQ(logs.Count("read from peer error: unexpected EOF"), 1u);
  EXPECT_EQ(logs.Count("left out"), 0u);

  // Once the second is over, the next line says how many were dropped.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  LogLimited("🔗 inbound connection from {} failed: {}", 1000, "boom");
  auto lines = logs.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2],
            "⚠️ 995 more lines like \"🔗 inbound connection from {} failed: {}\" left out");
  EXPECT_EQ(lines.back(), "🔗 inbound connection from 1000 failed: boom");
  SetLimitedPerSecond(1 << 30);
}

}  // namespace
}  // namespace qov
