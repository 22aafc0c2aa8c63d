// Applying the stack effects of one table cell to a whole set of parser
// stacks: stack shifts (pop, then push a sequence; the alternatives of a cell
// are united), push sequences, replace shifts (the top replaced by each
// target), guarded stack shifts (a stack shift that applies only to stacks
// whose states at given depths lie in given sets), and the test whether a
// cell amounts to one pure shift.
//
// Each operation tries the cheap roads first (a virtual-stack rebuild, the
// single-path road) and ends in a general road over the graph; all roads give
// the same stacks. A stack shorter than a shift's pop, or than a guard's
// depth, contributes nothing to that shift. Inputs are never changed.
// Threads: caller's thread; the table and graphs are shared read-only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zorvane/glr/parser/stack_effects.hpp"
#include "zorvane/glr/table/glr_table.hpp"

namespace zorvane::glr {

ParserGSS apply_stack_shifts(ParserGSS stacks, std::span<const StackShift> shifts);
ParserGSS apply_push_sequences(const ParserGSS& stacks,
                               std::span<const std::span<const uint32_t>> sequences);
ParserGSS apply_replace_shifts(ParserGSS stacks, std::span<const uint32_t> targets);
ParserGSS push_states(ParserGSS stacks, std::span<const uint32_t> states);

// The pure shift (target, replace) the action amounts to in (state,
// terminal); a replacing Shift at a forwarded pair is a plain push.
std::optional<ShiftTarget> effective_pure_frontier_shift(const GLRTable& table, uint32_t state,
                                                         uint32_t terminal, const Action& action);

// ---- guarded stack shifts ----
ParserGSS apply_guarded_stack_shifts(ParserGSS stacks, std::span<const GuardedStackShift> shifts,
                                     const GuardedShiftCellIndex* index);
std::optional<ParserGSS> apply_guarded_stack_shifts_fast(const ParserGSS& stacks,
                                                         std::span<const GuardedStackShift> shifts,
                                                         const GuardedShiftCellIndex* index);
bool guarded_stack_shifts_are_decidable_from_vstack(const VirtualStack& v,
                                                    std::span<const GuardedStackShift> shifts);
ParserGSS apply_guarded_stack_shifts_to_vstack(const VirtualStack& v,
                                               std::span<const GuardedStackShift> shifts,
                                               const GuardedShiftCellIndex* index);
ParserGSS apply_guarded_stack_shifts_from_vstack(VirtualStack v,
                                                 std::span<const GuardedStackShift> shifts,
                                                 const GuardedShiftCellIndex* index);
bool stack_may_apply_guarded_shifts(const ParserGSS& stacks,
                                    std::span<const GuardedStackShift> shifts);
// The table's index of the cell, or null.
const GuardedShiftCellIndex* guarded_cell_index(const GLRTable& table, uint32_t state,
                                                uint32_t terminal);

}  // namespace zorvane::glr
