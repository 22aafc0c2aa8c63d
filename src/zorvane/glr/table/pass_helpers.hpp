// The toolkit the table passes share: remapping every state an action or row
// names through a state map (merges, renumbering, pruning), enumeration of an
// action's target states, and the canonical form of stack-shift lists.
//
// A state map is indexed by old state id; a state at or beyond its length is
// a broken invariant of the calling pass and unwinds as an internal invariant
// violation ("index out of range"). `push_action_targets` is the one operation
// that tolerates out-of-range targets (it skips them).
//
// Remapping never changes an action's variant; only `stack_shift_action`
// folds a list into a Shift. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zorvane/glr/table/glr_table.hpp"

namespace zorvane::glr {

using StateMap = std::vector<uint32_t>;

// The image of `state`, unwinding when it is outside the map.
uint32_t map_state(const StateMap& map, uint32_t state);

Action remap_action_targets(const Action& action, const StateMap& map);
void remap_action_targets_in_place(Action& action, const StateMap& map);
void remap_action_row_targets_in_place(ActionRow& row, const StateMap& map);
void remap_goto_row_targets_in_place(GotoRow& row, const StateMap& map);

// Appends the targets in listing order (duplicates included, no range check).
void collect_action_targets(const Action& action, std::vector<uint32_t>& out);
// Marks and appends each target below seen.size() that is not yet marked.
void push_action_targets(const Action& action, std::vector<uint8_t>& seen, std::vector<uint32_t>& out);

// Sort by (pop, pushes) and drop adjacent duplicates.
void normalize_stack_shifts(std::vector<StackShift>& list);
// Empty -> none; one shift pushing one state and popping 0 or 1 -> Shift;
// otherwise StackShifts of the canonical list.
std::optional<Action> stack_shift_action(std::vector<StackShift> list);

}  // namespace zorvane::glr
