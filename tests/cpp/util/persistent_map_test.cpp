#include "zorvane/util/persistent_map.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace zorvane::util {
namespace {

TEST(PersistentMap, MatchesStdMapUnderRandomEdits) {
  std::mt19937 rng(7);
  PersistentMap<uint32_t, int> m;
  std::map<uint32_t, int> ref;
  std::vector<std::pair<PersistentMap<uint32_t, int>, std::map<uint32_t, int>>> snapshots;
  for (int i = 0; i < 3000; ++i) {
    uint32_t k = rng() % 200;
    if (rng() % 3 == 0) {
      auto old = m.erase(k);
      auto it = ref.find(k);
      ASSERT_EQ(old.has_value(), it != ref.end());
      if (it != ref.end()) {
        EXPECT_EQ(*old, it->second);
        ref.erase(it);
      }
    } else {
      int v = static_cast<int>(rng() % 1000);
      auto old = m.insert(k, v);
      auto it = ref.find(k);
      ASSERT_EQ(old.has_value(), it != ref.end());
      ref[k] = v;
    }
    if (i % 500 == 0) snapshots.emplace_back(m, ref);
  }
  ASSERT_EQ(m.size(), ref.size());
  // Ascending iteration, and every earlier copy still holds its own entries.
  snapshots.emplace_back(m, ref);
  for (const auto& [pm, want] : snapshots) {
    std::map<uint32_t, int> got;
    uint32_t prev = 0;
    bool first = true;
    for (auto it = pm.begin(); it != pm.end(); ++it) {
      if (!first) {
        EXPECT_LT(prev, it.key());
      }
      prev = it.key();
      first = false;
      got[it.key()] = it.value();
    }
    EXPECT_EQ(got, want);
    for (const auto& [k, v] : want) {
      ASSERT_NE(pm.find(k), nullptr);
      EXPECT_EQ(*pm.find(k), v);
    }
  }
}

TEST(PersistentMap, CopiesShareAndCompareByContent) {
  PersistentMap<uint32_t, int> a;
  for (uint32_t k : {5u, 3u, 9u}) a.insert(k, static_cast<int>(k));
  PersistentMap<uint32_t, int> b = a;
  EXPECT_TRUE(a.same_root(b));
  EXPECT_TRUE(a.equals(b));
  b.insert(3, 30);
  EXPECT_FALSE(a.same_root(b));
  EXPECT_EQ(*a.find(3), 3);
  EXPECT_EQ(*b.find(3), 30);
  EXPECT_FALSE(a.equals(b));
  PersistentMap<uint32_t, int> c;
  for (uint32_t k : {9u, 5u, 3u}) c.insert(k, static_cast<int>(k));
  EXPECT_TRUE(a.equals(c));
  EXPECT_FALSE(a.erase(42).has_value());
  PersistentMap<uint32_t, int> empty;
  EXPECT_TRUE(empty.begin() == empty.end());
}

}  // namespace
}  // namespace zorvane::util
