// Subset construction for acyclic label NFAs, and the epsilon-closure
// workspace it reuses.
//
// `determinize` numbers DFA states in breadth-first order of discovery from
// the start subset (state 0), taking labels in ascending signed order within
// each state, so the result depends only on the input. A DFA state accepts
// exactly when its subset holds an accepting NFA state. The result is not
// minimised and holds no dead-end subsets (an empty closure adds no edge).
//
// Cost: one closure workspace per call (stamps, stack, result), reused for
// every closure; per-label buckets live for the whole construction. The
// subset count is bounded only by the input's language (acyclic inputs can
// still grow exponentially); callers size their inputs.
//
// Threads: pure functions over const inputs; a ClosureScratch belongs to one
// thread at a time.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "zorvane/finite_automata/dfa.hpp"
#include "zorvane/finite_automata/nfa.hpp"

namespace zorvane::finite_automata::unweighted_u32::determinize {

// Reusable storage for epsilon closures over one NFA. A state counts as
// visited when its stamp equals the generation, so stamps are only cleared
// when the generation counter wraps.
class ClosureScratch {
 public:
  explicit ClosureScratch(size_t state_count) : stamps_(state_count, 0) {}

  // The epsilon closure of `seeds` over `states`, sorted ascending and free
  // of duplicates. Seeds and epsilon targets at or past the state count are
  // skipped. The returned list is valid until the next call.
  const std::vector<StateId>& epsilon_closure(std::span<const nfa::NFAState> states,
                                              std::span<const StateId> seeds);

 private:
  std::vector<uint32_t> stamps_;
  uint32_t generation_ = 0;
  std::vector<StateId> stack_;
  std::vector<StateId> result_;
};

// The DFA of the same label language. Precondition: the NFA is acyclic
// (`NFA::compute_is_acyclic`); a cyclic input unwinds as an internal
// invariant violation with "determinize: input NFA is cyclic". An NFA
// without states or without start states gives one non-accepting state.
// Out-of-range start states and targets are skipped.
dfa::DFA determinize(const nfa::NFA& nfa);

}  // namespace zorvane::finite_automata::unweighted_u32::determinize
