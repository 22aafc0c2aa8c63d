// LR(0) item sets and the LALR(1) builder.
//
// The LR(0) automaton is stack-compressing like the canonical one (lr1.hpp):
// a transition whose successor starts no item (no item with dot 1) replaces
// the top state and lowers the carried items' stack depth. States are
// numbered breadth-first from state 0, successors of one state in ascending
// symbol order.
//
// Lookaheads: an SLR(1) shortcut (FOLLOW sets) is tried first and kept when it
// produces no conflict; otherwise LALR(1) lookaheads are propagated over the
// (state, item) node graph. An optional early identity quotient merges states
// whose finished pending rows and gotos are identical. The table records
// `Lalr` / `ExactSimulation`. Conflicts become `Split` cells.
//
// Switches (read per build): ZORVANE_DISABLE_FLAT_LR0_KERNELS and
// ZORVANE_ASSERT_FLAT_LR0_KERNELS (presence; one LR(0) implementation exists
// here, so both leave the result as it is), ZORVANE_LALR_TRY_SLR_FAST_PATH
// (false-word, on by default), compile profiling.
//
// Single-threaded; pure function of the grammar and the environment.
#pragma once

#include <memory>
#include <vector>

#include "zorvane/glr/table/lr1.hpp"

namespace zorvane::glr {

struct Lr0State {
  std::vector<Item> items;                       // closed, sorted, unique
  std::shared_ptr<const std::vector<Item>> kernel;
};

struct Lr0Automaton {
  std::vector<Lr0State> states;
  std::vector<TransitionMap> transitions;
};

// The grammar must have a rule (unwinds otherwise). Past `max_states` states
// the construction stops with a compilation resource limit ("LR(0)
// construction exceeded {} states"): the LR(0) automaton of a hostile grammar
// can be exponentially large too.
Lr0Automaton build_lr0_item_sets(const AnalyzedGrammar& grammar, uint64_t max_states = Lr1Budget{}.max_states);

GLRTable build_lalr_table_impl(const AnalyzedGrammar& grammar, bool early_identity_quotient,
                               uint64_t max_states = Lr1Budget{}.max_states);

}  // namespace zorvane::glr
