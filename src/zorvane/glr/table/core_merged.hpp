// The two builders that start from the canonical LR(1) item sets and give a
// table with fewer states than the canonical one.
//
// `build_experimental_core_merged_table` joins canonical states of one LR(0)
// core into classes, split only where members' transitions lead into
// different classes or carry different flags; each class becomes one state
// whose reductions unite its members' (lookaheads united as in LALR(1), but
// taken from the canonical sets). Records ExperimentalCoreMerged /
// ExactSimulation. The result is optional: absent when the inputs do not fit
// together (the driver then builds the legacy table). With
// ZORVANE_DISABLE_DIRECT_CORE_TABLE (true-word) the classes are folded from
// the canonical table's rows instead of the item sets.
//
// `build_legacy_row_bisim_table` builds the canonical table and, up to
// ZORVANE_SAME_CORE_MAX_PRE_MERGE_STATES states (unsigned 32-bit, default
// 4096, 0 = no limit), merges same-core states (same_core_merge.hpp).
//
// Per-class rows and core keys are computed in parallel on the caller's task
// arena and collected in index order: tables do not depend on thread count.
#pragma once

#include <optional>

#include "zorvane/glr/table/lr1.hpp"

namespace zorvane::glr {

std::optional<GLRTable> build_experimental_core_merged_table(const AnalyzedGrammar& grammar,
                                                             const std::vector<LR1ItemSet>& item_sets,
                                                             const std::vector<TransitionMap>& transitions);

GLRTable build_legacy_row_bisim_table(const AnalyzedGrammar& grammar,
                                      const std::vector<LR1ItemSet>& item_sets,
                                      const std::vector<TransitionMap>& transitions);

}  // namespace zorvane::glr
