// The working pieces of acyclic DWA minimisation that the driver
// (minimize.cpp) and the colourings (coloring_*.cpp) share:
//
//   * the topological order of an acyclic DWA and weight pushing, which cuts
//     every transition weight to the potential of its target (the pairs some
//     accepting path from the target keeps), so that states may be compared
//     on the intersection of their potentials without changing any word's
//     weight;
//   * the identity-keyed intersection memo used by pushing and by the small
//     direct path;
//   * MergedStateBuilder and reconstruct_dwa, which collect the contributions
//     of the states of one class and turn each class into one output state,
//     computing every union once, in a batch.
//
// Everything runs on the calling thread; memos and caches live for one call
// and hold the weights they are keyed by, so a freed address can never give
// a false hit.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zorvane/weight/weight.hpp"
#include "zorvane/weighted_automata/dwa.hpp"

namespace zorvane::weighted_automata {

inline constexpr uint32_t kNoClass = 0xFFFFFFFFu;

// A transition kept for colouring and merging; one list per state in
// ascending label order.
struct ProductiveTransition {
  Weight weight;
  Label label = 0;
  StateId target = 0;
};

// All state ids in topological order (Kahn, FIFO, sources in ascending id);
// nullopt when the DWA has a cycle. Targets not below the state count are
// ignored.
std::optional<std::vector<StateId>> compute_topo_order(const DWA& dwa);

// Memo of intersections keyed by the unordered pair of operand identities.
// Entries hold both operands and the result alive.
class IntersectionMemo {
 public:
  size_t size() const { return entries_.size(); }

 private:
  friend Weight memoized_intersection(IntersectionMemo&, const Weight&, const Weight&,
                                      const weight::WeightIntersectionIndex*);
  struct Entry {
    Weight a, b, result;
  };
  absl::flat_hash_map<std::pair<uintptr_t, uintptr_t>, Entry> entries_;
};

// a ∩ b; `index`, when given, is the prepared intersection index of b.
Weight memoized_intersection(IntersectionMemo& memo, const Weight& a, const Weight& b,
                             const weight::WeightIntersectionIndex* index);

struct PushStats {
  uint64_t intersection_cache_entries = 0;
  uint64_t intersection_indexes = 0;
  uint64_t indexed_intersection_uses = 0;
  uint64_t pushed_transitions = 0;
};

struct WeightPushResult {
  std::vector<StateId> order;        // topological order
  bool changed = false;              // some row was rewritten
  std::vector<Weight> potentials;    // per state
  PushStats stats;
};

// Restricts every transition weight to its target's potential in place,
// removing transitions whose restriction is empty. nullopt (and the DWA
// untouched) when the DWA has a cycle.
std::optional<WeightPushResult> push_weights(DWA& dwa);

// What the states of one class contribute to its output state. Unions are
// deferred to reconstruct_dwa.
struct MergedStateBuilder {
  std::vector<Weight> final_weights;
  absl::flat_hash_map<Label, std::pair<uint32_t, std::vector<Weight>>> transitions;

  // Appends the weight under `label`; the first target class given for a
  // label is kept.
  void add_transition(Label label, uint32_t target_class, Weight weight);
};

// Adds one input state's final weight and its transitions whose targets have
// a class (and whose weights are not empty) to builders[builder].
void merge_state_into_builder(StateId state, uint32_t builder, const DWA& dwa,
                              const std::vector<uint32_t>& class_of_state,
                              std::vector<MergedStateBuilder>& builders);

// The union of the list (consumed).
Weight batch_build_weight(std::vector<Weight>&& weights);

// Whether batch unions go through the range-coalescing multiway merge; read
// once per process from ZORVANE_WEIGHT_UNION_COALESCE_TOKEN_RANGES.
bool reconstruction_token_range_coalescing_enabled();
// The switch's reading of a value (nullopt: unset or not valid Unicode).
bool parse_coalesce_token_ranges_switch(const std::optional<std::string>& value);

// One output state per builder, in builder order; the start state is the
// class of `start` (0 when it has none).
DWA reconstruct_dwa(StateId start, const std::vector<uint32_t>& class_of_state,
                    std::vector<MergedStateBuilder>&& builders);

// Presence of ZORVANE_PROFILE_COMPILE or ZORVANE_PROFILE_COMPILE_SUMMARY.
bool weighted_dwa_minimize_profile_enabled();

}  // namespace zorvane::weighted_automata
