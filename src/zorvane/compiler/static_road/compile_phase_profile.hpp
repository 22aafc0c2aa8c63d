// The per-phase record of one static compile and its one-line summary.
//
// `CompilePhaseProfile` holds 39 numbers (durations in milliseconds as
// doubles, counts as u64) and 2 flags, in the order the summary line prints
// them. The task graph fills it; the profiled driver entry adds prepare_ms and
// total_ms. The interned-range counts are filled only while
// ZORVANE_PROFILE_COMPILE_SUMMARY is on; otherwise they stay 0.
//
// `emit_compile_profile_summary` prints "[zorvane/profile][compile] ..." to
// standard error when ZORVANE_PROFILE_COMPILE_SUMMARY or
// ZORVANE_PROFILE_COMPILE_TOP is on (lenient reader, read on every call).
// Printing never fails a compile. Plain value; no threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::compiler::static_road {

struct CompilePhaseProfile {
  double prepare_ms = 0;
  double tokenizer_build_ms = 0;
  uint64_t tokenizer_final_states = 0;
  uint64_t tokenizer_final_transitions = 0;
  uint64_t synthetic_candidate_terminals = 0;
  uint64_t synthetic_observation_states = 0;
  uint64_t synthetic_compile_states = 0;
  uint64_t synthetic_compile_transitions = 0;
  double synthetic_certification_ms = 0;
  double analyze_grammar_ms = 0;
  double glr_table_ms = 0;
  double terminal_coloring_ms = 0;
  double disallowed_follows_ms = 0;
  double analysis_wall_ms = 0;
  double classify_ms = 0;
  double id_map_ms = 0;
  double terminal_dwa_ms = 0;
  double templates_ms = 0;
  double compact_ms = 0;
  double split_terminal_dwa_total_ms = 0;
  double global_merge_ms = 0;
  double possible_matches_vocab_equiv_ms = 0;
  double possible_matches_collect_ms = 0;
  double possible_matches_materialize_ms = 0;
  double shared_id_reconcile_ms = 0;
  double possible_matches_pipeline_ms = 0;
  uint64_t terminal_dwa_interned_ranges_before_pm_reconcile = 0;
  uint64_t possible_matches_interned_ranges_before_pm_reconcile = 0;
  uint64_t terminal_pm_joint_interned_ranges_before_reconcile = 0;
  uint64_t terminal_pm_joint_interned_ranges = 0;
  double internal_token_bytes_ms = 0;
  double terminal_run_collapse_ms = 0;
  double parser_dwa_ms = 0;
  uint64_t parser_dwa_interned_ranges = 0;
  uint64_t possible_matches_interned_ranges = 0;
  uint64_t parser_pm_joint_interned_ranges = 0;
  double finalize_ms = 0;
  double compile_ms = 0;
  double total_ms = 0;
  bool synthetic_certified = false;
  bool synthetic_token_quotient_certified = false;
};

// The summary line without its newline. `source` defaults to "grammar";
// " import_ms={:.3}" follows it when `import_ms` is given.
std::string format_compile_profile_summary(std::optional<std::string_view> source, std::optional<double> import_ms,
                                           const CompilePhaseProfile& profile);

// ZORVANE_PROFILE_COMPILE_SUMMARY or ZORVANE_PROFILE_COMPILE_TOP is on.
bool compile_summary_enabled();

// Writes the summary line to standard error when compile_summary_enabled().
void emit_compile_profile_summary(std::optional<std::string_view> source, std::optional<double> import_ms,
                                  const CompilePhaseProfile& profile);

}  // namespace zorvane::compiler::static_road
