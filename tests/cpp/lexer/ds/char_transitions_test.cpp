#include "zorvane/lexer/ds/char_transitions.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

namespace zorvane::lexer {
namespace {

using Row = CharTransitions<uint32_t>;
using Entries = Row::Entries;

Entries entries_of(const Row& t) { return Entries(t.begin(), t.end()); }

TEST(CharTransitions, EmptyList) {
  Row t;
  EXPECT_EQ(t.get(0), nullptr);
  EXPECT_EQ(t.get(255), nullptr);
  EXPECT_FALSE(t.insert(7, 70).has_value());
  EXPECT_EQ(entries_of(t), (Entries{{7, 70}}));
}

TEST(CharTransitions, InsertKeepsOrderAndReplaces) {
  Row t;
  for (uint8_t b : {5, 3, 9, 4}) EXPECT_FALSE(t.insert(b, b * 10u).has_value());
  EXPECT_EQ(entries_of(t), (Entries{{3, 30}, {4, 40}, {5, 50}, {9, 90}}));

  EXPECT_EQ(t.insert(4, 44), std::optional<uint32_t>(40));
  EXPECT_EQ(t.insert(9, 99), std::optional<uint32_t>(90));
  EXPECT_EQ(t.insert(3, 33), std::optional<uint32_t>(30));
  EXPECT_EQ(t.size(), 4u);
  EXPECT_EQ(entries_of(t), (Entries{{3, 33}, {4, 44}, {5, 50}, {9, 99}}));

  EXPECT_FALSE(t.insert(0, 1).has_value());
  EXPECT_FALSE(t.insert(255, 2).has_value());
  EXPECT_FALSE(t.insert(6, 3).has_value());
  EXPECT_EQ(entries_of(t),
            (Entries{{0, 1}, {3, 33}, {4, 44}, {5, 50}, {6, 3}, {9, 99}, {255, 2}}));
}

TEST(CharTransitions, GetMatchesMapReference) {
  // Random inserts over a small byte range, checked against std::map.
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    Row t;
    std::map<uint8_t, uint32_t> ref;
    int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
      uint8_t b = static_cast<uint8_t>(rng() % 48 + (round % 2 ? 200 : 0));
      uint32_t v = rng();
      auto old = t.insert(b, v);
      auto it = ref.find(b);
      ASSERT_EQ(old.has_value(), it != ref.end());
      if (old) {
        EXPECT_EQ(*old, it->second);
      }
      ref[b] = v;
    }
    ASSERT_EQ(t.size(), ref.size());
    for (int b = 0; b < 256; ++b) {
      const uint32_t* got = t.get(static_cast<uint8_t>(b));
      auto it = ref.find(static_cast<uint8_t>(b));
      ASSERT_EQ(got != nullptr, it != ref.end()) << "byte " << b;
      if (got) {
        EXPECT_EQ(*got, it->second);
      }
    }
    EXPECT_TRUE(Row::is_strictly_increasing(t.entries()));
  }
}

TEST(CharTransitions, FromEntriesChecksOrder) {
  EXPECT_TRUE(Row::from_entries({{1, 10}, {2, 20}, {200, 3}}).has_value());
  EXPECT_TRUE(Row::from_entries({}).has_value());
  EXPECT_FALSE(Row::from_entries({{2, 20}, {1, 10}}).has_value());
  EXPECT_FALSE(Row::from_entries({{2, 20}, {2, 21}}).has_value());
  Row t(Entries{{1, 10}, {2, 20}});
  ASSERT_NE(t.get_mut(2), nullptr);
  *t.get_mut(2) = 22;
  EXPECT_EQ(*t.get(2), 22u);
  EXPECT_EQ(t, Row(Entries{{1, 10}, {2, 22}}));
}

}  // namespace
}  // namespace zorvane::lexer
