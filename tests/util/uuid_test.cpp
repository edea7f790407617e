#include "pkg/util/uuid.h"

#include <set>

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
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    for (char c : id) EXPECT_TRUE(c == '-' || isdigit(c) || (c >= 'a' && c <= 'f')) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace qov
