// The token-mask caches built before the constraint exists (see
// token_mask_cache_prebuild.hpp). Every step is the one runtime preparation
// runs, over the prebuild's own entry lists, so that an installed prebuild
// is exactly what preparation would have built.
#include "zorvane/runtime/static_finalize/token_mask_cache_prebuild.hpp"

#include <oneapi/tbb/task_arena.h>

#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/static_finalize/token_buf_masks.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::runtime {

TokenMaskCachePrebuild TokenMaskCachePrebuild::build(std::span<const uint32_t> original_to_internal,
                                                     std::span<const std::vector<uint32_t>> groups, size_t width) {
  TokenMaskCachePrebuild p;
  // The prebuild is one task beside table construction: it keeps to one
  // thread rather than competing with the parser build for the pool.
  tbb::task_arena one(1);
  one.execute([&] {
    if (!util::switches::grouped_internal_token_masks() && !original_to_internal.empty()) {
      p.internal_token_buf_masks = buf_masks_from_original_map(original_to_internal, groups.size());
    } else {
      p.internal_token_buf_masks.resize(groups.size());
      for (size_t i = 0; i < groups.size(); ++i) {
        p.internal_token_buf_masks[i] = build_internal_token_buf_mask(groups[i]);
      }
    }
    const auto& lists = p.internal_token_buf_masks;
    BlockSparseMasks words = block_sparse_masks_from_lists(lists, width, 64);
    p.word_group_sparse_masks = std::move(words.lists);
    p.word_group_sparse_total_entries = words.total_entries;
    p.word_group_sparse_max_entries = words.max_entries;
    if (!skip_small_group_mask_caches()) {
      p.quad_group_sparse_masks = block_sparse_masks_from_lists(lists, width, 4).lists;
      p.byte_group_sparse_masks = block_sparse_masks_from_lists(lists, width, 8).lists;
    }
    p.word_group_prefix_buf_masks = compute_word_group_prefix_rows(p.word_group_sparse_masks, width);
    p.word_group_sparse_prefix_entries = compute_sparse_entry_prefix(p.word_group_sparse_masks);
    p.quad_group_dense_masks = compute_heavy_group_dense_masks(p.quad_group_sparse_masks, width);
    p.byte_group_dense_masks = compute_heavy_group_dense_masks(p.byte_group_sparse_masks, width);
    p.pair_word_group_buf_masks = compute_sliding_word_group_dense_masks(p.word_group_prefix_buf_masks, 2);
    p.quad_word_group_buf_masks = compute_sliding_word_group_dense_masks(p.word_group_prefix_buf_masks, 4);
    p.super_word_group_buf_masks = compute_sliding_word_group_dense_masks(p.word_group_prefix_buf_masks, 8);
    p.mega_word_group_buf_masks = compute_sliding_word_group_dense_masks(p.word_group_prefix_buf_masks, 16);
    p.giga_word_group_buf_masks = compute_sliding_word_group_dense_masks(p.word_group_prefix_buf_masks, 32);
    p.all_tokens_buf_mask = or_all_entries(p.word_group_sparse_masks, width);
    p.heavy_token_dense_masks = heavy_token_dense_masks_from_lists(lists, width);
    FlatBufMasks flat = compute_flat_buf_masks(lists);
    p.internal_token_buf_flat = std::move(flat.flat);
    p.internal_token_buf_offsets = std::move(flat.offsets);
    TokenMaskCostStats stats =
        compute_token_mask_cost_stats(p.internal_token_buf_offsets, p.heavy_token_dense_masks, width);
    p.total_internal_buf_cost = stats.total_internal_buf_cost;
    p.heavy_token_indices = std::move(stats.heavy_token_indices);
    p.heavy_total_cost = stats.heavy_total_cost;
    p.light_avg_cost_x256 = stats.light_avg_cost_x256;
    p.internal_token_buf_op_costs = std::move(stats.internal_token_buf_op_costs);
    p.word_group_buf_op_costs = std::move(stats.word_group_buf_op_costs);
    p.width = width;
  });
  return p;
}

bool TokenMaskCachePrebuild::matches_constraint(const Constraint& constraint) const {
  return width == token_mask_width(constraint) && internal_token_count() == constraint.internal_token_count();
}

void TokenMaskCachePrebuild::install(Constraint& constraint) && {
  auto& f = constraint.static_road();
  f.internal_token_buf_masks = std::move(internal_token_buf_masks);
  f.word_group_buf_masks = std::move(word_group_buf_masks);
  f.pair_word_group_buf_masks = std::move(pair_word_group_buf_masks);
  f.quad_word_group_buf_masks = std::move(quad_word_group_buf_masks);
  f.super_word_group_buf_masks = std::move(super_word_group_buf_masks);
  f.mega_word_group_buf_masks = std::move(mega_word_group_buf_masks);
  f.giga_word_group_buf_masks = std::move(giga_word_group_buf_masks);
  f.word_group_sparse_masks = std::move(word_group_sparse_masks);
  f.word_group_prefix_buf_masks = std::move(word_group_prefix_buf_masks);
  f.word_group_sparse_prefix_entries = std::move(word_group_sparse_prefix_entries);
  f.quad_group_sparse_masks = std::move(quad_group_sparse_masks);
  f.quad_group_dense_masks = std::move(quad_group_dense_masks);
  f.byte_group_sparse_masks = std::move(byte_group_sparse_masks);
  f.byte_group_dense_masks = std::move(byte_group_dense_masks);
  f.all_tokens_buf_mask = std::move(all_tokens_buf_mask);
  f.heavy_token_dense_masks = std::move(heavy_token_dense_masks);
  f.internal_token_buf_flat = std::move(internal_token_buf_flat);
  f.internal_token_buf_offsets = std::move(internal_token_buf_offsets);
  f.heavy_token_indices = std::move(heavy_token_indices);
  f.internal_token_buf_op_costs = std::move(internal_token_buf_op_costs);
  f.word_group_buf_op_costs = std::move(word_group_buf_op_costs);
  f.word_group_sparse_total_entries = word_group_sparse_total_entries;
  f.word_group_sparse_max_entries = word_group_sparse_max_entries;
  f.total_internal_buf_cost = total_internal_buf_cost;
  f.heavy_total_cost = heavy_total_cost;
  f.light_avg_cost_x256 = light_avg_cost_x256;
  f.backed_internal_token_buf_flat.reset();
}

}  // namespace zorvane::runtime
