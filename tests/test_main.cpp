#include <gtest/gtest.h>

#include "pkg/util/log.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Tests log lines of one kind many times in a row on purpose; the daemon's limit is tested on
  // its own (tests/util/log_limit_test.cpp).
  qov::SetLimitedPerSecond(1 << 30);
  return RUN_ALL_TESTS();
}
