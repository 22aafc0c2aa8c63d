#include "zorvane/weight/token_set.hpp"

#include <gtest/gtest.h>

#include "weight_test_util.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/weight/op_memo.hpp"
#include "zorvane/weight/weight.hpp"

namespace zorvane::weight {
namespace {

using testing::S;
using testing::V;

TEST(SharedTokenSet, InterningAndEmptySentinel) {
  EXPECT_TRUE(shared_rangeset(TokenSet()).same(empty_rangeset()));
  SharedTokenSet local = shared_rangeset_artifact_local(TokenSet());
  EXPECT_FALSE(local.same(empty_rangeset()));
  EXPECT_TRUE(local->is_empty());

  SharedTokenSet a = shared_rangeset(RangeSet::from_values({9, 3, 4, 5}));
  SharedTokenSet b = shared_rangeset(RangeSet::from_ranges({{3, 5}, {9, 9}}));
  EXPECT_TRUE(a.same(b));
  SharedTokenSet c = shared_rangeset_artifact_local(RangeSet::from_ranges({{3, 5}, {9, 9}}));
  EXPECT_FALSE(c.same(a));
  EXPECT_TRUE(same_shared_token_set(a, c));
  // A dropped set may come back under another identity, but with equal content.
  uintptr_t id = a.identity();
  a.reset();
  b.reset();
  SharedTokenSet again = shared_rangeset(RangeSet::from_values({3, 4, 5, 9}));
  EXPECT_EQ(again->debug(), "{3..5, 9}");
  (void)id;
}

TEST(SharedTokenSet, UnionReturnsOperandsWhenPossible) {
  SharedTokenSet a = S({{1, 5}}), b = S({{2, 3}});
  EXPECT_TRUE(shared_token_union(a, b).same(a));
  EXPECT_TRUE(shared_token_union(b, a).same(a));
  SharedTokenSet c = S({{1, 2}}), d = S({{4, 5}});
  SharedTokenSet u = shared_token_union(c, d);
  EXPECT_TRUE(u.same(S({{1, 2}, {4, 5}})));
  // Equal content, different identity: the second operand comes back.
  SharedTokenSet local = shared_rangeset_artifact_local(RangeSet::from_values({1, 2}));
  EXPECT_TRUE(shared_token_union(c, local).same(local));
  // A set with itself does not reach the memo.
  size_t before = weight_cache_stats().current_thread_token_set_ops;
  EXPECT_TRUE(shared_token_union(d, d).same(d));
  EXPECT_EQ(weight_cache_stats().current_thread_token_set_ops, before);
}

// The three intersection modes must agree on sets and identities.
TEST(SharedTokenSet, IntersectionModesAgree) {
  using Fn = std::optional<SharedTokenSet> (*)(const SharedTokenSet&, const SharedTokenSet&);
  const Fn modes[] = {
      &detail::shared_token_intersection_direct,
      [](const SharedTokenSet& a, const SharedTokenSet& b) {
        return shared_token_intersection_cached(a, b, false);
      },
      [](const SharedTokenSet& a, const SharedTokenSet& b) {
        return shared_token_intersection_cached(a, b, true);
      },
  };
  for (int m = 0; m < 3; ++m) {
    SCOPED_TRACE(m);
    Fn f = modes[m];
    EXPECT_FALSE(f(S({{1, 2}}), S({{3, 4}})).has_value());
    auto e = f(empty_rangeset(), S({{3, 4}}));
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(e->same(empty_rangeset()));
    SharedTokenSet big = S({{1, 10}}), other = S({{5, 20}, {30, 30}}), small = S({{5, 6}});
    auto x = f(big, other);
    ASSERT_TRUE(x.has_value());
    EXPECT_TRUE(x->same(S({{5, 10}})));
    EXPECT_TRUE(f(small, big)->same(small));
    EXPECT_TRUE(f(big, small)->same(small));
    // A repeated call (memo hit) gives the same identities.
    EXPECT_TRUE(f(big, other)->same(*x));
    EXPECT_TRUE(f(small, big)->same(small));
  }
  testing::RandomWeights rw(3);
  for (int i = 0; i < 500; ++i) {
    SharedTokenSet a = rw.random_set(), b = rw.random_set();
    auto r0 = modes[0](a, b), r1 = modes[1](a, b), r2 = modes[2](a, b);
    ASSERT_EQ(r0.has_value(), r1.has_value());
    ASSERT_EQ(r0.has_value(), r2.has_value());
    if (r0) {
      EXPECT_TRUE(r0->same(*r1)) << a->debug() << " " << b->debug();
      EXPECT_TRUE(r0->same(*r2)) << a->debug() << " " << b->debug();
      EXPECT_EQ(**r0, RangeSet::set_intersection(*a, *b));
    }
  }
}

TEST(SharedTokenSet, IntersectionModeFromEnvironmentValue) {
  struct Case {
    std::optional<std::string> value;
    uint8_t mode;
  };
  const Case cases[] = {
      {std::nullopt, 2}, {"sweep", 2}, {"memo", 1}, {"Memo", 0},
      {" memo", 0},      {"", 0},      {"x", 0},    {"sweep ", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parse_token_intersection_mode(c.value), c.mode) << c.value.value_or("<unset>");
}

TEST(SharedTokenSet, InsertBoundary) {
  BoundaryList l;
  insert_boundary(l, 7);
  insert_boundary(l, 3);
  insert_boundary(l, 5);
  insert_boundary(l, 7);
  ASSERT_EQ(l.count, 3);
  EXPECT_EQ(l.values[0], 3u);
  EXPECT_EQ(l.values[1], 5u);
  EXPECT_EQ(l.values[2], 7u);
  insert_boundary(l, 4294967296ull);
  EXPECT_EQ(l.values[3], 4294967296ull);
  EXPECT_THROW(insert_boundary(l, 1), invariant::InternalInvariantViolation);
}

TEST(CompactRangeBuilder, MergesTouchingEqualRuns) {
  SharedTokenSet s = V({1, 2});
  SharedTokenSet s2 = shared_rangeset_artifact_local(RangeSet::from_values({1, 2}));
  {
    CompactRangeBuilder b;
    b.push(0, 4, s);
    b.push(5, 9, s2);
    EXPECT_EQ(std::move(b).finish().debug(), "Weight({0..=9: {1..2}})");
  }
  {
    CompactRangeBuilder b;
    b.push(0, 4, s);
    b.push(6, 9, s);
    EXPECT_EQ(std::move(b).finish().run_count(), 2u);
  }
  {
    CompactRangeBuilder b;
    b.push(0xFFFFFFF0u, 0xFFFFFFFFu, s);
    b.push(0, 0, s);  // cannot touch a run that ends at the top
    EXPECT_EQ(std::move(b).finish().debug(),
              "Weight({0..=0: {1..2}, 4294967280..=4294967295: {1..2}})");
  }
}

// Runs pushed out of TSID order still give the canonical (and so the same
// interned) weight as the same runs pushed in order.
TEST(CompactRangeBuilder, OutOfOrderPushesAreCanonical) {
  SharedTokenSet s = V({1}), t = V({2});
  CompactRangeBuilder in_order;
  in_order.push(0, 4, s);
  in_order.push(5, 9, s);
  in_order.push(10, 12, t);
  Weight want = std::move(in_order).finish();
  CompactRangeBuilder shuffled;
  shuffled.push(10, 12, t);
  shuffled.push(5, 9, s);
  shuffled.push(0, 4, s);
  Weight got = std::move(shuffled).finish();
  EXPECT_TRUE(got.same(want)) << got.debug() << " vs " << want.debug();
  EXPECT_EQ(got.run_count(), 2u);
}

}  // namespace
}  // namespace zorvane::weight
