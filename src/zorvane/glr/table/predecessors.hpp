// Predecessors in stack shifts: a StackShift pushes states whose last one
// becomes the top; the ones below matter again only through their goto rows
// once a reduction exposes them. Two alternatives of one StackShifts cell that
// differ only in one predecessor, where one predecessor's goto row is
// contained in the other's, are made identical by writing the one with the
// larger goto row into both; the duplicate then folds away.
//
// Also the runtime predecessor map: for every state, the states that can lie
// directly below it on a parser stack.
//
// Only StackShifts cells change (a cell that empties is removed and its
// advance bit cleared when advance rows are complete); no state is added,
// removed or renumbered. Terminals in the exception set keep their cells.
// Linear in the table; calling thread; exclusive access.
#pragma once

#include <optional>
#include <unordered_map>
#include <vector>

#include "zorvane/glr/table/pass_helpers.hpp"
#include "zorvane/glr/table/unit_inline_budget.hpp"

namespace zorvane::glr {

// Whether c's goto row is non-empty and every entry of it is in d's goto row
// with the same target and flag.
bool goto_row_included(const GLRTable& table, uint32_t c, uint32_t d);

// Rewrites predecessor positions of `shifts` in place (reads only goto rows).
void canonicalize_stack_shift_predecessors_by_goto_superset(const GLRTable& table, std::vector<StackShift>& shifts);

// Skipped when ZORVANE_DISABLE_STACK_SHIFT_PREDECESSOR_CANONICALIZATION is on.
void canonicalize_stack_shift_predecessors_except(GLRTable& table, const BitSet& except);

// Entry t: ascending states that can lie directly below t. Plain pushes (shift,
// split shift, goto without replace_top) add origins[p]; replace edges of the
// first `count` states propagate the entry of their source to a fixed point.
std::vector<std::vector<uint32_t>> build_runtime_state_predecessors(
    const GLRTable& table, uint32_t count, const std::vector<std::vector<uint32_t>>& origins);

// Memo of states_at_depth, keyed by (state << 32 | depth); an empty optional
// records that no state can stand at that depth. Owned by the caller, valid
// for one predecessor map.
using DepthCache = std::unordered_map<uint64_t, std::optional<std::vector<uint32_t>>>;

// The states that can lie exactly `depth` positions below `state` (depth 0:
// [state]), ascending; nullptr when there are none (memoised), when a state
// is out of range or when the budget stops the search (not memoised). Each
// level charges one stack visit.
const std::vector<uint32_t>* states_at_depth(const std::vector<std::vector<uint32_t>>& preds, uint32_t state,
                                             uint32_t depth, DepthCache& memo, UnitInlineBudget& budget);

}  // namespace zorvane::glr
