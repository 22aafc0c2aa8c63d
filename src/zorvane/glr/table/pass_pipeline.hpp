// The table pass pipeline: the fixed sequence of bounded passes every table
// built by an LR builder goes through, chosen by the table's recorded
// construction, then the derived indexes and one profile line for the build.
//
// Order: row-bisimulation merge, advance-row rebuild, unit-reduction
// inlining, pruning of unreachable states, a second merge, predecessor
// canonicalisation and the suffix quotient (legacy tables only), default-row
// compression (legacy tables only, unless ZORVANE_DISABLE_DEFAULT_ACTION_ROWS)
// and the guarded-shift index. The second merge starts from the states the
// inlining changed (incremental) when nothing was pruned, the inlining
// committed without subset states and ZORVANE_INCREMENTAL_ROW_MERGE allows
// it; otherwise it is the full merge.
//
// Runs on the calling thread; default-row compression fans out over the
// caller's task arena from 128 rows. Direct-regular tables never enter it.
#pragma once

#include <chrono>

#include "zorvane/glr/table/glr_table.hpp"

namespace zorvane::glr {

struct PipelineTimings {
  std::chrono::steady_clock::time_point start;
  double lr1_item_sets_ms = 0;
  double construction_ms = 0;
  uint32_t pre_merge_states = 0;
};

// Runs the passes in place on `table`; `special_tokens` holds the terminals
// whose cells the passes leave unchanged.
void run_table_pass_pipeline(GLRTable& table, const BitSet& special_tokens, const PipelineTimings& timings);

}  // namespace zorvane::glr
