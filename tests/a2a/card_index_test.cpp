// The bounded card cache and capability index: least recently used entries leave first, the
// pinned DID never leaves, the index's per-label, label and entry bounds, and the reverse map
// that lets an evicted card's DID leave every label.
#include "pkg/a2a/card_index.h"

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

namespace qov::a2a {
namespace {

v1::AgentCard CardNamed(const std::string& name, size_t padding = 0) {
  v1::AgentCard c;
  c.set_name(name);
  c.set_description(std::string(padding, 'p'));
  return c;
}

TEST(CardCacheTest, EvictsTheLeastRecentlyUsedButNeverThePinnedCard) {
  CardCache cache(3, 1 << 20);
  cache.Pin("me");
  EXPECT_TRUE(cache.Put("me", CardNamed("mine")).empty());
  EXPECT_TRUE(cache.Put("a", CardNamed("a")).empty());
  EXPECT_TRUE(cache.Put("b", CardNamed("b")).empty());
  ASSERT_TRUE(cache.Get("a"));  // a is now more recent than b
  EXPECT_EQ(cache.Put("c", CardNamed("c")), std::vector<std::string>{"b"});
  EXPECT_EQ(cache.Put("d", CardNamed("d")), std::vector<std::string>{"a"});
  EXPECT_TRUE(cache.Contains("me"));
  EXPECT_EQ(cache.Size(), 3u);
  // Replacing an entry does not count twice.
  EXPECT_TRUE(cache.Put("d", CardNamed("d2")).empty());
  EXPECT_EQ(cache.Get("d")->name(), "d2");
  // The pinned card is replaced in place and stays whatever else arrives.
  EXPECT_TRUE(cache.Put("me", CardNamed("mine2")).empty());
  for (int i = 0; i < 10; i++) cache.Put("x" + std::to_string(i), CardNamed("x"));
  EXPECT_EQ(cache.Get("me")->name(), "mine2");
  EXPECT_EQ(cache.Size(), 3u);
}

TEST(CardCacheTest, BytesAreBoundedToo) {
  CardCache cache(100, 10000);
  cache.Pin("me");
  cache.Put("me", CardNamed("me", 6000));
  EXPECT_TRUE(cache.Put("a", CardNamed("a", 1000)).empty());
  EXPECT_TRUE(cache.Put("b", CardNamed("b", 1000)).empty());
  EXPECT_EQ(cache.Put("c", CardNamed("c", 3000)), (std::vector<std::string>{"a", "b"}));
  EXPECT_LE(cache.Bytes(), 10000u);
  // One card larger than the room left beside the pinned one is kept alone.
  EXPECT_EQ(cache.Put("huge", CardNamed("huge", 5000)), std::vector<std::string>{"c"});
  EXPECT_TRUE(cache.Contains("huge"));
  EXPECT_TRUE(cache.Contains("me"));
}

TEST(CapabilityIndexTest, ListsKeepInsertionOrderWithoutDuplicates) {
  CapabilityIndex idx(10, 10, 100);
  idx.Append("chat", "a");
  idx.Append("chat", "b");
  idx.Append("chat", "a");
  idx.Append("code", "a");
  EXPECT_EQ(idx.Get("chat"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(idx.Entries(), 3u);
  auto labels = idx.LabelsOf("a");
  std::sort(labels.begin(), labels.end());
  EXPECT_EQ(labels, (std::vector<std::string>{"chat", "code"}));
  idx.RemoveDID("a");
  EXPECT_EQ(idx.Get("chat"), std::vector<std::string>{"b"});
  EXPECT_TRUE(idx.Get("code").empty());
  EXPECT_EQ(idx.Labels(), 1u) << "an emptied label goes";
  EXPECT_TRUE(idx.LabelsOf("a").empty());
  idx.Remove("chat", "b");
  EXPECT_EQ(idx.Labels(), 0u);
  EXPECT_EQ(idx.Entries(), 0u);
}

TEST(CapabilityIndexTest, BoundsDropTheOldestButNeverThePinnedDID) {
  struct Case {
    const char* name;
    size_t max_labels, max_per_label, max_entries;
    std::vector<std::pair<std::string, std::string>> appends;  // label, DID
    std::map<std::string, std::vector<std::string>> want;
  };
  std::vector<Case> cases = {
      {"full label drops its oldest other DID",
       10,
       3,
       100,
       {{"l", "me"}, {"l", "a"}, {"l", "b"}, {"l", "c"}, {"l", "d"}},
       {{"l", {"me", "c", "d"}}}},
      {"too many labels drop the least recently used",
       2,
       10,
       100,
       {{"x", "a"}, {"y", "b"}, {"z", "c"}},
       {{"x", {}}, {"y", {"b"}}, {"z", {"c"}}}},
      {"a label holding the pinned DID stays",
       2,
       10,
       100,
       {{"x", "me"}, {"y", "b"}, {"z", "c"}},
       {{"x", {"me"}}, {"y", {}}, {"z", {"c"}}}},
      {"too many entries drop whole labels",
       10,
       10,
       3,
       {{"x", "a"}, {"x", "b"}, {"y", "c"}, {"y", "d"}},
       {{"x", {}}, {"y", {"c", "d"}}}},
      {"the pinned DID goes in past every bound",
       1,
       10,
       1,
       {{"x", "me"}, {"y", "me"}, {"z", "a"}},
       {{"x", {"me"}}, {"y", {"me"}}, {"z", {}}}},
  };
  for (const auto& c : cases) {
    CapabilityIndex idx(c.max_labels, c.max_per_label, c.max_entries);
    idx.Pin("me");
    for (const auto& [label, did] : c.appends) idx.Append(label, did);
    for (const auto& [label, dids] : c.want)
      EXPECT_EQ(idx.Get(label), dids) << c.name << ": " << label;
  }
}

TEST(CapabilityIndexTest, ReadingALabelKeepsIt) {
  CapabilityIndex idx(2, 10, 100);
  idx.Append("x", "a");
  idx.Append("y", "b");
  ASSERT_EQ(idx.Get("x"), std::vector<std::string>{"a"});  // y is now the least recently used
  idx.Append("z", "c");
  EXPECT_EQ(idx.Get("x"), std::vector<std::string>{"a"});
  EXPECT_TRUE(idx.Get("y").empty());
  EXPECT_TRUE(idx.LabelsOf("b").empty());
}

}  // namespace
}  // namespace qov::a2a
