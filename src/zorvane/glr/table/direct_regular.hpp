// Direct-regular table builder: for a grammar that reaches table building as
// a nondeterministic automaton over terminals (with epsilon edges) and no
// rules. Table state 0 stands for the epsilon closure of all start states,
// table state i + 1 for the closure of automaton state i. Rows hold only
// `Shift` (replace_top set), `ReplaceShifts` (several targets, one branch
// each) and `Accept` on end of input, so every stack branch holds one state.
// No subset construction: the parser follows the branches side by side.
//
// Rows are the epsilon closures' shifts. With an acyclic epsilon graph each
// state's row is composed once from its own shifts and its epsilon
// successors' finished rows (unless ZORVANE_DISABLE_DIRECT_REGULAR_DAG_ROWS is
// present); otherwise the closures are walked per state in parallel on the
// caller's task arena with per-task stamp workspaces, collected in state
// order. Both ways give the same table. Equal target lists share one list. Shifts of at least 64
// targets that are the widest of the table get frontier descriptors.
//
// The result is absent (not an error) for an unusable automaton: none, no
// states or start states, a terminal id not below the terminal count, or a
// start, epsilon or transition target outside the automaton.
#pragma once

#include <optional>

#include "zorvane/glr/analysis/analyzed_grammar.hpp"
#include "zorvane/glr/table/glr_table.hpp"

namespace zorvane::glr {

std::optional<GLRTable> try_build_direct_regular_table(const AnalyzedGrammar& grammar);

// The descriptor of `terminal`'s shift in `row`, when it is a Shift, a
// ReplaceShifts or a StackShifts of single pop-1 push-1 shifts.
std::optional<DirectRegularWideFrontierDescriptor> direct_regular_wide_frontier_descriptor(
    uint32_t source_state, uint32_t terminal, const ActionRow& row);

}  // namespace zorvane::glr
