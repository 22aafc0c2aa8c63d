#include "zorvane/compiler/static_road/compile_phase_profile.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "zorvane/util/switches.hpp"

namespace zorvane::compiler::static_road {

std::string format_compile_profile_summary(std::optional<std::string_view> source, std::optional<double> import_ms,
                                           const CompilePhaseProfile& p) {
  std::string out = fmt::format("[zorvane/profile][compile] source={}", source ? *source : std::string_view("grammar"));
  if (import_ms) out += fmt::format(" import_ms={:.3f}", *import_ms);
  out += fmt::format(
      " prepare_ms={:.3f} tokenizer_build_ms={:.3f} tokenizer_final_states={} tokenizer_final_transitions={}"
      " synthetic_candidate_terminals={} synthetic_certified={} synthetic_token_quotient_certified={}"
      " synthetic_observation_states={} synthetic_compile_states={} synthetic_compile_transitions={}"
      " synthetic_certification_ms={:.3f} analyze_grammar_ms={:.3f} glr_table_ms={:.3f} terminal_coloring_ms={:.3f}"
      " disallowed_follows_ms={:.3f} analysis_wall_ms={:.3f} classify_ms={:.3f} id_map_ms={:.3f}",
      p.prepare_ms, p.tokenizer_build_ms, p.tokenizer_final_states, p.tokenizer_final_transitions,
      p.synthetic_candidate_terminals, p.synthetic_certified, p.synthetic_token_quotient_certified,
      p.synthetic_observation_states, p.synthetic_compile_states, p.synthetic_compile_transitions,
      p.synthetic_certification_ms, p.analyze_grammar_ms, p.glr_table_ms, p.terminal_coloring_ms,
      p.disallowed_follows_ms, p.analysis_wall_ms, p.classify_ms, p.id_map_ms);
  out += fmt::format(
      " terminal_dwa_ms={:.3f} split_terminal_dwa_total_ms={:.3f} global_merge_ms={:.3f} templates_ms={:.3f}"
      " compact_ms={:.3f} possible_matches_vocab_equiv_ms={:.3f} possible_matches_collect_ms={:.3f}"
      " possible_matches_materialize_ms={:.3f} shared_id_reconcile_ms={:.3f} possible_matches_pipeline_ms={:.3f}"
      " terminal_dwa_interned_ranges_before_pm_reconcile={} possible_matches_interned_ranges_before_pm_reconcile={}"
      " terminal_pm_joint_interned_ranges_before_reconcile={} terminal_pm_joint_interned_ranges={}",
      p.terminal_dwa_ms, p.split_terminal_dwa_total_ms, p.global_merge_ms, p.templates_ms, p.compact_ms,
      p.possible_matches_vocab_equiv_ms, p.possible_matches_collect_ms, p.possible_matches_materialize_ms,
      p.shared_id_reconcile_ms, p.possible_matches_pipeline_ms, p.terminal_dwa_interned_ranges_before_pm_reconcile,
      p.possible_matches_interned_ranges_before_pm_reconcile, p.terminal_pm_joint_interned_ranges_before_reconcile,
      p.terminal_pm_joint_interned_ranges);
  out += fmt::format(
      " internal_token_bytes_ms={:.3f} terminal_run_collapse_ms={:.3f} parser_dwa_ms={:.3f} parser_dwa_interned_ranges={}"
      " possible_matches_interned_ranges={} parser_pm_joint_interned_ranges={} finalize_ms={:.3f} compile_ms={:.3f}"
      " total_ms={:.3f}",
      p.internal_token_bytes_ms, p.terminal_run_collapse_ms, p.parser_dwa_ms, p.parser_dwa_interned_ranges,
      p.possible_matches_interned_ranges, p.parser_pm_joint_interned_ranges, p.finalize_ms, p.compile_ms, p.total_ms);
  return out;
}

bool compile_summary_enabled() {
  return util::switches::profile_compile_summary_on() || util::switches::profile_compile_top_on();
}

void emit_compile_profile_summary(std::optional<std::string_view> source, std::optional<double> import_ms,
                                  const CompilePhaseProfile& profile) {
  if (!compile_summary_enabled()) return;
  std::string line = format_compile_profile_summary(source, import_ms, profile);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace zorvane::compiler::static_road
