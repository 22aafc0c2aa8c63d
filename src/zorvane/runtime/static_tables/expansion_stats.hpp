// Counters of the internal-to-vocabulary mask expansion and of its delta
// replay. The mask fill driver prints them in its mask-inner profile line
// ("dense_" and "delta_" followed by the field name).
#pragma once

#include <cstdint>

namespace zorvane::runtime {

// Filled by the statistics-collecting expansion; the fast instance returns
// an all-zero record. Fields marked "not filled" stay 0.
struct InternalDenseToBufStats {
  uint64_t words_visited = 0;
  bool complement_path_used = false;
  uint64_t normal_full_word_hits = 0;
  uint64_t normal_group_complement_hits = 0;
  uint64_t complement_full_word_hits = 0;
  uint64_t complement_full_byte_groups = 0;
  uint64_t complement_full_nibble_groups = 0;
  uint64_t complement_remaining_bits = 0;  // not filled
  uint64_t normal_token_iterations = 0;
  uint64_t complement_token_iterations = 0;
  uint64_t normal_sparse_entries = 0;
  uint64_t normal_group_complement_sparse_entries = 0;
  uint64_t complement_sparse_entries = 0;
  uint64_t complement_heavy_dense_clears = 0;  // not filled
  uint64_t complement_max_sparse_span = 0;     // not filled
  uint64_t group_or_sparse_entries = 0;
  uint64_t group_andnot_sparse_entries = 0;

  friend bool operator==(const InternalDenseToBufStats&, const InternalDenseToBufStats&) = default;
};

// Returned by the delta replay.
struct InternalDenseDeltaStats {
  uint64_t added_word_group_hits = 0;
  uint64_t added_word_group_entries = 0;
  uint64_t removed_word_group_hits = 0;
  uint64_t removed_word_group_entries = 0;
  uint64_t added_byte_group_hits = 0;
  uint64_t added_byte_group_entries = 0;
  uint64_t removed_byte_group_hits = 0;
  uint64_t removed_byte_group_entries = 0;
  uint64_t added_token_iterations = 0;
  uint64_t added_token_entries = 0;
  uint64_t removed_token_iterations = 0;
  uint64_t removed_token_entries = 0;

  friend bool operator==(const InternalDenseDeltaStats&, const InternalDenseDeltaStats&) = default;
};

// The mask fill driver's choice between a delta replay from a seed and a
// full expansion, with the values its profile line prints
// ("delta_scratch_estimated_cost", "delta_copy_cost_words",
// "delta_added_cost", "delta_removed_cost", "delta_estimated_cost",
// "delta_estimated_savings").
struct InternalDenseDeltaEstimate {
  uint64_t scratch = 0;
  uint64_t copy = 0;
  uint64_t added = 0;
  uint64_t removed = 0;
  uint64_t delta = 0;
  uint64_t savings = 0;
  // savings > 2048 and 2 * delta < scratch; the caller also requires its
  // buffer to be as long as the seed buffer.
  bool use_delta = false;

  // The replay pays when it saves more than 2048 units and costs less than
  // half of the full expansion.
  static bool delta_replay_pays(uint64_t scratch, uint64_t delta) {
    const uint64_t savings = delta >= scratch ? 0 : scratch - delta;
    // 2·delta < scratch, written so that it cannot overflow.
    return savings > 2048 && delta < savings;
  }
};

}  // namespace zorvane::runtime
