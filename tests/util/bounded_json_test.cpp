/*
 * Checks which JSON texts the bounded parser accepts and how it reports the others: a broken limit
 * gives kLimit with an exact message, malformed text gives kProtocol. The ordered variant is
 * checked by writing its result back out.
 */
#include "pkg/util/bounded_json.h"

#include <gtest/gtest.h>

namespace qov {
namespace {

std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(BoundedJSON, RefusesWhatExceedsALimitBeforeBuildingATree) {
  JSONLimits small;
  small.max_bytes = 64;
  small.max_string = 8;
  // Containers count as values: [1,2,3,4,5] is one array and five numbers, which makes six and
  // passes, while a sixth number makes seven.
  small.max_values = 6;
  struct Case {
    std::string text;
    // A JSONLimits{} written in the table lives as long as the array, because brace initialisation
    // of an aggregate extends the temporary's lifetime.
    const JSONLimits& limits;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {Nested(64), JSONLimits{}, nullptr},
      {Nested(65), JSONLimits{}, "JSON nested deeper than 64 levels"},
      // Deep enough to overflow the stack of anything recursive that walked it.
      {Nested(100000), JSONLimits{}, "JSON nested deeper than 64 levels"},
      {R"({"a":[{"b":{}}]})", JSONLimits{}, nullptr},
      {R"({"name":"12345678"})", small, nullptr},
      {R"({"name":"123456789"})", small, "JSON string over 8 bytes"},
      {R"({"123456789":1})", small, "JSON string over 8 bytes"},
      {"[1,2,3,4,5]", small, nullptr},
      {"[1,2,3,4,5,6]", small, "JSON with over 6 values"},
      {std::string(65, ' '), small, "JSON text over 64 bytes"},
  };
  for (const auto& c : cases) {
    auto r = ParseBoundedJSON(c.text, c.limits);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.text.substr(0, 40) << ": " << (r ? "" : r.error().message());
    } else {
      ASSERT_FALSE(r) << c.text.substr(0, 40);
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_TRUE(is(r.error(), ErrorKind::kLimit));
    }
  }
}

TEST(BoundedJSON, SyntaxErrorsAndTrailingText) {
  for (const char* bad : {"", "{", "{\"a\":}", "[1,]", "{} {}", "nul"}) {
    auto r = ParseBoundedJSON(std::string_view(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(is(r.error(), ErrorKind::kProtocol)) << bad;
  }
  JSONLimits lenient;
  lenient.allow_trailing = true;
  // Parsing stops after the first complete value, so the text behind it does not matter.
  auto r = ParseBoundedJSON(std::string_view(R"({"a":1} garbage)"), lenient);
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value()["a"], 1);
}

TEST(BoundedJSON, OrderedFormKeepsKeyOrder) {
  auto r = ParseBoundedOrderedJSON(R"({"z":1,"a":{"m":[true,null,"x"]}})");
  ASSERT_TRUE(r);
  // "z" comes before "a" in the input, so a form that sorted its keys would fail here.
  EXPECT_EQ(r.value().dump(), R"({"z":1,"a":{"m":[true,null,"x"]}})");
}

}  // namespace
}  // namespace qov
