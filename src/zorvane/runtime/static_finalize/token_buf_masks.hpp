// The token-mask caches of the static mask engine: per internal token the
// vocabulary-mask words its member tokens set (entry lists, and the same
// entries flat with offsets), the dense rows of heavy tokens, the all-tokens
// mask, the expansion cost statistics, and the grouped caches that let the
// expansion handle 64, 8 or 4 internal tokens at once (sparse lists, prefix
// rows, sliding rows, small-group dense rows).
//
// W, the mask width, is (largest original token id of the body) / 32 + 1, 0
// without tokens. An entry is (word index, bits) with the word index below
// 2^16; a list is strictly ascending by word index with non-zero bits. A
// token is heavy when it has more than W / 4 entries: a full row of W words
// is then cheaper to OR than its entries.
//
// The builders only read the constraint; the preparation driver and the
// prebuild store their results. Parallel maps run on the current pool and
// give the same result for any thread count. A word index not below W is a
// broken invariant (fail_internal_invariant).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zorvane/runtime/constraint/constraint_fwd.hpp"
#include "zorvane/runtime/constraint/constraint_static_road.hpp"

namespace zorvane::runtime {

using SparseMaskList = std::vector<SparseMaskEntry>;
using OptionalDenseRow = std::optional<std::vector<uint32_t>>;

// W of the mask caches for this constraint's body.
size_t token_mask_width(const Constraint& constraint);

// ---- Reading the entries of one internal token ----
// The flat entries when the offsets cover token i and lie inside them, else
// the artifact-backed entries under the same offsets, else the entry list of
// token i (none past the list). f(word index, bits) per entry.
template <class F>
void for_each_internal_token_entry(const ConstraintStaticRoadFields& fields, size_t i, F&& f);
size_t internal_token_entry_count(const ConstraintStaticRoadFields& fields, size_t i);
// N of the mask caches: the offsets' length - 1 when the offsets match the
// flat entries (owned, else backed), else the number of entry lists.
size_t mask_cache_token_count(const ConstraintStaticRoadFields& fields);

// ---- Per-token entry lists, flat form, heavy rows, costs ----
// Ids in the given order; out-of-order word indices fall back to an ordered
// map over all ids.
SparseMaskList build_internal_token_buf_mask(std::span<const uint32_t> ids);
// One entry list per internal token (empty without groups and without an
// original-token map). ZORVANE_GROUPED_INTERNAL_TOKEN_MASKS off builds the
// lists from the original-token map instead of the groups.
std::vector<SparseMaskList> compute_buf_masks(const Constraint& constraint);
// The ungrouped builder: one list per group, original ids ascending, unmapped
// ids and ids mapped past `groups` skipped.
std::vector<SparseMaskList> buf_masks_from_original_map(std::span<const uint32_t> original_to_internal,
                                                        size_t groups);
struct FlatBufMasks {
  std::vector<PackedInternalTokenBufMask> flat;
  std::vector<uint32_t> offsets;  // one more than the lists
};
FlatBufMasks compute_flat_buf_masks(std::span<const SparseMaskList> lists);
// Heavy rows of the tokens the constraint's entries describe (N tokens).
std::vector<OptionalDenseRow> compute_heavy_token_dense_masks(const Constraint& constraint);
std::vector<OptionalDenseRow> compute_heavy_token_dense_masks(const ConstraintStaticRoadFields& fields, size_t width);
// The same over plain entry lists (the prebuild's).
std::vector<OptionalDenseRow> heavy_token_dense_masks_from_lists(std::span<const SparseMaskList> lists,
                                                                 size_t width);

// The cost statistics of the expansion cost model, from the offsets and the
// heavy rows.
struct TokenMaskCostStats {
  size_t total_internal_buf_cost = 0;
  std::vector<size_t> heavy_token_indices;
  size_t heavy_total_cost = 0;
  size_t light_avg_cost_x256 = 0;
  std::vector<size_t> internal_token_buf_op_costs;
  std::vector<size_t> word_group_buf_op_costs;
};
TokenMaskCostStats compute_token_mask_cost_stats(std::span<const uint32_t> offsets,
                                                 std::span<const OptionalDenseRow> heavy, size_t width);
void store_token_mask_cost_stats(ConstraintStaticRoadFields& fields, TokenMaskCostStats stats);

// ---- Grouped caches ----
struct BlockSparseMasks {
  std::vector<SparseMaskList> lists;
  size_t total_entries = 0;
  size_t max_entries = 0;
};
// B = 64: ceil(N / 64) word groups; any other B: floor(N / B) blocks (the
// trailing tokens of a partial block have none). B = 0 is a broken invariant.
BlockSparseMasks compute_token_block_sparse_masks(const Constraint& constraint, size_t block);
BlockSparseMasks compute_token_block_sparse_masks(const ConstraintStaticRoadFields& fields, size_t width,
                                                  size_t block);
BlockSparseMasks block_sparse_masks_from_lists(std::span<const SparseMaskList> lists, size_t width, size_t block);
// Totals of existing lists.
BlockSparseMasks recount_block_sparse_masks(std::vector<SparseMaskList> lists);
// A dense row of `width` words for every list with more than width / 4
// entries; an empty result when width is 0.
std::vector<OptionalDenseRow> compute_heavy_group_dense_masks(std::span<const SparseMaskList> lists, size_t width);
// G + 1 rows of `width` words: row k is the OR of word groups 0..k-1. One
// flat slab from 131072 words on.
DenseBufMaskRows compute_word_group_prefix_rows(std::span<const SparseMaskList> word_groups, size_t width);
// 0 followed by the running sums of the list lengths.
std::vector<size_t> compute_sparse_entry_prefix(std::span<const SparseMaskList> lists);
// Rows j = prefix[j + s] AND NOT prefix[j] for the runs of s word groups.
DenseBufMaskRows compute_sliding_word_group_dense_masks(const DenseBufMaskRows& prefix, size_t s);
DenseBufMaskRows compute_sliding_word_group_dense_masks(const Constraint& constraint, size_t s);
// The five tables for s = 2, 4, 8, 16, 32 in one pass.
std::array<DenseBufMaskRows, 5> compute_all_sliding_word_group_dense_masks(const DenseBufMaskRows& prefix);
std::array<DenseBufMaskRows, 5> compute_all_sliding_word_group_dense_masks(const Constraint& constraint);
// W words: the OR of every entry of every list.
std::vector<uint32_t> or_all_entries(std::span<const SparseMaskList> lists, size_t width);

// After a saved token-mask cache was installed: recount the prefix entries,
// the totals, the all-tokens mask (the last prefix row) and the costs.
void rebuild_token_mask_cache_stats(Constraint& constraint);
// After a saved cache was installed: heavy rows, and the sliding rows only
// when some run of 2..32 word groups holds more than W / 4 entries.
void rebuild_heavy_and_sliding_token_mask_caches(Constraint& constraint);

// One (word index, word) pair per non-zero word, ascending; the buffer has
// fewer than 65536 words.
std::vector<SparseMaskEntry> dense_buf_to_sparse_entries(std::span<const uint32_t> buf);

// Whether the small-group (byte and quad) caches are skipped:
// ZORVANE_SKIP_SMALL_GROUP_MASK_CACHES, on unless its trimmed value is 0 or
// false in any letter case.
bool skip_small_group_mask_caches();

// ---- template definitions ----
template <class F>
void for_each_internal_token_entry(const ConstraintStaticRoadFields& fields, size_t i, F&& f) {
  const auto& offsets = fields.internal_token_buf_offsets;
  if (offsets.size() > i + 1) {
    const size_t s = offsets[i];
    const size_t e = offsets[i + 1];
    const auto& flat = fields.internal_token_buf_flat;
    if (s <= e && e <= flat.size()) {
      for (size_t k = s; k < e; ++k) f(flat[k].word_idx, flat[k].mask);
      return;
    }
    if (fields.backed_internal_token_buf_flat) {
      const auto& backed = *fields.backed_internal_token_buf_flat;
      if (s <= e && e <= backed.len) {
        const uint8_t* base = backed.backing->data() + backed.entries_start;
        for (size_t k = s; k < e; ++k) {
          const uint8_t* p = base + 8 * k;  // word_idx u16, pad u16, mask u32, little-endian
          f(static_cast<uint16_t>(p[0] | (p[1] << 8)),
            static_cast<uint32_t>(p[4]) | (static_cast<uint32_t>(p[5]) << 8) |
                (static_cast<uint32_t>(p[6]) << 16) | (static_cast<uint32_t>(p[7]) << 24));
        }
      }
      return;
    }
  }
  const auto& lists = fields.internal_token_buf_masks;
  if (i < lists.size()) {
    for (const auto& [w, bits] : lists[i]) f(w, bits);
  }
}

}  // namespace zorvane::runtime
