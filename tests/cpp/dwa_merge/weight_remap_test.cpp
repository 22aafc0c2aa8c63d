// Restating weights over the global id map.
#include <gtest/gtest.h>

#include "dwa_merge/merge_fixture.hpp"

namespace zorvane::dwa_merge {
namespace {

using namespace testing;
using weight::TokenSet;

Weight w_of(std::map<uint32_t, std::vector<uint32_t>> items) { return Weight::from_per_tsid_token_sets(items); }

// The relation of a weight over `tsids` x `tokens` as a set of pairs.
std::set<std::pair<uint32_t, uint32_t>> pairs_of(const Weight& w, uint32_t tsids, uint32_t tokens) {
  std::set<std::pair<uint32_t, uint32_t>> out;
  for (uint32_t s = 0; s < tsids; ++s)
    for (uint32_t t = 0; t < tokens; ++t)
      if (holds(w, s, t)) out.emplace(s, t);
  return out;
}

TEST(WeightRemap, EmptyAndFullWeights) {
  const LocalToGlobalMap tsids{{0, 1}, {2}};
  const LocalToGlobalMap tokens{{3}, {1, 2}};
  const LocalToGlobalMap no_tokens{{}, {}};
  TokenSetCache tc;
  const Weight empty = Weight::empty();
  EXPECT_TRUE(remap_weight_with_token_remap(empty, tsids, TokenRemap::table(tokens), 3, tc).same(empty));
  EXPECT_EQ(remap_weight_with_token_remap(Weight::all(), tsids, TokenRemap::table(tokens), 3, tc),
            Weight::from_uniform(0, 2, TokenSet::range(1, 3)));
  EXPECT_TRUE(remap_weight_with_token_remap(Weight::all(), tsids, TokenRemap::table(tokens), 0, tc).is_empty());
  EXPECT_TRUE(remap_weight_with_token_remap(Weight::all(), tsids, TokenRemap::table(no_tokens), 3, tc).is_empty());
  EXPECT_EQ(remap_weight_with_token_remap(Weight::all(), tsids, TokenRemap::offset(5, 2), 1, tc),
            Weight::from_uniform(0, 0, TokenSet::range(5, 6)));
  WeightCache wc;
  const TsidBlocks blocks{{2, 3}, {4, 6}};
  EXPECT_EQ(remap_weight_with_contiguous_tsid_blocks_cached(Weight::all(), blocks, TokenRemap::table(tokens), wc, tc),
            Weight::from_uniform(2, 6, TokenSet::range(1, 3)));
}

TEST(WeightRemap, OverlappingTsidListsUniteTheirTokens) {
  // Local TSIDs 0 and 1 both cover global TSID 1.
  const LocalToGlobalMap tsids{{0, 1}, {1, 2}};
  const LocalToGlobalMap tokens{{0}, {1}, {2}};
  const Weight w = w_of({{0, {0}}, {1, {2}}});
  const Weight expected = w_of({{0, {0}}, {1, {0, 2}}, {2, {2}}});
  TokenSetCache tc;
  WeightCache wc;
  EXPECT_EQ(remap_weight_with_token_remap(w, tsids, TokenRemap::table(tokens), 3, tc), expected);
  EXPECT_EQ(remap_weight_cached_with_tsid_runs(w, tsids, build_local_to_global_tsid_runs(tsids),
                                               TokenRemap::table(tokens), 3, wc, tc),
            expected);
}

TEST(WeightRemap, UnmappedIdsContributeNothing) {
  // Local token 1 has no global token, token 2 lies past the table, local
  // TSID 2 past the TSID map, and global TSID 5 is not below the count.
  const LocalToGlobalMap tsids{{0}, {1, 5}};
  const LocalToGlobalMap tokens{{4}, {}};
  const Weight w = w_of({{0, {0, 1, 2}}, {1, {0}}, {2, {0}}});
  TokenSetCache tc;
  EXPECT_EQ(remap_weight_with_token_remap(w, tsids, TokenRemap::table(tokens), 3, tc), w_of({{0, {4}}, {1, {4}}}));
}

TEST(WeightRemap, OffsetOverflowAborts) {
  TokenSetCache tc;
  const Weight w = w_of({{0, {1}}});
  const LocalToGlobalMap tsids{{0}};
  EXPECT_EQ(invariant_message([&] {
              remap_weight_with_token_remap(w, tsids, TokenRemap::offset(0xFFFFFFFFu, 2), 1, tc);
            }),
            "global token offset overflow");
  EXPECT_EQ(invariant_message([] { TokenRemap::offset(0xFFFFFFF0u, 0x20).all_global_tokens(); }),
            "global token offset overflow");
}

TEST(WeightRemap, FastFormsEqualTheGeneralRemap) {
  for (uint32_t seed = 0; seed < 200; ++seed) {
    std::mt19937 rng(seed);
    const uint32_t local_tsids = 1 + rng() % 5, local_tokens = 1 + rng() % 5, global_tsids = 1 + rng() % 8;
    LocalToGlobalMap tsids(local_tsids), tokens(local_tokens);
    for (auto& l : tsids)
      for (uint32_t g = 0; g < global_tsids + 1; ++g)
        if (rng() % 3 == 0) l.push_back(g);
    for (auto& l : tokens)
      for (uint32_t g = 0; g < 8; ++g)
        if (rng() % 3 == 0) l.push_back(g);
    const Weight w = random_weight(rng, local_tsids + 1, local_tokens + 1, false);
    TokenSetCache tc;
    WeightCache wc;
    const Weight general = remap_weight_with_token_remap(w, tsids, TokenRemap::table(tokens), global_tsids, tc);
    EXPECT_EQ(remap_weight_cached_with_tsid_runs(w, tsids, build_local_to_global_tsid_runs(tsids),
                                                 TokenRemap::table(tokens), global_tsids, wc, tc),
              general)
        << seed;
    // Every (global TSID, global token) pair comes from a local pair.
    const auto got = pairs_of(general, global_tsids, 8);
    std::set<std::pair<uint32_t, uint32_t>> expected;
    for (uint32_t s = 0; s < local_tsids; ++s)
      for (uint32_t t = 0; t < local_tokens; ++t)
        if (holds(w, s, t))
          for (uint32_t g : tsids[s])
            if (g < global_tsids)
              for (uint32_t u : tokens[t]) expected.emplace(g, u);
    // (The full weight covers every global TSID, listed or not.)
    if (!w.is_full()) EXPECT_EQ(got, expected) << seed;

    // Blocks: local TSID i covers a run of consecutive global TSIDs; the
    // weight stays inside the local TSIDs, as a partition's weights do.
    const Weight inside = random_weight(rng, local_tsids, local_tokens + 1, false);
    TsidBlocks blocks;
    LocalToGlobalMap block_lists(local_tsids);
    uint32_t next = 0;
    for (uint32_t i = 0; i < local_tsids; ++i) {
      const uint32_t len = 1 + rng() % 3;
      blocks.emplace_back(next, next + len - 1);
      for (uint32_t k = 0; k < len; ++k) block_lists[i].push_back(next + k);
      next += len;
    }
    WeightCache wc2;
    const TokenRemap offset = TokenRemap::offset(3, local_tokens);
    EXPECT_EQ(remap_weight_with_contiguous_tsid_blocks_cached(inside, blocks, offset, wc2, tc),
              remap_weight_with_token_remap(inside, block_lists, offset, next, tc))
        << seed;
  }
}

TEST(WeightRemap, AutomataLoseEdgesAndFinalWeightsThatBecomeEmpty) {
  // Local TSID 1 covers no global TSID.
  const LocalToGlobalMap tsids{{0}, {}};
  const LocalToGlobalMap tokens{{0}};
  const Weight kept = w_of({{0, {0}}});
  const Weight lost = w_of({{1, {0}}});
  DWA dwa;
  dwa.add_state();
  dwa.add_transition(0, 1, 1, kept);
  dwa.add_transition(0, 2, 1, lost);
  dwa.set_final_weight(0, lost);
  dwa.set_final_weight(1, kept);
  NWA nwa = dwa.to_nwa();
  nwa.add_transition(0, 1, 1, lost);
  remap_dwa_with_token_remap(dwa, tsids, TokenRemap::table(tokens), 1);
  EXPECT_EQ(dwa.states()[0].transitions.len(), 1u);
  EXPECT_FALSE(dwa.states()[0].final_weight.has_value());
  EXPECT_EQ(*dwa.states()[1].final_weight, kept);
  remap_nwa_with_maps(nwa, tsids, TokenRemap::table(tokens), 1);
  EXPECT_EQ(nwa.states()[0].transitions.size(), 1u);
  EXPECT_EQ(nwa.states()[0].transitions.at(1).size(), 1u);
  EXPECT_FALSE(nwa.states()[0].final_weight.has_value());
}

}  // namespace
}  // namespace zorvane::dwa_merge
