// Support-mode determinisation of negative-free parser NWAs.
//
// `determinize_with_supports_mode` is a weighted subset construction: a DWA
// state stands for a list of (NWA state, Weight) entries, the NWA states
// reached by one label word with the tokens under which each is reached, and
// the result keeps, per DWA state, its support (the ascending NWA state ids
// of that list). The passes after it (possible outgoing labels, default
// edges, final-weight subtraction, fallback determinisation) read the
// supports.
//
// Invariants of the result: state 0 is the start state; `supports` has one
// list per DWA state; at most one transition per (state, label); final
// weights are set only where non-empty. The DWA gives every label word the
// weight the NWA gives it (union over paths of the intersection of the
// path's weights and the last state's final weight). The default label
// (2147483646) and labels outside [0, label_count) are plain labels here.
//
// States are identified by the identities of their entry weights, not their
// values, so equal states built from different shared weights stay apart
// (still a correct DWA). Every weight whose identity enters a key is kept
// alive by the call until it ends.
//
// Cost: worst case exponential in the NWA size (a subset construction); in
// practice one scan per DWA state plus one epsilon closure per distinct
// contribution pattern (cached). Large inputs defer edge unions, scan waves
// of states and compute final weights on the current tbb arena; results
// never depend on the thread count.
//
// Switches (read per call; see docs/switches.md): the normalisations, the
// dense singleton index, the component cache, the closure form, the union
// methods, deferral, the parallel frontier and the final-weight groups.
//
// Failures: no recoverable error. A broken invariant (an out-of-range state
// or a missing cached row) unwinds as an internal invariant violation.
#pragma once

#include <absl/container/inlined_vector.h>

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zorvane/parser_dwa/services.hpp"
#include "zorvane/weighted_automata/dwa.hpp"
#include "zorvane/weighted_automata/nwa.hpp"

namespace zorvane::parser_dwa {

using weighted_automata::DWA;
using weighted_automata::NWA;
using weighted_automata::Weight;

struct DeterminizedDwaWithSupports {
  DWA dwa;
  // Per DWA state, in state order: the ascending NWA state ids it stands for.
  std::vector<std::vector<uint32_t>> supports;
};

// `defer_mode`, `singleton_mode`, `subset_mode`: absent means the switches
// decide (deferral: `parser_support_defer_edge_unions_enabled`).
DeterminizedDwaWithSupports determinize_with_supports_mode(const NWA& nwa, uint32_t label_count,
                                                           std::optional<bool> defer_mode,
                                                           std::optional<bool> singleton_mode,
                                                           std::optional<bool> subset_mode);

// The same with every mode left to the switches; the supports are dropped.
DWA determinize_opaque_stack_symbols(const NWA& nwa, uint32_t label_count);

// The default of the deferral mode: off when
// ZORVANE_DISABLE_PARSER_SUPPORT_DEFER_EDGE_UNIONS is set or the current arena
// has fewer than two threads; on when ZORVANE_PARSER_SUPPORT_DEFER_EDGE_UNIONS
// is set; otherwise whether the NWA has at least 512 states.
bool parser_support_defer_edge_unions_enabled(size_t nwa_state_count);

// ---- contribution lists (shared with the fallback determiniser) ----

// (target NWA state, weight) contributions of one label.
using TargetContributions = absl::InlinedVector<std::pair<uint32_t, Weight>, 4>;

// An empty weight is ignored; a target already listed gets the union of the
// two weights; otherwise (target, weight) is appended. First-appearance order
// is kept.
void add_target_contribution(TargetContributions& list, uint32_t target, const Weight& weight);
// The same, counting pushes, merges and list lengths into `detail` when given.
void add_target_contribution_profiled(TargetContributions& list, uint32_t target, const Weight& weight,
                                      ParserDwaDeterminizeDetail* detail);
// `list` sorted by target: each run of one target becomes its first element
// with the union of the run's weights. Each union adds 1 to `merge_counter`
// when given.
void merge_sorted_target_contributions(TargetContributions& list, uint64_t* merge_counter);

// ---- final-weight signatures ----

// (identity of an NWA state's final weight, identity of an entry weight).
using FinalWeightSignature = absl::InlinedVector<std::pair<uintptr_t, uintptr_t>, 4>;
// The pairs sorted ascending with adjacent duplicates removed.
FinalWeightSignature final_weight_signature(std::span<const std::pair<uintptr_t, uintptr_t>> pairs);

}  // namespace zorvane::parser_dwa
