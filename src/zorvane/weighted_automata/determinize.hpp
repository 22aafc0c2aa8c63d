// Weighted subset determinisation of acyclic NWAs.
//
// `determinize` turns an acyclic NWA into a DWA that gives every word of
// labels the same weight: along a path the transition weights and the final
// weight combine by intersection, over alternative paths by union. Each DWA
// state stands for a determinised subset, a list of (NWA state, residual
// weight) sorted by state, interned by value. Subsets are expanded label by
// label; labels whose targets have no epsilon edges take direct routes that
// skip the epsilon closure and the canonical sort, and a wave of labels may
// be prepared on the data-parallel pool. The routes change the numbering of
// DWA states and the running time, never a word's weight.
//
// `determinize_depth2` serves callers that know every accepted word has at
// most two labels: it lists the words instead of building subsets and
// returns a start state, one state per first label and one shared accept
// state.
//
// Limits: subset construction is exponential in the worst case. A run that
// would hold more DWA states or more subset entries than its
// `DeterminizeLimits` stops with the Compilation error "resource limit
// exceeded: {}" instead of exhausting memory.
//
// Errors (all Compilation): a cyclic input; the two self-checks that the
// switches ZORVANE_VALIDATE_DETERMINIZE_NORMALIZE_SINGLETONS and
// ZORVANE_ASSERT_GROUPED_DETERMINIZE_EQUIVALENCE run; the resource limits;
// for depth-2, a word longer than two labels. A subset naming a state past
// the NWA's state list is a broken invariant (it cannot arise from edges to
// existing states) and unwinds as an internal invariant violation.
//
// Thread-safety: the NWA is only read. The construction runs on the calling
// thread; the preparation of waves and the final weights may run as
// order-preserving maps on the current tbb arena, so results never depend on
// the thread count.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zorvane/weighted_automata/dwa.hpp"
#include "zorvane/weighted_automata/error.hpp"
#include "zorvane/weighted_automata/nwa.hpp"

namespace zorvane::weighted_automata {

struct DeterminizeLimits {
  // DWA states a run may create.
  size_t max_states = size_t{1} << 22;
  // (state, residual) entries all interned subsets together may hold; each
  // costs about 16 bytes plus the table's overhead.
  size_t max_subset_entries = size_t{1} << 25;
};

// Reads the switches, runs the construction and, when asked to, its
// self-checks against reference runs.
[[nodiscard]] Result<DWA> determinize(const NWA& nwa, const DeterminizeLimits& limits = {});

// The construction itself. `grouped_weights`: expand through the weight
// groups of each NWA state instead of transition by transition. `profile`:
// count, time and print profile lines. `normalize_singletons`: singleton
// subsets reached by a direct route on the calling thread get the full
// weight as residual, so they share one DWA state per NWA state.
[[nodiscard]] Result<DWA> determinize_impl_with_options(const NWA& nwa, bool grouped_weights,
                                                        bool profile, bool normalize_singletons,
                                                        const DeterminizeLimits& limits = {});

// Whether singleton normalisation is on for an NWA of `nwa_state_count`
// states (switches read on every call).
bool normalize_direct_singletons_enabled(size_t nwa_state_count);

// Determinisation by listing words, for NWAs whose accepted words have at
// most two labels.
[[nodiscard]] Result<DWA> determinize_depth2(const NWA& nwa);

}  // namespace zorvane::weighted_automata
