// `unweighted_u32::nfa::NFA`: a small nondeterministic automaton whose edges
// carry signed 32-bit labels, with epsilon edges and a set of start states.
//
// Invariants: none are enforced beyond the builders' own precondition (the
// source of a new edge must be a state). Targets and `start_states` are not
// checked against the state count; `determinize` (determinize.hpp) states
// what it requires. Per label, targets keep the order they were added in,
// duplicates included; labels iterate in ascending signed order.
//
// There is no saved form: an NFA is always an intermediate of a compile.
//
// Cost: `add_transition` is O(log labels of the state) amortised.
// Ownership and threads: a plain value type; copying copies every state.
// Const access from several threads is safe; mutation needs exclusive access.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "zorvane/finite_automata/label_automaton.hpp"

namespace zorvane::finite_automata::unweighted_u32::nfa {

struct NFAState {
  // label -> targets in insertion order; ascending signed label order.
  std::map<Label, std::vector<StateId>> transitions;
  // Epsilon targets in insertion order, duplicates kept.
  std::vector<StateId> epsilons;
  bool is_accepting = false;

  bool operator==(const NFAState&) const = default;
};

struct NFA {
  std::vector<NFAState> states;
  std::vector<StateId> start_states;

  // No states and no start states. Use `new_()` for the usual one-state
  // starting point.
  NFA() = default;

  // `new`: one empty, non-accepting state and `start_states` = [0].
  static NFA new_();

  bool operator==(const NFA&) const = default;

  // Appends an empty, non-accepting state; returns its id.
  StateId add_state();

  // Appends `target` to the source's target list for `label` (an equal
  // target already there is appended again). A `source` at or past the state
  // count is a caller error: unwinds as an internal invariant violation
  // ("index out of bounds: the len is {} but the index is {}").
  void add_transition(StateId source, Label label, StateId target);

  // Appends `target` to the source's epsilons; same failure as above.
  void add_epsilon(StateId source, StateId target);

  // The state's flag; false for an id at or past the state count.
  bool is_accepting(StateId state) const;

  // True when the graph of labelled and epsilon edges over all states has no
  // cycle (an epsilon self-loop is a cycle). Out-of-range targets are
  // ignored. Computed afresh on every call, O(states + edges).
  bool compute_is_acyclic() const;
};

}  // namespace zorvane::finite_automata::unweighted_u32::nfa
