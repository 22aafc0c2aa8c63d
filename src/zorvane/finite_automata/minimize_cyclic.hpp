// Minimisation of possibly cyclic label DFAs by Moore-style refinement over
// the part reachable from the start.
//
// A virtual sink stands for every missing or out-of-range transition and is
// never merged with a real state, so a transition into a real dead state
// still tells states apart: two states merge exactly when, for every word,
// both have no path, or both reach states with the same accepting flag.
// Initial classes are sink, non-accepting and accepting; each pass gives a
// state the class of (previous class, (label, target class) pairs without
// sink targets), classes numbered by first appearance; passes repeat until
// the class array is unchanged. In the result, the start's class is state 0
// and the other classes follow in ascending order of their smallest member.
//
// Cost: O(passes * (states + transitions)) expected, passes <= states + 2.
// Threads: a pure function over a const input.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "zorvane/finite_automata/dfa.hpp"

namespace zorvane::finite_automata::unweighted_u32::minimize_cyclic {

// Previous class plus (label, class id) pairs in ascending label order.
struct SparseRefinementSignature {
  uint32_t class_id = 0;
  std::vector<std::pair<Label, uint32_t>> edges;

  bool operator==(const SparseRefinementSignature&) const = default;
  template <class H>
  friend H AbslHashValue(H h, const SparseRefinementSignature& s) {
    return H::combine(std::move(h), s.class_id, s.edges);
  }
};

// Accepts every DFA. No states: a copy. A `start_state` out of range: one
// non-accepting state without transitions. Unreachable states are dropped.
dfa::DFA minimize_cyclic(const dfa::DFA& dfa);

}  // namespace zorvane::finite_automata::unweighted_u32::minimize_cyclic
