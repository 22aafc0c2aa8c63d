// Dimension compaction: the new numbering of both id dimensions of a set of
// distinct weights.
//
// Per dimension, ids that no weight can tell apart are merged into one group
// (tokens by the set of distinct token sets containing them, tsids by the
// per-weight class of the token set each weight gives them), then the groups
// are ordered, either as the merge numbered them or by a layout that puts
// groups which occur together next to each other. Tokens are merged and
// ordered first; tsid profiles are taken over the renumbered token sets.
//
// Cost: the token merge sweeps the range boundaries of the distinct token
// sets (a one-word mask up to 64 sets, word events with a running XOR hash
// beyond), so it follows the number of ranges, not tokens × sets; the dense
// row matrix serves only when ZORVANE_EXACT_TOKEN_MERGE_SWEEP is off.
//
// Thread-safety: pure functions of their arguments and of the switches, read
// at every call; the data-parallel steps use the pool of the calling thread.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zorvane/artifact/compaction/compaction_records.hpp"
#include "zorvane/artifact/compaction/permutation.hpp"

namespace zorvane::artifact::compaction {

struct MergePermutation {
  std::vector<uint32_t> merge;  // source id -> group
  size_t groups = 0;
};

struct TokenProfileEvent {
  size_t position = 0;
  uint64_t mask = 0;
  bool is_start = false;
};

struct TokenProfileWordEvent {
  size_t position = 0;
  size_t word = 0;
  uint64_t mask = 0;
  uint64_t hash = 0;
  bool is_start = false;
};

// Running-hash key -> the (active bits, group) pairs met under it.
using ActiveProfileTable =
    absl::flat_hash_map<uint64_t, std::vector<std::pair<std::vector<uint64_t>, uint32_t>>>;

DimensionCompaction build_dimension_compaction(std::span<const Weight> weights,
                                               size_t weight_refs, size_t tsids, size_t tokens,
                                               bool expensive_layout, bool reorder,
                                               bool fuse_tokens, bool keep_tsids);

MergePermutation build_profile_merge_permutation(std::span<const std::vector<uint32_t>> profiles);
MergePermutation build_exact_token_merge_permutation(std::span<const Weight> weights,
                                                     size_t tokens);

// The token merges by method (all give the same result as the call above).
MergePermutation build_exact_token_merge_permutation_one_word(std::span<const Weight> weights,
                                                              size_t tokens);
MergePermutation build_exact_token_merge_permutation_multiword_sweep(
    std::span<const Weight> weights, size_t tokens);
MergePermutation build_exact_token_merge_permutation_dense_rows(std::span<const Weight> weights,
                                                                size_t tokens);

struct FusedTokenMerge {
  MergePermutation merge;
  TokenSetCache token_sets;  // source set -> the set of its token groups
};
FusedTokenMerge build_exact_token_merge_permutation_multiword_sweep_with_remaps(
    std::span<const Weight> weights, size_t tokens);

void sort_token_profile_word_events(std::vector<TokenProfileWordEvent>& events, size_t tokens);

uint32_t intern_active_token_profile(std::span<const uint64_t> bits, uint64_t hash,
                                     ActiveProfileTable& table, uint32_t& next);
uint32_t intern_active_token_profile_recording(std::span<const uint64_t> bits, uint64_t hash,
                                               ActiveProfileTable& table,
                                               std::vector<std::vector<uint64_t>>& recorded);

// ZORVANE_EXACT_TOKEN_MERGE_SWEEP, read at every call, on when unset.
bool exact_token_merge_sweep_enabled();

// h(i) of the multi-word sweep and the row hash of the dense rows.
uint64_t token_set_index_hash(uint64_t index);
uint64_t token_profile_row_hash(std::span<const uint64_t> row);

}  // namespace zorvane::artifact::compaction
