#include "zorvane/glr/table/pass_pipeline.hpp"

#include <string_view>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "zorvane/glr/table/predecessors.hpp"
#include "zorvane/glr/table/prune.hpp"
#include "zorvane/glr/table/row_merge.hpp"
#include "zorvane/glr/table/suffix_quotient.hpp"
#include "zorvane/glr/table/table_env.hpp"
#include "zorvane/glr/table/unit_inline.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::glr {

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kParallelRows = 128;
constexpr uint32_t kDefaultUnitInlineMaxStates = 8192;

}  // namespace

void run_table_pass_pipeline(GLRTable& table, const BitSet& special_tokens, const PipelineTimings& timings) {
  const bool profiling = profile_compile();
  const uint32_t pre = timings.pre_merge_states;

  // Row-bisimulation merge.
  const char* merge_reason = "none";
  if (table.construction == GlrTableConstruction::ExperimentalCoreMerged) {
    merge_reason = "construction";
  } else if (auto limit = u32_of(util::switches::row_bisim_max_pre_merge_states());
             limit && *limit != 0 && *limit < pre) {
    merge_reason = "pre_merge_states";
  }
  const bool merge_ran = std::string_view(merge_reason) == "none";
  const Clock::time_point merge0 = Clock::now();
  double merge1_ms = 0;
  if (merge_ran) {
    merge_identical_rows(table);
    merge1_ms = util::elapsed_ms(merge0);
  }

  // Advance rows.
  table.rebuild_advance_rows_from_actions();

  // Unit-reduction inlining.
  const char* unit_reason = "none";
  if (table.construction == GlrTableConstruction::Lalr) {
    unit_reason = "construction";
  } else if (util::switches::disable_unit_reduction_inlining()) {
    unit_reason = "disabled";
  } else if (uint32_t limit = u32_of(util::switches::unit_reduction_inline_max_pre_merge_states())
                                  .value_or(kDefaultUnitInlineMaxStates);
             limit != 0 && limit < pre) {
    unit_reason = "pre_merge_states";
  }
  const bool unit_ran = std::string_view(unit_reason) == "none";
  const Clock::time_point unit0 = Clock::now();
  UnitInlineReport unit;
  if (unit_ran) {
    unit = collapse_sr_unit_reductions_with_compatible_gotos_except(table, special_tokens);
    table.extend_advance_rows_from_actions();
  }
  const double unit_ms = util::elapsed_ms(unit0);

  // Pruning.
  const uint32_t states_before_prune = table.num_states;
  const Clock::time_point prune0 = Clock::now();
  prune_unreachable_states_impl(table, false);
  const double prune_ms = util::elapsed_ms(prune0);
  const bool prune_changed = table.num_states != states_before_prune;

  // The second merge runs only after the first, when the inlining or the
  // prune may have made rows equal. The incremental form starts from the
  // inlining's changed states; it equals the full merge only on a table that
  // was fully merged before and has not been renumbered or grown since.
  const bool merge2_needed = merge_ran && (unit_ran || prune_changed);
  double merge2_ms = 0;
  if (merge2_needed) {
    const Clock::time_point merge2 = Clock::now();
    const bool incremental = !prune_changed && util::switches::incremental_row_merge() && unit_ran &&
                             !unit.changed_states.empty() && !unit.aborted && unit.synthetic_states == 0;
    if (incremental) {
      (void)merge_identical_rows_from_dirty(table, unit.changed_states);
    } else {
      merge_identical_rows(table);
    }
    merge2_ms = util::elapsed_ms(merge2);
  }
  const double merge_ms = util::elapsed_ms(merge0);

  // Predecessor canonicalisation and suffix quotient (legacy only).
  const bool legacy = table.construction == GlrTableConstruction::LegacyRowBisim;
  const Clock::time_point canon0 = Clock::now();
  if (legacy) canonicalize_stack_shift_predecessors_except(table, special_tokens);
  const double canon_ms = util::elapsed_ms(canon0);
  const Clock::time_point quotient0 = Clock::now();
  if (legacy) (void)quotient_recognizer_stack_suffixes_except(table, special_tokens);
  const double quotient_ms = util::elapsed_ms(quotient0);

  // Default rows.
  if (table.construction == GlrTableConstruction::LegacyRowBisim && default_action_rows_enabled()) {
    const uint32_t n = table.num_terminals;
    auto compress = [&](size_t i) { table.action[i].compress_default(n); };
    if (table.action.size() >= kParallelRows && tbb::this_task_arena::max_concurrency() > 1) {
      tbb::parallel_for(size_t{0}, table.action.size(), compress);
    } else {
      for (size_t i = 0; i < table.action.size(); ++i) compress(i);
    }
  }

  // Guarded-shift index.
  table.rebuild_guarded_shift_index();

  if (profiling) {
    util::ProfileLine("glr_table")
        .kv("construction", construction_name(table.construction))
        .ms("lr1_item_sets_ms", timings.lr1_item_sets_ms)
        .ms("construction_ms", timings.construction_ms)
        .kv("pre_merge_states", pre)
        .kv("post_merge_states", table.num_states)
        .kv("row_bisim_quotient", merge_ran)
        .kv("row_bisim_quotient_skip_reason", merge_reason)
        .kv("unit_collapse", unit_ran)
        .kv("unit_collapse_aborted", unit_ran && unit.aborted)
        .kv("unit_collapse_reason", unit_ran && unit.reason ? *unit.reason : "none")
        .kv("unit_collapse_skip_reason", unit_reason)
        .ms("merge_ms", merge_ms)
        .ms("merge_identical1_ms", merge1_ms)
        .ms("unit_collapse_ms", unit_ms)
        .ms("prune_ms", prune_ms)
        .kv("merge_identical2_needed", merge2_needed)
        .ms("merge_identical2_ms", merge2_ms)
        .ms("stack_shift_canon_ms", canon_ms)
        .ms("suffix_quotient_ms", quotient_ms)
        .emit();
  }
}

}  // namespace zorvane::glr
