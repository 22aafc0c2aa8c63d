// Negative-code resolution of parser NWAs.
//
// A parser NWA reads the parser stack top first. Label 0 .. symbol_count-1
// reads that stack symbol; a negative label pushes the symbol in its low 31
// bits (a later read on the same path takes the pushed symbol instead of a
// real one); 2147483646 is the default label (reads any symbol); labels from
// 2147483645 downwards are POP classes (only with a class table).
//
// Resolution rewrites the NWA in place into one without negative labels that
// reads the same stacks with the same weights:
//   1. cancellation: every push that a later read consumes becomes a derived
//      epsilon edge from the state before the push to the state after the read;
//   2. finality: final weights flow backwards over epsilon, negative and
//      default edges (a walk may end with pushed symbols still on top);
//   3. every negative-label entry is deleted;
//   4. default edges into terminal states whose weight the source's own final
//      weight already covers are deleted.
// States are never added, removed or renumbered; start states stay.
//
// Parallel variants (layered cancellation, finality waves) compute the same
// result as the sequential ones; they run on the current TBB arena.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zorvane/parser_dwa/pop_classes.hpp"
#include "zorvane/weighted_automata/nwa.hpp"

namespace zorvane::parser_dwa {

using weighted_automata::NWA;
using weighted_automata::Weight;

inline constexpr int32_t kDefaultStackLabel = 0x7FFFFFFE;

// One derived epsilon edge.
struct DerivedEpsilon {
  uint32_t source = 0;
  uint32_t target = 0;
  Weight weight;
};

// The derived edges found so far from one source: target -> weight, the
// union of every way found. Small rows stay a short list.
class SmallTargetWeights {
 public:
  // Unites w into the entry of target; true when the entry changed.
  bool merge(uint32_t target, const Weight& w);
  const Weight* find(uint32_t target) const;
  bool empty() const { return entries_.empty(); }
  const std::vector<std::pair<uint32_t, Weight>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<uint32_t, Weight>> entries_;
  // Built once the row outgrows a short linear scan.
  absl::flat_hash_map<uint32_t, uint32_t> index_;
};

// Solver choice (ZORVANE_CANCELLATION_SOLVER, ZORVANE_ENABLE_GROUPED_CANCELLATION)
// for the sources [start, end).
std::vector<DerivedEpsilon> compute_cancellations_range(const NWA& nwa, uint32_t start, uint32_t end,
                                                        bool allow_grouped);
// The serial solver over any source list; `frozen` holds complete derived
// rows of other states (one per state) that queries also move over.
std::vector<DerivedEpsilon> compute_cancellations_sources_with_pop_classes(
    const NWA& nwa, std::span<const uint32_t> sources, const std::vector<SmallTargetWeights>* frozen,
    const PopLabelClasses* classes);
// The grouped solver (no classes); its result is sorted by (source, target).
std::vector<DerivedEpsilon> compute_cancellations_range_grouped_inner(
    const NWA& nwa, uint32_t start, uint32_t end, const std::vector<SmallTargetWeights>* frozen);
// Layers of an acyclic NWA solved from the sinks up, each layer's sources in
// parallel. Nothing when the arena has one thread or the NWA has a cycle.
std::optional<std::vector<DerivedEpsilon>> compute_cancellations_reverse_topological_parallel(
    const NWA& nwa, bool allow_grouped);

// A final weight with the edge weight it was last intersected with (so a
// second intersection with that same interned weight is skipped).
struct GuardedFinalWeight {
  Weight weight;
  std::optional<Weight> guard;
  static std::optional<GuardedFinalWeight> initial(const Weight& w);
  static std::optional<GuardedFinalWeight> intersection_with_edge(const GuardedFinalWeight& g,
                                                                  const Weight& e);
};

// The finality graph's predecessor lists and an order of all states, sinks
// first, reverse topological over every edge.
struct AcyclicFinalityPlan {
  std::vector<std::vector<std::pair<Weight, uint32_t>>> preds;
  std::vector<uint32_t> order;
};
std::optional<AcyclicFinalityPlan> prepare_acyclic_finality_plan(const NWA& nwa);

enum class FinalityMode { Automatic, Worklist, Pending, Direct, DedupWaves, ChunkedWaves };
// Least F with F(s) = F0(s) ∪ ⋃ (F(t) ∩ w) over epsilon, negative and default
// edges s -> t of weight w. Automatic picks the mode from the size, the arena
// and the switches; the others force one (acyclic modes fall back to the
// worklist on a cyclic graph).
void apply_finality_fixpoint(NWA& nwa, FinalityMode mode = FinalityMode::Automatic);

std::optional<std::vector<uint32_t>> resolve_negative_codes_in_nwa(NWA& nwa, bool allow_grouped);
// Validates the program against the classes first; its error leaves the NWA
// untouched.
std::expected<std::optional<std::vector<uint32_t>>, std::string> resolve_negative_codes_in_nwa_with_pop_classes(
    NWA& nwa, const PopLabelClasses& classes);

void remove_negative_transitions(NWA& nwa);
bool is_terminal_shape_candidate(const weighted_automata::NWAState& state);
void remove_redundant_default_transitions(NWA& nwa);
void grow_terminal_state_set(const NWA& nwa, std::vector<bool>& terminal);
void prune_terminal_default_targets(NWA& nwa, const std::vector<bool>& terminal);

}  // namespace zorvane::parser_dwa
