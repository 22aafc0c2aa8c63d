// The parser DWA's transitions laid out for lookup by (state, label): one
// fast row per state (`Direct`), or one per distinct shared row with a
// state-to-row index (`Shared`) when the DWA shares identical rows. A
// constraint with a packed parser DWA gets an empty `Direct` table (the
// packed automaton answers lookups itself).
#pragma once

#include "zorvane/runtime/constraint/constraint_fwd.hpp"
#include "zorvane/runtime/constraint/constraint_static_road.hpp"

namespace zorvane::runtime {

// ZORVANE_EXPERIMENTAL_DISABLE_SHARED_FAST_DWA_ROWS (present, read per call)
// forces `Direct`.
FastDwaTransitions compute_fast_transitions(const Constraint& constraint);
FastDwaTransitions compute_fast_transitions(const weighted_automata::DWA& dwa);

}  // namespace zorvane::runtime
