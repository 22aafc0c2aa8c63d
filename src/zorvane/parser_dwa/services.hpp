// Small services shared by the parser DWA construction: the compile-profile
// test, the millisecond timer, the minimisation switch and the detail
// counters of the parser DWA determinisers. Every switch is read per call.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace zorvane::parser_dwa {

// ZORVANE_PROFILE_COMPILE or ZORVANE_PROFILE_COMPILE_SUMMARY present (any value).
bool compile_profile_enabled();
double elapsed_ms(std::chrono::steady_clock::time_point start);
// Parser DWAs stay unminimised unless ZORVANE_SKIP_PARSER_DWA_MINIMIZE is
// set to an empty value, "0" or "false" (trimmed, any case).
bool should_skip_parser_dwa_minimization();

// Counters of the support and fallback determinisers; `_ms` fields are
// milliseconds. A fresh record is all zero.
struct ParserDwaDeterminizeDetail {
  uint64_t states_processed = 0, outgoing_transitions_scanned = 0, intersection_calls = 0,
           nonempty_intersections = 0, target_contribution_pushes = 0, target_contribution_merges = 0,
           target_contrib_len_before_sum = 0, target_contrib_len_after_sum = 0, target_contrib_len_before_max = 0,
           target_contrib_len_after_max = 0, subset_key_constructions = 0, subset_intern_hits = 0,
           subset_intern_misses = 0, closure_cache_hits = 0, closure_cache_misses = 0;
  double intersection_scan_ms = 0, label_processing_ms = 0;
  uint64_t labels_processed = 0, label_contribs_sum = 0, label_contribs_max = 0;
  double contribution_sort_ms = 0, edge_weight_union_ms = 0, closure_key_ms = 0, closure_lookup_ms = 0,
         local_epsilon_closure_miss_ms = 0, post_closure_subset_key_ms = 0, subset_map_lookup_ms = 0,
         add_transition_ms = 0;
  uint64_t final_weight_states = 0, final_weight_entries = 0, final_weight_entries_max = 0,
           final_weight_signature_distinct = 0, final_weight_signature_hit_potential = 0;
  double final_grouping_ms = 0, final_path_union_ms = 0, final_intersection_ms = 0, final_output_union_ms = 0;
  uint64_t union_cache_hits = 0, union_cache_misses = 0, union_cache_key_len_sum = 0, union_cache_key_len_max = 0;
  double union_cache_ms = 0;
  uint64_t fallback_labels_expanded = 0, fallback_contrib_entries_duplicated = 0;

  // ZORVANE_PROFILE_PARSER_DWA_DETERMINIZE_DETAIL trimmed and lower-cased is 1, true, yes or on.
  static bool enabled();
  // The two detail lines on standard error, tagged with `name`.
  void emit(std::string_view name) const;
};

}  // namespace zorvane::parser_dwa
