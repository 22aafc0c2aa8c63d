// NWA: the nondeterministic weighted automaton over signed 32-bit labels.
//
// Every labelled edge, epsilon edge and final output carries a Weight. The
// word weight of a word is the union, over all accepting paths reading it, of
// the intersection of the path's weights and its last state's final weight.
// Builders assemble NWAs state by state, glue several together with
// `append_with_body` / `union_in_place`, and hand them to determinisation,
// epsilon elimination or token-deterministic minimisation.
//
// Invariants: labels iterate in ascending signed order; each per-label list
// and the epsilon list keep insertion order (duplicates allowed). Targets and
// start states are not checked; edges to ids past the state list are kept,
// counted by `num_transitions` and ignored by the acyclicity test. Mutators
// ignore out-of-range source states.
//
// Caches: the transition count and the acyclicity answer are once-initialised
// cells; every edge mutation (and `states_mut`) empties both, while adding a
// state, setting a final weight or the start list keeps them.
//
// Cost: mutators are O(log labels); the acyclicity test is linear in states
// plus edges. Weights are shared handles: copying an edge copies a pointer.
//
// Thread-safety: built on one thread, then readable from many (concurrent
// first readers of a cache wait for one computation). Mutators need exclusive
// access.
#pragma once

#include <absl/container/btree_map.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zorvane/util/once_cell.hpp"
#include "zorvane/weighted_automata/dwa_row.hpp"

namespace zorvane::weighted_automata {

using NwaEdgeList = std::vector<WeightedTarget>;

struct NWAState {
  std::optional<Weight> final_weight;
  absl::btree_map<Label, NwaEdgeList> transitions;
  NwaEdgeList epsilons;

  // Field by field, weights by Weight equality.
  friend bool operator==(const NWAState& a, const NWAState& b);

  // "NWAState { final_weight: None, transitions: {1: [(2, Weight(...))]},
  // epsilons: [] }".
  std::string debug() const;
};

class NWA {
 public:
  NWA() = default;
  NWA(std::vector<NWAState> states, std::vector<StateId> start_states)
      : states_(std::move(states)), start_states_(std::move(start_states)) {}

  StateId add_state();
  void add_transition(StateId from, Label label, StateId to, Weight weight);
  void add_epsilon(StateId from, StateId to, Weight weight);
  void set_final_weight(StateId state, Weight weight);
  void set_start_states(std::vector<StateId> starts) { start_states_ = std::move(starts); }

  // A copy of the start-state list.
  std::vector<StateId> body() const { return start_states_; }
  const std::vector<StateId>& start_states() const { return start_states_; }
  const std::vector<NWAState>& states() const { return states_; }
  // Direct write access for code that rewrites edges in place; empties both
  // caches first.
  std::vector<NWAState>& states_mut();
  std::pair<std::vector<NWAState>, std::vector<StateId>> into_parts() &&;

  size_t num_states() const { return states_.size(); }
  // Labelled edges plus epsilon edges (edges to missing targets included).
  size_t num_transitions() const;
  bool is_acyclic() const;
  // Kahn's in-degree count over every state, reachable or not.
  bool compute_is_acyclic() const;
  void invalidate_caches();
  bool transitions_cache_is_set_for_testing() const { return num_transitions_cache_.is_set(); }
  bool acyclic_cache_is_set_for_testing() const { return is_acyclic_cache_.is_set(); }

  // Appends copies of `other`'s states with targets shifted by the current
  // state count (wrapping at 32 bits); returns other's shifted start states.
  std::vector<StateId> append_with_body(const NWA& other);
  // append_with_body, then `starts` followed by the shifted start states.
  // The stored start list is not changed.
  std::vector<StateId> union_in_place(const NWA& other, const std::vector<StateId>& starts);

 private:
  std::vector<NWAState> states_;
  std::vector<StateId> start_states_;
  util::OnceCell<size_t> num_transitions_cache_;
  util::OnceCell<bool> is_acyclic_cache_;
};

}  // namespace zorvane::weighted_automata
