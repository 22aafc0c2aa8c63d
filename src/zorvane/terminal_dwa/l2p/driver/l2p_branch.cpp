#include "zorvane/terminal_dwa/l2p/driver/l2p_branch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "zorvane/artifact/mapped_artifact.hpp"
#include "zorvane/artifact/mapped_artifact_compaction.hpp"
#include "zorvane/grammar/model/grammar_def.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/terminal_dwa/l2p/driver/l2p_switches.hpp"
#include "zorvane/terminal_dwa/l2p/driver/nwa_paths.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/combined/combined.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/global_token_position/quotient.hpp"
#include "zorvane/terminal_dwa/l2p/terminal_dwa_equivalence/terminal_dwa_equivalence.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::terminal_dwa::l2p {

using weighted_automata::DWA;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::string list_text(const std::vector<uint32_t>& v) { return fmt::format("[{}]", fmt::join(v, ", ")); }

std::string classes_text(const artifact::ManyToOneIdMap& m) {
  std::vector<std::string> parts;
  parts.reserve(m.internal_to_originals.size());
  for (const auto& members : m.internal_to_originals) parts.push_back(list_text(members));
  return fmt::format("[{}]", fmt::join(parts, ", "));
}

void print_scoped_map(const char* tag, std::string_view label, const artifact::ManyToOneIdMap& m,
                      const char* extra = nullptr) {
  fmt::print(stderr, "{} partition={}{} o2i={} classes={} reps={}\n", tag, label, extra ? extra : "",
             list_text(m.original_to_internal), classes_text(m), list_text(m.representative_original_ids));
}

// Every unmapped original gets a class of its own, in ascending order.
void complete_with_continuation_singletons(artifact::ManyToOneIdMap& map) {
  for (uint32_t original = 0; original < map.original_to_internal.size(); ++original) {
    if (map.original_to_internal[original] != artifact::kUnmapped) continue;
    map.original_to_internal[original] = map.num_internal();
    map.internal_to_originals.push_back({original});
    map.representative_original_ids.push_back(original);
  }
}

double pct_reduction(size_t reps, size_t analysed) {
  if (analysed == 0) return 0;
  return (1.0 - static_cast<double>(reps) / static_cast<double>(analysed)) * 100.0;
}

// The twelve stage times the unattributed id-map time is measured against.
double attributed_ms(const equivalence::CombinedEquivalenceResult& r) {
  return r.raw_analysis_base_init_ms + r.analysis_view_build_ms + r.effective_follows_normalize_ms +
         r.prepare_inputs_ms + r.byte_class_setup_ms + r.token_dedup_ms + r.restricted_observation_state_equiv_ms +
         r.max_length_state_equiv_ms + r.vocab_equiv_ms + r.exact_state_equiv_ms + r.id_map_finalize_ms;
}

void print_id_map_only_line(std::string_view label, const equivalence::CombinedEquivalenceResult& r, double id_map_ms) {
  const double stages = r.analysis_view_build_ms + r.active_mask_filter_ms + r.effective_follows_normalize_ms +
                        r.prepare_inputs_ms + r.byte_class_setup_ms + r.vocab_analysis_dfa_build_ms +
                        r.token_dedup_ms + r.restricted_observation_state_equiv_ms + r.max_length_state_equiv_ms +
                        r.vocab_equiv_ms + r.exact_state_equiv_ms + r.id_map_finalize_ms + r.raw_analysis_base_init_ms;
  fmt::print(stderr,
             "[zorvane/profile][l2p_id_map_only] partition={} analysis_view_build_ms={:.3} active_mask_filter_ms={:.3} "
             "effective_follows_normalize_ms={:.3} prepare_inputs_ms={:.3} byte_class_setup_ms={:.3} "
             "vocab_analysis_dfa_build_ms={:.3} token_dedup_ms={:.3} restricted_observation_state_equiv_ms={:.3} "
             "max_length_state_equiv_ms={:.3} vocab_equiv_ms={:.3} exact_state_equiv_ms={:.3} "
             "id_map_finalize_ms={:.3} unattributed_ms={:.3} restricted_observation_reps={} max_length_reps={} "
             "exact_reps={} exact_rep_confirmation_used={} id_map_ms={:.3}\n",
             label, r.analysis_view_build_ms, r.active_mask_filter_ms, r.effective_follows_normalize_ms,
             r.prepare_inputs_ms, r.byte_class_setup_ms, r.vocab_analysis_dfa_build_ms, r.token_dedup_ms,
             r.restricted_observation_state_equiv_ms, r.max_length_state_equiv_ms, r.vocab_equiv_ms,
             r.exact_state_equiv_ms, r.id_map_finalize_ms, std::max(0.0, id_map_ms - stages),
             r.restricted_observation_reps, r.max_length_reps, r.exact_reps, r.exact_rep_confirmation_used, id_map_ms);
}

struct CoreTimes {
  double id_map_ms = 0;
  double compact_ms = 0;
  double core_total_ms = 0;
};

void print_profile_lines(const L2pBranchInputs& in, size_t active_count, uint32_t num_states,
                         const equivalence::CombinedEquivalenceResult& analysis, const NwaBuildRecord& record,
                         const CoreTimes& times, const weighted_automata::DwaStats& before,
                         const weighted_automata::DwaStats& after, uint32_t final_tsids, bool strict_reference,
                         Clock::time_point start) {
  const std::string_view label = in.label;
  // Interchangeability does not run yet; its three lines still report the
  // core and say ti_active=false.
  fmt::print(stderr,
             "[zorvane/profile][ti_representative_core] partition={} ti_active=false ordinary_exact_tsids={} "
             "core_tsids={} id_map_ms={:.3} representative_nwa_build_ms={:.3} determinize_ms={:.3} minimize_ms={:.3} "
             "core_compact_ms={:.3} core_total_ms={:.3}\n",
             label, analysis.exact_reps, final_tsids, times.id_map_ms, record.terminal_nwa_build_ms,
             record.determinize_ms, record.minimize_ms, times.compact_ms, times.core_total_ms);
  fmt::print(stderr,
             "[zorvane/profile][ti_post_dwa_expansion] partition={} ti_active=false replay_maps_ms=0.000 "
             "canonicalize_transport_modes_ms=0.000 transport_coordinate_quotient_ms=0.000 expansion_ms=0.000 "
             "raw_follow_restore_ms=0.000 forward_domain_normalize_ms=0.000 post_dwa_minimize_ms=0.000 "
             "post_dwa_compact_ms=0.000 final_tsids={} expansion_total_ms=0.000\n",
             label, final_tsids);
  fmt::print(stderr,
             "[zorvane/profile][terminal_interchangeability_plan] partition={} ti_active=false strict_reference={} "
             "rounds=0 classes=0 additional_merged_members=0 discovery_ms=0.000 restricted_observation_seed_ms=0.000 "
             "transport_modes_ms=0.000 coalesced_disallowed_follows_ms=0.000 canonicalize_transport_modes_ms=0.000 "
             "transport_coordinate_quotient_ms=0.000\n",
             label, strict_reference);
  if (!l2p_timing_profile_enabled()) return;
  const auto& a = analysis;
  const auto& w = record.walk;
  const auto& n = record.nwa_states;
  std::string line = fmt::format(
      "[zorvane/profile][l2p] partition={} vocab_tokens={} active_terminals={} original_states={} tsids={} "
      "internal_vocab_entries={} initial_states_considered={} max_length_skipped={} max_token_len={} "
      "token_len_gt_4={} token_len_gt_8={} token_len_gt_16={} token_len_gt_32={} token_len_gt_64={}",
      label, in.vocab->entries().size(), active_count, num_states, final_tsids, record.unique_tokens,
      a.initial_states_considered, a.max_length_skipped, a.max_token_len, a.token_len_gt_4, a.token_len_gt_8,
      a.token_len_gt_16, a.token_len_gt_32, a.token_len_gt_64);
  line += fmt::format(
      " raw_analysis_base_init_ms={:.3} analysis_view_build_ms={:.3} active_mask_filter_ms={:.3} "
      "effective_follows_normalize_ms={:.3} prepare_inputs_ms={:.3} byte_class_setup_ms={:.3} "
      "vocab_analysis_dfa_build_ms={:.3} token_dedup_ms={:.3} max_length_state_equiv_ms={:.3} vocab_equiv_ms={:.3} "
      "exact_state_equiv_ms={:.3} id_map_finalize_ms={:.3} id_map_unattributed_ms={:.3}",
      a.raw_analysis_base_init_ms, a.analysis_view_build_ms, a.active_mask_filter_ms, a.effective_follows_normalize_ms,
      a.prepare_inputs_ms, a.byte_class_setup_ms, a.vocab_analysis_dfa_build_ms, a.token_dedup_ms,
      a.max_length_state_equiv_ms, a.vocab_equiv_ms, a.exact_state_equiv_ms, a.id_map_finalize_ms,
      std::max(0.0, times.id_map_ms - attributed_ms(a)));
  line += fmt::format(
      " max_length_reps={} exact_reps={} exact_rep_confirmation_used={} fast_sound_id_map_used=false "
      "max_length_reduction_pct={:.2} exact_reduction_pct={:.2} restricted_observation_state_equiv_ms={:.3} "
      "restricted_observation_reps={} id_map_ms={:.3} tsid_fallback_ms=0.000",
      a.max_length_reps, a.exact_reps, a.exact_rep_confirmation_used,
      pct_reduction(a.max_length_reps, a.initial_states_considered),
      pct_reduction(a.exact_reps, a.initial_states_considered), a.restricted_observation_state_equiv_ms,
      a.restricted_observation_reps, times.id_map_ms);
  line += fmt::format(" vocab_tree_ms={:.3} possible_matches_ms={:.3} seed_ms={:.3} terminal_nwa_build_ms={:.3}",
                      record.vocab_tree_ms, record.possible_matches_ms, record.seed_ms, record.terminal_nwa_build_ms);
  line += fmt::format(
      " nwa_trie_walk_ms={:.3} nwa_flush_ms={:.3} nwa_flush_leaf_ms={:.3} nwa_flush_future_ms={:.3} "
      "nwa_flush_weight_ms={:.3} nwa_trie_self_loop_ms={:.3} nwa_trie_execute_ms={:.3} nwa_trie_match_filter_ms={:.3} "
      "nwa_trie_end_state_ms={:.3} nwa_trie_match_process_ms={:.3} nwa_trie_continuation_weight_ms={:.3}",
      w.nwa_trie_walk_ms, w.nwa_flush_ms, w.nwa_flush_leaf_ms, w.nwa_flush_future_ms, w.nwa_flush_weight_ms,
      w.nwa_trie_self_loop_ms, w.nwa_trie_execute_ms, w.nwa_trie_match_filter_ms, w.nwa_trie_end_state_ms,
      w.nwa_trie_match_process_ms, w.nwa_trie_continuation_weight_ms);
  line += fmt::format(
      " nwa_trie_execute_calls={} nwa_trie_execute_input_bytes={} nwa_trie_matches={} nwa_trie_end_states={} "
      "nwa_trie_self_loop_checks={} nwa_trie_self_loop_skips={} nwa_trie_self_loop_source_nodes={} "
      "nwa_trie_self_loop_skipped_source_nodes={} nwa_trie_self_loop_cache_misses={} "
      "nwa_future_terminal_additions={} nwa_match_transition_additions={}",
      w.nwa_trie_execute_calls, w.nwa_trie_execute_input_bytes, w.nwa_trie_matches, w.nwa_trie_end_states,
      w.nwa_trie_self_loop_checks, w.nwa_trie_self_loop_skips, w.nwa_trie_self_loop_source_nodes,
      w.nwa_trie_self_loop_skipped_source_nodes, w.nwa_trie_self_loop_cache_misses, w.nwa_future_terminal_additions,
      w.nwa_match_transition_additions);
  line += fmt::format(" nwa_states={}", fmt::join(n, "->"));
  line += fmt::format(
      " always_allowed_ms={:.3} collapse_ms={:.3} disallowed_ms={:.3} prune_ms={:.3} canonicalize_ms={:.3} "
      "postprocess_ms={:.3} determinize_ms={:.3} minimize_ms={:.3} compact_ms={:.3}",
      record.always_allowed_ms, record.collapse_ms, record.disallowed_ms, record.prune_ms, record.canonicalize_ms,
      record.postprocess_ms(), record.determinize_ms, record.minimize_ms, times.compact_ms);
  line += fmt::format(
      " minimize_states={} dwa_states={} dwa_transitions={} dwa_transition_pairs={} "
      "dwa_interned_ranges_before_compact={} dwa_interned_ranges_after_compact={} total_ms={:.3}\n",
      before.states, after.states, after.transitions, after.edges, before.weight_storage, after.weight_storage,
      ms_since(start));
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

std::optional<LocalIdMapTerminalDwa> build_l2p_id_map_and_terminal_dwa_mode(const L2pBranchInputs& in) {
  namespace sw = util::switches;
  // Step 1: an empty partition contributes nothing.
  if (in.vocab->entries().empty()) return std::nullopt;
  const auto start = Clock::now();
  const lexer::Tokenizer& tokenizer = *in.tokenizer;
  const uint32_t num_states = tokenizer.num_states();
  const size_t active_count =
      static_cast<size_t>(std::count_if(in.active_terminals.begin(), in.active_terminals.end(),
                                        [](uint8_t f) { return f != 0; }));
  const ScopedL2pOptions* scoped = in.scoped_options;
  const bool timing = l2p_timing_profile_enabled();
  const bool global_observation = in.grammar->requires_global_terminal_observation;

  // Step 2: global token-position views, only for "p7" and "p8".
  std::optional<state_equivalence::global_token_position::GlobalTokenPositionStateViews> views;
  if (scoped == nullptr && GLOBAL_TOKEN_POSITION_SUPPRESS_DEPTH == 0 && in.label.size() == 2 &&
      !sw::disable_l2p_global_token_position() && (in.label == "p7" || in.label == "p8")) {
    const auto t = Clock::now();
    std::optional<std::span<const uint32_t>> flat;
    if (in.flat_transition_table) flat = std::span<const uint32_t>(*in.flat_transition_table);
    views = state_equivalence::global_token_position::compute_global_token_position_state_views(tokenizer, *in.vocab,
                                                                                                flat);
    if (timing)
      fmt::print(stderr,
                 "[zorvane/profile][global_token_position_partition] partition={} raw_states={} representatives={} "
                 "enabled={} build_ms={:.3}\n",
                 in.label, num_states, views ? views->state_map.num_internal() : 0, views.has_value(), ms_since(t));
  }

  // Step 3: terminal interchangeability is a later addition; the plan stays
  // inactive, as with its disabling switch on.
  const bool ti_present = false;

  // Step 4.
  const StrictReferenceDecisions decisions = decide_strict_references(in.label, ti_present, views.has_value());

  // Step 5: without an interchangeability plan the masks are the branch's
  // own and the follows are not coalesced.
  const std::span<const uint8_t> representative_mask = in.active_terminals;
  const equivalence::DisallowedFollows empty_follows;
  const equivalence::DisallowedFollows* effective_follows =
      in.disallowed_follows ? in.disallowed_follows : (in.follows_source ? in.follows_source : &empty_follows);

  // Step 6: observation domains and the equivalence analysis.
  const auto id_map_start = Clock::now();
  const artifact::ManyToOneIdMap* starting_quotient = in.state_map;
  const bool scoped_analysis = scoped != nullptr && scoped->seed_from_scope;
  const bool debug_scoped = scoped != nullptr && sw::debug_scoped_boundary();
  if (scoped_analysis && timing)
    fmt::print(stderr,
               "[zorvane/profile][scoped_observation_domains] partition={} ti_present={} quotient_selected=false "
               "global_observations={} initial_classes={} continuation_classes=0\n",
               in.label, ti_present, global_observation, starting_quotient ? starting_quotient->num_internal() : 0);
  if (debug_scoped && starting_quotient != nullptr)
    print_scoped_map("SCOPED_L2P_EQ_INPUT", in.label, *starting_quotient, " ti_seed=false");

  equivalence::CombinedEquivalenceResult analysis;
  if (scoped != nullptr && scoped->precomputed_analysis != nullptr) {
    analysis = *scoped->precomputed_analysis;
  } else {
    equivalence::CombinedEquivalenceRequest request;
    request.partition = std::string(in.label);
    request.tokenizer = &tokenizer;
    request.vocab = in.vocab;
    request.disallowed_follows = effective_follows;
    request.ignore_terminal = in.ignore_terminal;
    const bool prepared_follows = in.normalized_follows != nullptr && in.disallowed_follows != nullptr;
    request.follows_prepared = prepared_follows;
    if (!global_observation)
      request.group_filter = std::vector<bool>(representative_mask.begin(), representative_mask.end());
    request.shared_vocab_base = in.caches.shared_vocab_base;
    request.vocab_pass_cache = in.caches.vocab_pass_cache;
    request.flat_transitions = in.flat_transition_table;
    request.state_group_map = starting_quotient;
    request.restrict_to_initial_domain = scoped_analysis;
    request.prebuilt_trie = in.token_trie;
    if (views && (in.label == "p1" || in.label == "p7" || in.label == "p8"))
      request.token_position_partition = &views->state_map;
    request.dense_follow_rows = prepared_follows ? in.normalized_follows : nullptr;
    analysis = in.id_map_only ? equivalence::analyze_vocab_equivalences_with_group_filter(request)
                              : equivalence::analyze_equivalences_with_group_filter(request);
  }
  if (scoped != nullptr) {
    if (debug_scoped) print_scoped_map("SCOPED_L2P_EQ", in.label, analysis.id_map.tokenizer_states);
    if (scoped->seed_from_scope) complete_with_continuation_singletons(analysis.id_map.tokenizer_states);
  }

  const double id_map_ms = ms_since(id_map_start);

  // Step 7a: the id map alone.
  if (in.id_map_only) {
    if (timing || sw::profile_l2p_id_map_only()) print_id_map_only_line(in.label, analysis, id_map_ms);
    LocalIdMapTerminalDwa out{std::move(analysis.id_map), DWA(), {}};
    out.profile[0] = id_map_ms;
    return out;
  }

  // Step 7b: the terminal DWA.
  NwaBuildContext context{&in, &analysis.id_map, effective_follows, representative_mask, active_count};
  std::optional<NwaBuildRecord> record = build_terminal_dwa_from_id_map(context);
  if (!record) return std::nullopt;
  CoreTimes times;
  times.id_map_ms = id_map_ms;
  const double dwa_ms = record->vocab_tree_ms + record->possible_matches_ms + record->seed_ms +
                        record->terminal_nwa_build_ms + record->postprocess_ms() + record->determinize_ms +
                        record->minimize_ms;

  // Step 8: the core compaction.
  const weighted_automata::DwaStats before = record->dwa.stats();
  artifact::MappedArtifact<DWA> core{std::move(record->dwa), analysis.id_map};
  const auto compact_start = Clock::now();
  const bool skip_compaction = (scoped != nullptr && scoped->skip_core_compaction) || sw::l2p_skip_core_compact();
  if (!skip_compaction) {
    const bool stats = sw::profile_compile() || sw::profile_compile_summary();
    if (core_compaction_merge_only(in.label)) {
      stats ? (void)artifact::compact_dimensions_merge_only_fast_with_stats(core)
            : (void)artifact::compact_dimensions_merge_only_fast(core);
    } else {
      stats ? (void)artifact::compact_dimensions_fast_with_stats(core) : (void)artifact::compact_dimensions_fast(core);
    }
  }
  times.compact_ms = skip_compaction ? 0 : ms_since(compact_start);
  times.core_total_ms = ms_since(id_map_start);

  // Step 9: output lines.
  const uint32_t final_tsids = core.id_map.tokenizer_states.num_internal();
  if (debug_scoped) print_scoped_map("SCOPED_L2P_OUT", in.label, core.id_map.tokenizer_states);
  if (timing)
    print_profile_lines(in, active_count, num_states, analysis, *record, times, before, core.artifact.stats(),
                        final_tsids, decisions.interchangeability, start);

  // Step 10: the strict-reference rebuild, on this thread, with the checked
  // optimisations suppressed.
  if (decisions.any()) {
    const auto baseline_start = Clock::now();
    std::optional<LocalIdMapTerminalDwa> baseline;
    {
      SuppressionGuard strict(Suppressed::TerminalInterchangeabilityStrictReference);
      std::optional<SuppressionGuard> g1, g2, g3, g4, g5, g6, g7;
      if (decisions.interchangeability) g1.emplace(Suppressed::TerminalInterchangeability);
      if (decisions.global_token_position) g2.emplace(Suppressed::GlobalTokenPosition);
      if (decisions.first_byte_vocab_factor) g3.emplace(Suppressed::FirstByteVocabFactor);
      if (decisions.local_shared_equiv_base) g4.emplace(Suppressed::LocalSharedEquivBase);
      if (decisions.inplace_disallowed_intersection) g5.emplace(Suppressed::VocabInplaceDisallowedIntersection);
      if (decisions.dense_disallowed_slots) g6.emplace(Suppressed::VocabReuseDenseDisallowedSlots);
      if (decisions.single_target_disallowed) g7.emplace(Suppressed::VocabReuseSingleTargetDisallowed);
      L2pBranchInputs again = in;
      again.id_map_only = false;
      baseline = build_l2p_id_map_and_terminal_dwa_mode(again);
      if (!baseline)
        invariant::fail_internal_invariant("terminal interchangeability baseline L2P build unexpectedly returned None");
      // The guards drop here, in the reverse order of raising.
    }
    const double baseline_ms = ms_since(baseline_start);
    const auto compare_start = Clock::now();
    const auto difference = terminal_dwa_equivalence::compare(baseline->dwa, baseline->id_map, core.artifact, core.id_map);
    const double compare_ms = ms_since(compare_start);
    if (difference)
      invariant::fail_internal_invariant(
          fmt::format("optimized L2P artifact differed from exact baseline: partition={} {}", in.label, *difference));
    if (l2p_timing_profile_enabled())
      fmt::print(stderr,
                 "[zorvane/profile][l2p_strict_reference] partition={} ti_reference={} "
                 "global_token_position_reference={} first_byte_vocab_factor_reference={} "
                 "vocab_inplace_disallowed_intersection_reference={} vocab_reuse_dense_disallowed_slots_reference={} "
                 "vocab_reuse_single_target_disallowed_reference={} baseline_build_ms={:.3} "
                 "terminal_dwa_equivalence_ms={:.3} differs=false\n",
                 in.label, decisions.interchangeability, decisions.global_token_position,
                 decisions.first_byte_vocab_factor, decisions.inplace_disallowed_intersection,
                 decisions.dense_disallowed_slots, decisions.single_target_disallowed, baseline_ms, compare_ms);
  }

  // Step 11.
  LocalIdMapTerminalDwa out{std::move(core.id_map), std::move(core.artifact), {}};
  out.profile = {times.id_map_ms, dwa_ms, times.compact_ms, 0, 0, record->determinize_ms, record->minimize_ms};
  return out;
}

}  // namespace zorvane::terminal_dwa::l2p
