#include "zorvane/glr/gss/terminals_disallowed.hpp"

#include <gtest/gtest.h>

namespace zorvane::glr {
namespace {

using TD = TerminalsDisallowed;
using Form = TD::Form;

TD of(std::vector<TD::Pair> p) { return TD::from_inline_pairs(std::move(p)); }

TEST(TerminalsDisallowed, FormsFollowThePairCount) {
  TD t;
  EXPECT_EQ(t.form(), Form::kEmpty);
  t = t.with_insert(1, 5);
  EXPECT_EQ(t.form(), Form::kOne);
  EXPECT_EQ(t.with_insert(1, 5), t);
  EXPECT_EQ(t.with_insert(1, 5).form(), Form::kOne);
  for (uint32_t k = 2; k <= 4; ++k) t = t.with_insert(k, k);
  EXPECT_EQ(t.form(), Form::kFew);
  TD many = t.with_insert(9, 9);
  EXPECT_EQ(many.form(), Form::kMany);
  TD more = many.with_insert(10, 1);
  EXPECT_EQ(more.form(), Form::kMany);
  EXPECT_FALSE(more.shares_map_with(many));
  // Built along different ways: same form, equal, same hash.
  TD::Map map;
  for (auto [s, x] : more.pairs()) map[s].insert(x);
  TD via_map = TD::from_map(map);
  EXPECT_EQ(via_map, more);
  EXPECT_EQ(via_map.hash(), more.hash());
}

TEST(TerminalsDisallowed, MergeSubsetAndQueries) {
  EXPECT_TRUE(TD{}.is_subset_of(of({{1, 1}})));
  EXPECT_EQ(TD{}.merge(of({{1, 1}})), of({{1, 1}}));
  TD m = of({{1, 5}, {2, 6}}).merge(of({{2, 6}, {3, 7}}));
  EXPECT_EQ(m.form(), Form::kFew);
  EXPECT_EQ(m.pairs().size(), 3u);
  TD big = of({{1, 1}, {2, 2}, {3, 3}}).merge(of({{4, 4}, {5, 5}, {6, 6}}));
  EXPECT_EQ(big.form(), Form::kMany);
  EXPECT_EQ(big.pairs().size(), 6u);
  TD big2 = TD::from_map(big.to_map());
  EXPECT_TRUE(big.merge(big2).shares_map_with(big2));

  TD t = of({{1, 5}, {1, 6}, {2, 5}});
  EXPECT_EQ(t.len(), 2u);
  auto run = t.get(1);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->terminals(), (std::vector<uint32_t>{5, 6}));
  EXPECT_TRUE(run->contains(6));
  EXPECT_FALSE(t.get(3).has_value());
  EXPECT_FALSE(of({{1, 5}, {9, 1}}).is_subset_of(t));
  EXPECT_TRUE(t.subsumes(of({{1, 6}})));
}

TEST(TerminalsDisallowed, RemapSingleState) {
  TD t = of({{1, 5}, {2, 6}});
  EXPECT_EQ(t.try_remap_single_state_inline(1, {4, 9}), of({{4, 5}, {9, 5}}));
  EXPECT_EQ(t.try_remap_single_state_inline(3, {4}), TD{});
  EXPECT_EQ(t.try_remap_single_state_inline(1, {}), TD{});
  EXPECT_FALSE(of({{1, 5}, {1, 6}}).try_remap_single_state_inline(1, {2, 3, 4}).has_value());
}

}  // namespace
}  // namespace zorvane::glr
