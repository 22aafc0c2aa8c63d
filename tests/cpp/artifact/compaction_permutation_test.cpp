// Renumbering token sets, weights and id maps through many-to-one maps.
#include "zorvane/artifact/compaction/permutation.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "weight/weight_test_util.hpp"

namespace zorvane::artifact::compaction {
namespace {

using weight::RangeSet;
using weight::testing::S;
using weight::testing::V;
using weight::testing::W;
using Ids = std::vector<uint32_t>;

TEST(Permutation, RunsOfMaps) {
  EXPECT_EQ(permutation_runs(Ids{0, 0, 1, 1, 1, 2}),
            (std::vector<PermRun>{{0, 1, 0}, {2, 4, 1}, {5, 5, 2}}));
  EXPECT_EQ(permutation_runs(Ids{2, 0, 1}),
            (std::vector<PermRun>{{0, 0, 2}, {1, 1, 0}, {2, 2, 1}}));
  EXPECT_TRUE(permutation_runs(Ids{}).empty());
}

TEST(Permutation, ImageOfTokenSets) {
  const auto runs = permutation_runs(Ids{0, 0, 1, 1, 1, 2});
  struct Case {
    RangeSet in;
    RangeSet out;
  } cases[] = {
      {RangeSet::range(0, 4), RangeSet::range(0, 1)},
      {RangeSet::single(5), RangeSet::single(2)},
      {RangeSet::range(6, 9), RangeSet{}},  // no run covers these ids
      {RangeSet::from_values({1, 5, 7}), RangeSet::from_values({0, 2})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(permute_rangeset_with_runs(c.in, runs), c.out) << c.in.debug();
  }
  // A permutation scatters a range and joins neighbours again.
  EXPECT_EQ(permute_rangeset_with_runs(RangeSet::range(0, 1), permutation_runs(Ids{2, 0, 1})),
            RangeSet::from_values({0, 2}));
}

TEST(Permutation, ContextFlags) {
  struct Case {
    Ids tsid_map;
    size_t count;
    bool identity, bijective;
  } cases[] = {
      {{}, 0, true, true},
      {{0, 1, 2}, 3, true, true},
      {{2, 0, 1}, 3, false, true},
      {{0, 0, 1}, 2, false, false},
      {{0, 2}, 3, false, false},  // fewer entries than new ids
  };
  for (const auto& c : cases) {
    const auto ctx = PermutationContext::make(c.tsid_map, Ids{});
    EXPECT_EQ(ctx.tsid_count, c.count);
    EXPECT_EQ(ctx.tsid_identity, c.identity);
    EXPECT_EQ(ctx.tsid_bijective, c.bijective);
  }
}

TEST(Permutation, WeightsUnderTsidMaps) {
  const TokenSetCache none;
  const Ids tokens_identity{0, 1, 2, 3};
  const Weight w = W({{3, 4, V({1})}});
  // Build bijections of 0..9 that send 3 and 4 to 7 and 8, or to 7 and 9.
  Ids a{0, 1, 2, 7, 8, 5, 6, 3, 4, 9}, b{0, 1, 2, 7, 9, 5, 6, 3, 8, 4};
  EXPECT_EQ(permute_weight_with_caches(w, PermutationContext::make(a, tokens_identity), none, none),
            W({{7, 8, V({1})}}));
  const Weight split =
      permute_weight_with_caches(w, PermutationContext::make(b, tokens_identity), none, none);
  EXPECT_EQ(split.run_count(), 2u);
  EXPECT_EQ(split, W({{7, 7, V({1})}, {9, 9, V({1})}}));

  // A general map that merges tsids 0 and 1 unions their (renumbered) sets.
  const Weight two = W({{0, 0, V({0})}, {1, 1, V({3})}, {2, 2, V({1})}});
  const Ids merge_tsids{0, 0, 1}, merge_tokens{0, 1, 1, 2};
  const Weight merged = permute_weight_with_caches(
      two, PermutationContext::make(merge_tsids, merge_tokens), none, none);
  EXPECT_EQ(merged, W({{0, 0, V({0, 2})}, {1, 1, V({1})}}));

  // Identity maps hand back the very same weight; empty and full stay so.
  const auto ident = PermutationContext::make(Ids{0, 1, 2}, tokens_identity);
  EXPECT_TRUE(permute_weight_with_caches(two, ident, none, none).same(two));
  EXPECT_TRUE(permute_weight_with_caches(Weight::all(), PermutationContext::make(b, merge_tokens),
                                         none, none)
                  .is_full());
  EXPECT_TRUE(permute_weight_with_caches(Weight::empty(), PermutationContext::make(b, merge_tokens),
                                         none, none)
                  .is_empty());
}

TEST(Permutation, TokenRenumberingKeepsTsidsAndMergesEqualNeighbours) {
  // {0} and {1} become one token: the two runs carry equal sets and join.
  const Weight w = W({{0, 1, V({0})}, {2, 4, V({1})}});
  const TokenSetCache none;
  const Weight out =
      permute_weight_with_caches(w, PermutationContext::make(Ids{0, 1, 2, 3, 4}, Ids{0, 0}), none, none);
  EXPECT_EQ(out, W({{0, 4, V({0})}}));
  EXPECT_EQ(out.run_count(), 1u);
}

TEST(Permutation, CachesAreConsultedBeforeComputing) {
  const weight::SharedTokenSet set = V({0, 1});
  const weight::SharedTokenSet planted = V({7});
  TokenSetCache first, second;
  second.emplace(set.identity(), TokenSetRemap{set, planted});
  const auto runs = permutation_runs(Ids{0, 0});
  EXPECT_TRUE(lookup_permuted_token_set(set, set.identity(), runs, first, second).same(planted));
  first.emplace(set.identity(), TokenSetRemap{set, V({8})});
  EXPECT_EQ(*lookup_permuted_token_set(set, set.identity(), runs, first, second),
            RangeSet::single(8));
  EXPECT_EQ(*lookup_permuted_token_set(set, set.identity(), runs, {}, {}), RangeSet::single(0));
}

TEST(Permutation, GlobalTokenCache) {
  const Weight a = W({{0, 0, V({0, 1})}, {1, 1, V({2})}});
  const Weight b = W({{0, 0, V({2})}, {3, 3, V({3})}});
  const std::vector<Weight> weights{a, b, Weight::all()};
  const Ids tsids{0, 1, 2, 3};
  EXPECT_TRUE(build_missing_global_permuted_token_cache(
                  weights, PermutationContext::make(tsids, Ids{0, 1, 2, 3}), {})
                  .empty());
  const auto ctx = PermutationContext::make(tsids, Ids{1, 1, 0, 0});
  TokenSetCache known;
  known.emplace(V({2}).identity(), TokenSetRemap{V({2}), V({9})});
  const TokenSetCache cache = build_missing_global_permuted_token_cache(weights, ctx, known);
  ASSERT_EQ(cache.size(), 2u);  // {0,1} and {3}; {2} is already known
  EXPECT_EQ(*cache.at(V({0, 1}).identity()).target, RangeSet::single(1));
  EXPECT_EQ(*cache.at(V({3}).identity()).target, RangeSet::single(0));
}

TEST(Permutation, CollectTokenSetsOncePerImage) {
  const Weight a = W({{0, 0, V({0})}, {1, 1, V({1})}});
  const Weight b = W({{0, 0, V({1})}, {2, 2, V({2, 3})}});
  const std::vector<Weight> weights{a, b};
  const auto sets = collect_token_sets_after_permutation(weights, Ids{0, 0, 1, 1});
  EXPECT_EQ(sets, (std::vector<TokenSet>{RangeSet::single(0), RangeSet::single(1)}));
}

TEST(Permutation, WeightSetKeepsDistinctResultsAndRemaps) {
  const Weight a = W({{0, 0, V({0})}});
  const Weight b = W({{0, 0, V({1})}});
  const std::vector<Weight> weights{a, b};
  const auto out = apply_permutations_to_weight_set_with_cache(weights, Ids{0}, Ids{0, 0});
  ASSERT_EQ(out.weights.size(), 1u);  // both become {0: {0}}
  EXPECT_EQ(out.weight_remaps.size(), 2u);
  EXPECT_TRUE(out.weight_remaps.at(b.identity()).target.same(out.weights[0]));
  EXPECT_EQ(out.token_sets.size(), 2u);
}

TEST(Permutation, IdMapClasses) {
  constexpr uint32_t U = kUnmapped;
  ManyToOneIdMap map;
  map.original_to_internal = {U, U, U, U, U, U, U, U, U, U, 0, 1, 2, 2, U};
  map.internal_to_originals = {{10}, {11}, {12, 13}};
  map.representative_original_ids = {10, 11, 12};
  apply_perm_to_id_map(map, Ids{1, 0, 1}, 2);
  EXPECT_EQ(map.internal_to_originals, (std::vector<std::vector<uint32_t>>{{11}, {10, 12, 13}}));
  EXPECT_EQ(map.representative_original_ids, (Ids{11, 10}));
  EXPECT_EQ(map.original_to_internal,
            (Ids{U, U, U, U, U, U, U, U, U, U, 1, 0, 1, 1, U}));

  // Singleton classes: a class without members takes no part, so the
  // representative of new class 0 comes from the class that has a member.
  ManyToOneIdMap single;
  single.original_to_internal = {1};
  single.internal_to_originals = {{}, {0}};
  single.representative_original_ids = {7, 0};
  apply_perm_to_id_map(single, Ids{0, 0}, 1);
  EXPECT_EQ(single.internal_to_originals, (std::vector<std::vector<uint32_t>>{{0}}));
  EXPECT_EQ(single.representative_original_ids, (Ids{0}));
}

}  // namespace
}  // namespace zorvane::artifact::compaction
