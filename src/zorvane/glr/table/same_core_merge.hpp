// Same-core LR(1) state merge: the coarsest partition of a canonical table's
// states that never joins states with different LR(0) cores and joins two
// states only when their action rows, goto rows (and advance rows, when
// complete) are identical once every target is replaced by its class. Each
// class becomes one state, named by its lowest member; classes are numbered in
// ascending order of that member, so state 0 stays 0.
//
// Refinement starts from whole core classes and only splits; each round
// re-examines only members of classes with two or more states. Signatures
// are bucketed by a 64-bit hash and compared in full. The signatures of a
// round are computed in parallel (from 256 active states) and grouped in
// ascending state order, so the result does not depend on the thread count.
//
// `ZORVANE_PROFILE_GLR_CORE_MERGE_DETAIL` (exactly "1") prints one
// same_core_refine line per round.
#pragma once

#include <map>
#include <vector>

#include "zorvane/glr/table/lr1.hpp"
#include "zorvane/glr/table/pass_helpers.hpp"

namespace zorvane::glr {

// Consumes the table; returns it unchanged when no two states merge.
// `cores` holds one core key per state (lr1_core_key).
GLRTable merge_same_core_lr1_states(GLRTable table, const std::vector<std::vector<Item>>& cores);

// States with equal cores share the class of the first of them.
StateMap core_classes(const std::vector<std::vector<Item>>& cores);
// Classes with at least two members, each list starting with the class name.
std::map<uint32_t, std::vector<uint32_t>> nontrivial_partition_members(const StateMap& partition);
// The action with every target replaced by its class (lists of stack shifts
// kept in order; guard states and replace lists sorted and deduplicated).
Action remap_action_to_partition(const Action& action, const StateMap& partition);
// False when c's goto row is empty; else whether every entry of c's row is in
// d's with the same target and flag.
bool goto_row_is_target_compatible_subset(const std::vector<GotoRow>& gotos, uint32_t c, uint32_t d);

}  // namespace zorvane::glr
