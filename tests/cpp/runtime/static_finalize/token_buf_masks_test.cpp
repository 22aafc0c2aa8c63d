// The per-token and grouped mask builders on small hand-made inputs: entry
// lists from ids in and out of order, the grouping switch, block sizes,
// heavy thresholds, cost runs, sliding tables and the recounts after a saved
// cache is installed.
#include <gtest/gtest.h>

#include "test_support/scoped_env.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/static_finalize/token_buf_masks.hpp"

namespace zorvane::runtime {
namespace {

using test_support::ScopedEnv;
using List = std::vector<SparseMaskEntry>;

TEST(TokenBufMasks, EntryListsFromIds) {
  const struct {
    std::vector<uint32_t> ids;
    List want;
  } cases[] = {
      {{33, 34, 35}, {{1, 0b1110}}},
      {{40, 3}, {{0, 0x8}, {1, 0x100}}},          // out of word order
      {{5, 70, 6}, {{0, 0x60}, {2, 0x40}}},       // back to an earlier word
      {{}, {}},
      {{31, 32, 64, 65}, {{0, 0x80000000u}, {1, 1}, {2, 3}}},
  };
  for (const auto& c : cases) EXPECT_EQ(build_internal_token_buf_mask(c.ids), c.want);
}

// A constraint whose token classes (groups) and original-token map disagree,
// so that the two builders can be told apart.
Constraint disagreeing_constraint() {
  Constraint c;
  c.internal_token_to_tokens = {{1, 2}, {40}};
  c.original_token_to_internal = {0xFFFFFFFFu, 1, 0, 0, 7};  // token 4 maps past the two classes
  return c;
}

TEST(TokenBufMasks, GroupingSwitchChoosesTheSource) {
  const List grouped0 = {{0, 0b110}};
  const List from_map0 = {{0, 0b1100}};
  const struct {
    const char* value;
    bool grouped;
  } cases[] = {{nullptr, true}, {" FALSE ", false}, {"0", false}, {"no", true}, {"off", true}, {"", true}};
  for (const auto& k : cases) {
    ScopedEnv env("ZORVANE_GROUPED_INTERNAL_TOKEN_MASKS", k.value);
    const auto lists = compute_buf_masks(disagreeing_constraint());
    ASSERT_EQ(lists.size(), 2u) << (k.value ? k.value : "unset");
    EXPECT_EQ(lists[0], k.grouped ? grouped0 : from_map0) << (k.value ? k.value : "unset");
    // Ungrouped: the unmapped token 0 and token 4 (mapped past the classes)
    // set nothing; token 1 is class 1's only member in the map.
    const List want1 = k.grouped ? List{{1, 0x100}} : List{{0, 0b10}};
    EXPECT_EQ(lists[1], want1);
  }
}

TEST(TokenBufMasks, FlatFormAndEmptyLists) {
  const std::vector<List> lists = {{{0, 1}}, {}, {{1, 2}, {3, 4}}};
  const FlatBufMasks flat = compute_flat_buf_masks(lists);
  EXPECT_EQ(flat.offsets, (std::vector<uint32_t>{0, 1, 1, 3}));
  ASSERT_EQ(flat.flat.size(), 3u);
  EXPECT_EQ(flat.flat[2].word_idx, 3);
  EXPECT_EQ(flat.flat[2].mask, 4u);
  EXPECT_EQ(flat.flat[2]._pad, 0);
}

TEST(TokenBufMasks, HeavyThresholdAndCosts) {
  // W = 8: two entries are light (2 <= 8 / 4), three are heavy.
  const std::vector<List> lists = {{{0, 1}, {5, 1}}, {{0, 2}, {3, 1}, {7, 1}}};
  const auto heavy = heavy_token_dense_masks_from_lists(lists, 8);
  ASSERT_EQ(heavy.size(), 2u);
  EXPECT_FALSE(heavy[0]);
  ASSERT_TRUE(heavy[1]);
  EXPECT_EQ(*heavy[1], (std::vector<uint32_t>{2, 0, 0, 1, 0, 0, 0, 1}));
  const FlatBufMasks flat = compute_flat_buf_masks(lists);
  const TokenMaskCostStats s = compute_token_mask_cost_stats(flat.offsets, heavy, 8);
  EXPECT_EQ(s.internal_token_buf_op_costs, (std::vector<size_t>{2, 8}));
  EXPECT_EQ(s.total_internal_buf_cost, 10u);
  EXPECT_EQ(s.heavy_token_indices, (std::vector<size_t>{1}));
  EXPECT_EQ(s.heavy_total_cost, 8u);
  EXPECT_EQ(s.light_avg_cost_x256, 2u * 256);
  // W = 0: nothing is heavy and every token costs its entries.
  EXPECT_TRUE(heavy_token_dense_masks_from_lists(lists, 0).empty());
  EXPECT_EQ(compute_token_mask_cost_stats(flat.offsets, {}, 0).internal_token_buf_op_costs,
            (std::vector<size_t>{2, 3}));
  // All tokens heavy: no light token, average 0.
  const std::vector<List> dense_lists = {{{0, 1}, {1, 1}}, {{0, 1}, {2, 1}, {3, 1}}};
  const auto all_heavy = heavy_token_dense_masks_from_lists(dense_lists, 4);
  ASSERT_TRUE(all_heavy[0] && all_heavy[1]);
  EXPECT_EQ(compute_token_mask_cost_stats(compute_flat_buf_masks(dense_lists).offsets, all_heavy, 4)
                .light_avg_cost_x256,
            0u);
}

TEST(TokenBufMasks, WordGroupCostRuns) {
  // 65 tokens: two word groups, the second covering token 64 alone.
  std::vector<List> lists(65, List{{0, 1}});
  lists[64] = {{0, 1}, {1, 1}};
  const FlatBufMasks flat = compute_flat_buf_masks(lists);
  const TokenMaskCostStats s = compute_token_mask_cost_stats(flat.offsets, {}, 100);
  EXPECT_EQ(s.word_group_buf_op_costs, (std::vector<size_t>{64, 2}));
}

TEST(TokenBufMasks, BlockCountsAndUnions) {
  // N = 130: 3 word groups (the last with 2 tokens), 16 byte groups and 32
  // quad groups (tokens 128 and 129 are in none).
  std::vector<List> lists(130);
  for (uint32_t i = 0; i < 130; ++i) lists[i] = build_internal_token_buf_mask(std::vector<uint32_t>{i});
  EXPECT_EQ(block_sparse_masks_from_lists(lists, 5, 64).lists.size(), 3u);
  EXPECT_EQ(block_sparse_masks_from_lists(lists, 5, 8).lists.size(), 16u);
  EXPECT_EQ(block_sparse_masks_from_lists(lists, 5, 4).lists.size(), 32u);
  // A group whose tokens touch words 7, 2 and 7.
  const std::vector<List> touching = {{{7, 1}}, {{2, 4}}, {{7, 8}}};
  const BlockSparseMasks g = block_sparse_masks_from_lists(touching, 8, 64);
  ASSERT_EQ(g.lists.size(), 1u);
  EXPECT_EQ(g.lists[0], (List{{2, 4}, {7, 9}}));
  EXPECT_EQ(g.total_entries, 2u);
  EXPECT_EQ(g.max_entries, 2u);
}

TEST(TokenBufMasks, PrefixAndSlidingTables) {
  // N = 64: one group, two prefix rows, no sliding rows.
  const std::vector<List> one = {{{0, 1}, {1, 2}}};
  const DenseBufMaskRows p1 = compute_word_group_prefix_rows(one, 2);
  EXPECT_EQ(p1.rows, 2u);
  EXPECT_EQ(std::vector<uint32_t>(p1.get(1)->begin(), p1.get(1)->end()), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(compute_sliding_word_group_dense_masks(p1, 2).rows, 0u);
  // G = 3: the pair table has 2 rows (groups 0-1 and 1-2), and the fused
  // builder agrees with the one-width builder.
  const std::vector<List> three = {{{0, 1}}, {{0, 2}}, {{1, 4}}};
  const DenseBufMaskRows p3 = compute_word_group_prefix_rows(three, 2);
  const DenseBufMaskRows pair = compute_sliding_word_group_dense_masks(p3, 2);
  ASSERT_EQ(pair.rows, 2u);
  EXPECT_EQ(std::vector<uint32_t>(pair.get(0)->begin(), pair.get(0)->end()), (std::vector<uint32_t>{3, 0}));
  EXPECT_EQ(std::vector<uint32_t>(pair.get(1)->begin(), pair.get(1)->end()), (std::vector<uint32_t>{2, 4}));
  const auto fused = compute_all_sliding_word_group_dense_masks(p3);
  EXPECT_EQ(fused[0].rows, 2u);
  EXPECT_EQ(std::vector<uint32_t>(fused[0].get(1)->begin(), fused[0].get(1)->end()), (std::vector<uint32_t>{2, 4}));
  for (size_t k = 1; k < 5; ++k) EXPECT_EQ(fused[k].rows, 0u);
  // A large table is held in one slab; its rows are the same.
  std::vector<List> many(600, List{{0, 1}});
  const DenseBufMaskRows big = compute_word_group_prefix_rows(many, 300);  // 601 x 300 >= 131072 words
  EXPECT_TRUE(std::holds_alternative<DenseBufMaskRowsStorage::Flat>(big.storage.value));
  EXPECT_EQ((*big.get(600))[0], 1u);
  EXPECT_EQ((*big.get(0))[0], 0u);
}

TEST(TokenBufMasks, AfterInstallingASavedCache) {
  Constraint c;
  // Tokens 0..127 in two word groups; body width 4 words (largest id 100).
  c.token_bytes = std::make_shared<const vocab::VocabEntries>(
      std::vector<vocab::TokenBytes>{{0, {'a'}}, {100, {'b'}}});
  auto& f = c.static_road();
  f.word_group_sparse_masks = {{{0, 1}}, {{3, 16}}};
  f.word_group_prefix_buf_masks = compute_word_group_prefix_rows(f.word_group_sparse_masks, 4);
  f.internal_token_buf_masks = {{{0, 1}}, {{3, 16}}};
  const FlatBufMasks flat = compute_flat_buf_masks(f.internal_token_buf_masks);
  f.internal_token_buf_offsets = flat.offsets;
  f.internal_token_buf_flat = flat.flat;
  rebuild_token_mask_cache_stats(c);
  EXPECT_EQ(f.word_group_sparse_prefix_entries, (std::vector<size_t>{0, 1, 2}));
  EXPECT_EQ(f.word_group_sparse_total_entries, 2u);
  EXPECT_EQ(f.all_tokens_buf_mask, (std::vector<uint32_t>{1, 0, 0, 16}));
  // No run of 2 groups holds more than W / 4 = 1 entries... it holds 2.
  rebuild_heavy_and_sliding_token_mask_caches(c);
  EXPECT_EQ(f.pair_word_group_buf_masks.rows, 1u);
  // With a wider body the same run is light: the sliding tables stay empty.
  c.token_bytes = std::make_shared<const vocab::VocabEntries>(
      std::vector<vocab::TokenBytes>{{0, {'a'}}, {1000, {'b'}}});
  rebuild_heavy_and_sliding_token_mask_caches(c);
  EXPECT_EQ(f.pair_word_group_buf_masks.rows, 0u);
  // Without prefix rows the all-tokens mask is empty.
  f.word_group_prefix_buf_masks = std::move(*DenseBufMaskRows::from_rows({}));
  rebuild_token_mask_cache_stats(c);
  EXPECT_TRUE(f.all_tokens_buf_mask.empty());
}

TEST(TokenBufMasks, SmallGroupSwitch) {
  const struct {
    const char* value;
    bool skip;
  } cases[] = {{nullptr, true}, {"0", false}, {" FALSE ", false}, {"false", false}, {"no", true}, {"", true}};
  for (const auto& k : cases) {
    ScopedEnv env("ZORVANE_SKIP_SMALL_GROUP_MASK_CACHES", k.value);
    EXPECT_EQ(skip_small_group_mask_caches(), k.skip) << (k.value ? k.value : "unset");
  }
}

}  // namespace
}  // namespace zorvane::runtime
