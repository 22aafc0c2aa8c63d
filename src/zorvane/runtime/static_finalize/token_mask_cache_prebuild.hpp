// The token-mask caches built ahead of the finished constraint. They depend
// only on which original tokens form each internal token and on the mask
// width, which the compile pipeline knows once the terminal automata are
// merged; the prebuild runs beside table construction and is moved into the
// constraint when it has the same internal token count and width, so that
// runtime preparation finds the caches consistent and keeps them. A
// prebuild that does not fit is dropped and preparation builds the caches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zorvane/runtime/constraint/constraint_fwd.hpp"
#include "zorvane/runtime/constraint/constraint_static_road.hpp"

namespace zorvane::runtime {

struct TokenMaskCachePrebuild {
  std::vector<std::vector<SparseMaskEntry>> internal_token_buf_masks;
  std::vector<std::vector<uint32_t>> word_group_buf_masks;  // always empty
  DenseBufMaskRows pair_word_group_buf_masks;
  DenseBufMaskRows quad_word_group_buf_masks;
  DenseBufMaskRows super_word_group_buf_masks;
  DenseBufMaskRows mega_word_group_buf_masks;
  DenseBufMaskRows giga_word_group_buf_masks;
  std::vector<std::vector<SparseMaskEntry>> word_group_sparse_masks;
  DenseBufMaskRows word_group_prefix_buf_masks;
  std::vector<size_t> word_group_sparse_prefix_entries;
  std::vector<std::vector<SparseMaskEntry>> quad_group_sparse_masks;
  std::vector<std::optional<std::vector<uint32_t>>> quad_group_dense_masks;
  std::vector<std::vector<SparseMaskEntry>> byte_group_sparse_masks;
  std::vector<std::optional<std::vector<uint32_t>>> byte_group_dense_masks;
  std::vector<uint32_t> all_tokens_buf_mask;
  std::vector<std::optional<std::vector<uint32_t>>> heavy_token_dense_masks;
  std::vector<PackedInternalTokenBufMask> internal_token_buf_flat;
  std::vector<uint32_t> internal_token_buf_offsets;
  std::vector<size_t> heavy_token_indices;
  std::vector<size_t> internal_token_buf_op_costs;
  std::vector<size_t> word_group_buf_op_costs;
  size_t width = 0;  // W the caches were built for
  size_t word_group_sparse_total_entries = 0;
  size_t word_group_sparse_max_entries = 0;
  size_t total_internal_buf_cost = 0;
  size_t heavy_total_cost = 0;
  size_t light_avg_cost_x256 = 0;

  // `original_to_internal`: per original token id its internal id
  // (0xFFFFFFFF unmapped); `groups`: per internal token its original ids;
  // `width`: W. Sequential; reads the same switches as preparation.
  static TokenMaskCachePrebuild build(std::span<const uint32_t> original_to_internal,
                                      std::span<const std::vector<uint32_t>> groups, size_t width);
  // Same W as the constraint's body and the same internal token count.
  bool matches_constraint(const Constraint& constraint) const;
  // Moves every cache into the constraint and drops its artifact-backed
  // flat entries; the dense-word count and the weight caches stay.
  void install(Constraint& constraint) &&;

  size_t internal_token_count() const { return internal_token_buf_masks.size(); }
};

}  // namespace zorvane::runtime
