#include "zorvane/weight/range_set.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace zorvane::weight {
namespace {

TEST(RangeSet, NormalisesAndCounts) {
  struct Case {
    std::vector<TokenRange> in;
    std::string want;
    uint64_t len;
  };
  const Case cases[] = {
      {{}, "{}", 0},
      {{{5, 3}}, "{}", 0},  // reversed ranges name nothing
      {{{1, 2}, {3, 4}}, "{1..4}", 4},
      {{{7, 9}, {1, 2}, {2, 5}}, "{1..5, 7..9}", 8},
      {{{0, 0xFFFFFFFFu}}, "{0..4294967295}", 4294967296ull},
      {{{0xFFFFFFFEu, 0xFFFFFFFFu}, {0, 0}}, "{0, 4294967294..4294967295}", 3},
  };
  for (const Case& c : cases) {
    RangeSet s = RangeSet::from_ranges(c.in);
    EXPECT_EQ(s.debug(), c.want);
    EXPECT_EQ(s.len(), c.len) << c.want;
  }
}

// Differential check of every operation against std::set.
TEST(RangeSet, OperationsMatchStdSet) {
  std::mt19937 rng(7);
  auto random_set = [&] {
    std::vector<uint32_t> v;
    int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) v.push_back(rng() % 40);
    return v;
  };
  for (int iter = 0; iter < 2000; ++iter) {
    std::vector<uint32_t> av = random_set(), bv = random_set();
    std::set<uint32_t> as(av.begin(), av.end()), bs(bv.begin(), bv.end());
    RangeSet a = RangeSet::from_values(av), b = RangeSet::from_values(bv);
    std::set<uint32_t> u = as, i, d;
    u.insert(bs.begin(), bs.end());
    for (uint32_t x : as) (bs.count(x) ? i : d).insert(x);
    auto vec = [](const std::set<uint32_t>& s) { return std::vector<uint32_t>(s.begin(), s.end()); };
    ASSERT_EQ(RangeSet::set_union(a, b).values(), vec(u)) << a.debug() << b.debug();
    ASSERT_EQ(RangeSet::set_intersection(a, b).values(), vec(i)) << a.debug() << b.debug();
    ASSERT_EQ(RangeSet::set_difference(a, b).values(), vec(d)) << a.debug() << b.debug();
    ASSERT_EQ(a.is_subset_of(b), d.empty()) << a.debug() << b.debug();
    ASSERT_EQ(a.intersects(b), !i.empty()) << a.debug() << b.debug();
    ASSERT_EQ(RangeSet::set_union(a, b), RangeSet::from_values(vec(u)));
    for (uint32_t x = 0; x < 40; ++x) ASSERT_EQ(a.contains(x), as.count(x) == 1);
  }
}

TEST(RangeSet, ExtremesDoNotWrap) {
  RangeSet top = RangeSet::range(0xFFFFFFF0u, 0xFFFFFFFFu);
  RangeSet low = RangeSet::range(0, 3);
  EXPECT_EQ(RangeSet::set_difference(top, low), top);
  EXPECT_EQ(RangeSet::set_difference(top, RangeSet::single(0xFFFFFFFFu)).debug(),
            "{4294967280..4294967294}");
  EXPECT_EQ(RangeSet::set_union(top, low).range_count(), 2u);
  EXPECT_TRUE(RangeSet::single(0xFFFFFFFFu).is_subset_of(top));
}

}  // namespace
}  // namespace zorvane::weight
