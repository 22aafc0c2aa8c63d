#include "zorvane/lexer/ds/u8_set.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <sstream>
#include <unordered_set>
#include <vector>

#include "absl/container/flat_hash_set.h"

namespace zorvane::lexer {
namespace {

std::vector<int> members(const U8Set& s) {
  std::vector<int> out;
  for (uint8_t b : s) out.push_back(b);
  return out;
}

// Reference membership through a plain bool table.
std::array<bool, 256> table(const U8Set& s) {
  std::array<bool, 256> t{};
  for (int b = 0; b < 256; ++b) t[b] = s.contains(static_cast<uint8_t>(b));
  return t;
}

TEST(U8Set, FromRange) {
  struct Case {
    uint8_t start, end;
    uint32_t count;
  };
  const Case cases[] = {{10, 9, 0},     {255, 255, 1}, {0, 255, 256}, {0, 0, 1},
                        {127, 128, 2},  {0, 127, 128}, {128, 255, 128}, {60, 200, 141},
                        {130, 140, 11}, {5, 70, 66}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.start) << ".." << int(c.end));
    U8Set s = U8Set::from_range(c.start, c.end);
    EXPECT_EQ(s.count(), c.count);
    for (int b = 0; b < 256; ++b) {
      EXPECT_EQ(s.contains(static_cast<uint8_t>(b)), b >= c.start && b <= c.end) << b;
    }
  }
  EXPECT_EQ(U8Set::from_range(0, 255), U8Set::full());
  EXPECT_TRUE(U8Set::from_range(10, 9).is_empty());
}

TEST(U8Set, FromBytesAndIteration) {
  EXPECT_EQ(members(U8Set::from_bytes({200, 3, 200})), (std::vector<int>{3, 200}));
  EXPECT_TRUE(U8Set::from_bytes(std::span<const uint8_t>{}).is_empty());

  U8Set s = U8Set::from_bytes({255, 128, 127, 0});
  U8SetIter it = s.iter();
  std::vector<int> got;
  while (auto b = it.next()) got.push_back(*b);
  EXPECT_EQ(got, (std::vector<int>{0, 127, 128, 255}));
  EXPECT_FALSE(it.next().has_value());
  EXPECT_EQ(members(s), got);
  EXPECT_EQ(members(U8Set::full()).size(), 256u);
}

TEST(U8Set, FieldsAndWords) {
  U8Set s = U8Set::from_bytes({0, 64, 127, 128, 192, 255});
  EXPECT_EQ(s.lo(), (u128{1} << 127) | (u128{1} << 64) | 1);
  EXPECT_EQ(s.hi(), (u128{1} << 127) | (u128{1} << 64) | 1);
  std::array<uint64_t, 4> w = {1, uint64_t{1} | (uint64_t{1} << 63), 1,
                               uint64_t{1} | (uint64_t{1} << 63)};
  EXPECT_EQ(s.words(), w);
  EXPECT_EQ(U8Set::from_words(w), s);
  EXPECT_EQ(U8Set::from_halves(s.lo(), s.hi()), s);
}

TEST(U8Set, UpdatesQueriesAndAlgebra) {
  U8Set s;
  EXPECT_TRUE(s.is_empty());
  EXPECT_FALSE(s.min().has_value());
  s.insert(200);
  s.insert(7);
  s.insert(7);
  EXPECT_EQ(s.count(), 2u);
  EXPECT_EQ(s.min(), uint8_t{7});
  s.remove(7);
  s.remove(8);
  EXPECT_EQ(members(s), std::vector<int>{200});
  EXPECT_EQ(s.min(), uint8_t{200});

  const U8Set a = U8Set::from_range(0, 140);
  const U8Set b = U8Set::from_range(100, 255);
  EXPECT_EQ(a.union_(b), U8Set::full());
  EXPECT_EQ(a.intersection(b), U8Set::from_range(100, 140));
  EXPECT_EQ(a.difference(b), U8Set::from_range(0, 99));
  EXPECT_TRUE(a.intersects(b));
  EXPECT_FALSE(a.difference(b).intersects(b));
  EXPECT_TRUE(U8Set::from_range(3, 4).is_subset(a));
  EXPECT_FALSE(a.is_subset(b));
  EXPECT_TRUE(U8Set().is_subset(U8Set()));
  U8Set c = a;
  c.union_with(b);
  EXPECT_EQ(c, U8Set::full());

  // Each operation agrees with the bool-table reference on both halves.
  auto ta = table(a), tb = table(b), tu = table(a.union_(b)), ti = table(a.intersection(b)),
       td = table(a.difference(b));
  for (int i = 0; i < 256; ++i) {
    EXPECT_EQ(tu[i], ta[i] || tb[i]) << i;
    EXPECT_EQ(ti[i], ta[i] && tb[i]) << i;
    EXPECT_EQ(td[i], ta[i] && !tb[i]) << i;
  }
}

TEST(U8Set, DebugText) {
  EXPECT_EQ(U8Set().debug(), "U8Set([])");
  EXPECT_EQ(U8Set::from_bytes({200, 3}).debug(), "U8Set([3, 200])");
  EXPECT_EQ(U8Set::from_range(0, 15).debug(),
            "U8Set([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15])");
  EXPECT_EQ(U8Set::from_range(0, 16).debug(), "U8Set(17 bytes)");
  EXPECT_EQ(U8Set::full().debug(), "U8Set(256 bytes)");
  std::ostringstream os;
  os << U8Set::from_bytes({9});
  EXPECT_EQ(os.str(), "U8Set([9])");
}

TEST(U8Set, HashKey) {
  std::unordered_set<U8Set> a = {U8Set(), U8Set::from_bytes({1}), U8Set::from_bytes({129}),
                                 U8Set::from_bytes({1})};
  EXPECT_EQ(a.size(), 3u);
  absl::flat_hash_set<U8Set> b(a.begin(), a.end());
  EXPECT_EQ(b.size(), 3u);
}

}  // namespace
}  // namespace zorvane::lexer
