// Row-bisimulation merge: merges parser states whose rows are equal once
// every state they name is replaced by its class, repeated until nothing more
// merges (the least fixed point from all-singleton classes), then renumbers
// the survivors densely in ascending order. A class survives as its
// lowest-numbered member. Also the incremental form that starts from the
// states some rewrite changed ("dirty"), valid only on a table that was fully
// merged before that rewrite.
//
// Touches `action`, `goto_rows`, `advance` (only when it holds exactly
// `num_states` rows), `forwarded_shifts` and `num_states`; every other field
// is left as is. Rebuilt action rows are in the Sparse form.
//
// Cost: partition refinement costs one fingerprint per representative per
// step and one rebuild; the incremental form works in proportion to the
// changed region. Fingerprints are computed in parallel into per-index slots;
// grouping and merging are sequential in fixed orders, so results do not
// depend on thread count or hash-map order. Exclusive access to the table.
#pragma once

#include <cstdint>
#include <span>

#include "zorvane/glr/table/pass_helpers.hpp"

namespace zorvane::glr {

// Exact equality of two states' rows (advance rows optional), whatever the
// row forms.
bool rows_equal(const ActionRow& action_a, const GotoRow& goto_a, const BitSet* advance_a,
                const ActionRow& action_b, const GotoRow& goto_b, const BitSet* advance_b);
// Equality when every named state is replaced by class_map[state].
bool rows_equal_after_remap(const ActionRow& action_a, const GotoRow& goto_a, const BitSet* advance_a,
                            const ActionRow& action_b, const GotoRow& goto_b, const BitSet* advance_b,
                            const StateMap& class_map);
// Equal rows (under the matching equality) give equal fingerprints.
uint64_t row_fingerprint(const ActionRow& action, const GotoRow& goto_row, const BitSet* advance);
uint64_t remapped_row_fingerprint(const ActionRow& action, const GotoRow& goto_row, const BitSet* advance,
                                  const StateMap& class_map);

// Stack-shift list with pushes mapped through `map`, sorted and deduplicated.
std::vector<StackShift> normalized_remapped_stack_shifts(const std::vector<StackShift>& list,
                                                         const StateMap& map);

// Full merge: partition refinement, or the iterative rescan when
// ZORVANE_FORCE_ITERATIVE_ROW_MERGE is on. Profile lines with
// ZORVANE_PROFILE_GLR_ROW_MERGE_DETAIL=1.
void merge_identical_rows(GLRTable& table);

// Incremental merge from the states in `dirty` (duplicates allowed). Returns
// whether anything merged; false (table untouched) when fewer than two
// states, `dirty` empty or naming a state >= num_states.
bool merge_identical_rows_from_dirty(GLRTable& table, std::span<const uint32_t> dirty);

// Renumbers the table to `new_number` (old state -> new id) keeping exactly
// `survivors` (ascending old ids; survivors[k] becomes state k). Shared by the
// merges and the passes that quotient states.
void rebuild_table_with_numbering(GLRTable& table, const StateMap& new_number,
                                  const std::vector<uint32_t>& survivors, const char* advance_invariant);

}  // namespace zorvane::glr
