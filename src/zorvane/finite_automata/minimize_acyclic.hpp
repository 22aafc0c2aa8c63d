// Minimisation of acyclic label DFAs with dead-state removal, and the
// canonical renumbering of such DFAs.
//
// `minimize_acyclic` classifies every state reachable from the start once,
// in depth-first post-order, by its signature (accepting flag plus the
// (label, target class) pairs of its live edges); class 0 is the dead class
// (not accepting, no live edge). The live classes become the result's states
// in order of first appearance, so the start comes last. The result is
// minimal: no two states accept the same language and none is dead or
// unreachable. Its numbering follows the input's traversal; applying
// `reindex_minimized_acyclic_dfa` to it gives one DFA, numbering included,
// for every input of the same language.
//
// With `ZORVANE_PROFILE_COMPILE` present (any value, read at every call) and
// an input of at least 1024 states, `minimize_acyclic` prints one
// "[zorvane/profile][minimize_acyclic] ..." line to standard error.
//
// Cost: O(states + transitions) expected (hashed signatures); the depth-first
// search uses an explicit stack, so deep automata cannot overflow the call
// stack. Threads: pure functions over const inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "zorvane/finite_automata/dfa.hpp"

namespace zorvane::finite_automata::unweighted_u32::minimize_acyclic {

// Accepting flag plus (label, class id) pairs in ascending label order.
struct StateSignature {
  bool is_accepting = false;
  std::vector<std::pair<Label, uint32_t>> edges;

  bool operator==(const StateSignature&) const = default;
  template <class H>
  friend H AbslHashValue(H h, const StateSignature& s) {
    return H::combine(std::move(h), s.is_accepting, s.edges);
  }
};

struct AcyclicDfaReindex {
  // Old state ids in depth-first post-order from the start.
  std::vector<size_t> order;
  // One entry per old state: its new id, or kNoState when unreachable.
  std::vector<StateId> old_to_new;
  StateId new_start = 0;
};

// States reachable from `start_state` in depth-first post-order, children in
// ascending label order (out-of-range targets skipped): every state after all
// of its successors, the start last. A `start_state` at or past the state
// count (a DFA without states included) unwinds as an internal invariant
// violation ("index out of bounds: ...").
std::vector<size_t> reverse_topological_order(const dfa::DFA& dfa);

// Precondition: acyclic (`DFA::compute_is_acyclic`, not tested here) and,
// when it has states, `start_state` below the state count. A DFA without
// states is returned as a copy; a start that accepts nothing gives one
// non-accepting state without transitions.
dfa::DFA minimize_acyclic(const dfa::DFA& dfa);

// Same precondition. Renumbers the reachable states in the post-order above.
AcyclicDfaReindex reindex_minimized_acyclic_order(const dfa::DFA& dfa);
dfa::DFA reindex_minimized_acyclic_dfa(const dfa::DFA& dfa);

}  // namespace zorvane::finite_automata::unweighted_u32::minimize_acyclic
